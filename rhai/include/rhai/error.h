// Errors of the script engine: parse errors from compiling, evaluation
// errors from running. Both display as their message followed by
// " (line L, position P)" when they have a position.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rhai/value.h"

namespace rhai {

struct Position {
    int line = 0;  // 0: no position
    int column = 0;
    bool none() const { return line == 0; }
    // " (line L, position P)", or "" without a position.
    std::string suffix() const;
};

struct ParseError {
    std::string message;
    Position position;
    std::string display() const { return message + position.suffix(); }
};

enum class ErrorKind {
    Parsing, VariableNotFound, PropertyNotFound, FunctionNotFound, ModuleNotFound, InFunctionCall,
    UnboundThis, MismatchDataType, IndexingType, ArrayBounds, StringBounds, BitFieldBounds, For,
    DataRace, NonPureMethodCallOnConstant, AssignmentToConstant, DotExpr, Arithmetic,
    TooManyOperations, TooManyModules, StackOverflow, DataTooLarge, Runtime
};

struct EvalError {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;  // the text without position
    Position position;
    // InFunctionCall: the function's name and the error raised inside it.
    std::string function;
    std::shared_ptr<EvalError> inner;
    // Runtime (thrown) errors: the thrown value.
    Value thrown;
    // Entries the error's map in `catch` has besides its message, kind and
    // position (`index` and `length` of a bounds error, the `function`
    // signature that was not found).
    Map details;

    static EvalError make(ErrorKind kind, std::string message, Position pos = {});
    // "Array index 5 out of bounds: only 3 elements in array" and the like
    // for arrays, strings and bit fields (`length` 64).
    static EvalError out_of_bounds(ErrorKind kind, std::int64_t index, std::size_t length, Position pos = {});
    static EvalError thrown_value(Value v, Position pos);
    static EvalError wrap(EvalError inner, std::string function, Position pos);

    // Limits and other stops that `try` does not catch.
    bool catchable() const;
    std::string_view variant_name() const;
    std::string display() const;
};

}  // namespace rhai
