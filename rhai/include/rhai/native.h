// Native (C++) functions offered to scripts. A package is a table of rows
// (name, parameter types, function) registered into a NativeRegistry; calls
// pick the first row of that name whose parameter types accept the
// arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rhai/error.h"
#include "rhai/value.h"

namespace rhai {

using TypeMask = std::uint32_t;
constexpr TypeMask type_mask(Type t) { return TypeMask(1) << static_cast<unsigned>(t); }
constexpr TypeMask ANY = ~TypeMask(0);
constexpr TypeMask INT = type_mask(Type::Int);
constexpr TypeMask FLOAT = type_mask(Type::Float);
constexpr TypeMask DEC = type_mask(Type::Decimal);
constexpr TypeMask STR = type_mask(Type::String);
constexpr TypeMask CHAR = type_mask(Type::Char);
constexpr TypeMask BOOL = type_mask(Type::Bool);
constexpr TypeMask ARR = type_mask(Type::Array);
constexpr TypeMask MAP = type_mask(Type::Map);
constexpr TypeMask FN = type_mask(Type::FnPtr);
constexpr TypeMask RANGE = type_mask(Type::Range);
constexpr TypeMask UNIT = type_mask(Type::Unit);
constexpr TypeMask NUM = INT | FLOAT | DEC;

struct Limits;

// What a native function may ask of the running script.
class CallContext {
public:
    virtual ~CallContext() = default;
    // Calls a function pointer with the given arguments (callbacks).
    virtual std::expected<Value, EvalError> call_fn(const FnPtr& fn, std::span<Value> args,
                                                    Value* this_value) = 0;
    // How many arguments (after its curried ones) the pointer's script
    // function takes: the first of `choices` that a script function of that
    // name accepts, or -1 (a native function, or none).
    virtual int accepted_arity(const FnPtr& fn, std::span<const int> choices) const = 0;
    virtual const Limits& limits() const = 0;
    virtual Position position() const = 0;
    // Counts `ops` more operations against the limit, for work that grows
    // with the data a function goes through; the `Too many operations`
    // error once the limit is passed.
    virtual std::expected<void, EvalError> charge(std::uint64_t ops) = 0;
    // Operations `charge` still grants before the limit (the largest
    // integer without one), for work that is cheaper to stop before it
    // starts than midway.
    virtual std::uint64_t operations_left() const = 0;
    // Room a package keeps things in for the rest of the call (compiled
    // patterns, say), one slot per `key` (an address of the package's own);
    // empty at first, freed when the call ends.
    virtual std::shared_ptr<void>& call_state(const void* key) = 0;
};

// A native call already costs one operation per BYTES_PER_OPERATION bytes of
// each string argument and per ELEMENTS_PER_OPERATION elements of each array
// or map argument (rounded down, so small values cost nothing extra).
// Functions whose work is not linear in their arguments charge the rest
// themselves.
inline constexpr std::size_t BYTES_PER_OPERATION = 1024;
inline constexpr std::size_t ELEMENTS_PER_OPERATION = 128;

// Printing a value (`to_string`, `to_debug`, `to_json`, interpolation,
// adding it to a string) costs one operation per element once it holds
// ELEMENTS_PER_OPERATION elements or more: formatting an element takes far
// longer than a statement.
inline std::uint64_t format_cost(const Value& v) {
    const Type t = v.read().type();
    if (t != Type::Array && t != Type::Map) return 0;
    const std::size_t n = element_count(v);
    return n >= ELEMENTS_PER_OPERATION ? n : 0;
}

using NativeFn = std::expected<Value, EvalError> (*)(CallContext& ctx, std::span<Value*> args);

struct NativeFunction {
    std::string name;
    std::vector<TypeMask> params;
    NativeFn fn = nullptr;
    // Changes its first argument in place (refused on constants).
    bool mutates = false;
};

// Rows of one package, as written in its table.
struct NativeRow {
    std::string_view name;
    std::initializer_list<TypeMask> params;
    NativeFn fn;
    bool mutates = false;
};

class NativeRegistry {
public:
    void add(NativeFunction f);
    void add_package(std::span<const NativeRow> rows);
    const std::vector<NativeFunction>* find(std::string_view name) const;
    // The first overload that accepts these arguments.
    static const NativeFunction* select(const std::vector<NativeFunction>& overloads,
                                        std::span<Value*> args);

private:
    std::unordered_map<std::string, std::vector<NativeFunction>> by_name_;
};

}  // namespace rhai
