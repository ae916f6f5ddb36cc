// Dynamic script values. Strings, arrays and maps are shared copy-on-write:
// copying a value is cheap and a change through one variable never shows
// through another. A shared value is the cell that closures capture; every
// read looks through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rhai/decimal.h"

namespace rhai {

class Value;

// Order matches the alternatives of Value::Data.
enum class Type : std::uint8_t {
    Unit, Bool, Int, Float, Decimal, Char, String, Array, Map, FnPtr, Range, Blob,
    Timestamp, Custom, Shared, Sequence
};

using Array = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// Operations that the copies made on this thread cost, where changing a
// shared string, array or map copied it: one per 1,024 bytes of a string,
// per 128 array elements and per 8 map entries (each a node of its own,
// copied about as fast as an operation runs) plus 1,024 bytes of their
// keys, rounded down for each copy (small values cost nothing extra). The
// engine charges them to the running call, which starts them at 0.
inline thread_local std::uint64_t copy_operations_done = 0;
std::uint64_t copy_operations(const std::string& s);
std::uint64_t copy_operations(const Array& a);
std::uint64_t copy_operations(const Map& m);

template <class T>
class Cow {
public:
    Cow() : p_(std::make_shared<T>()) {}
    explicit Cow(T v) : p_(std::make_shared<T>(std::move(v))) {}
    const T& get() const { return *p_; }
    T& mut() {
        if (p_.use_count() != 1) {
            copy_operations_done += copy_operations(*p_);
            p_ = std::make_shared<T>(*p_);
        }
        return *p_;
    }

private:
    std::shared_ptr<T> p_;
};

struct FnPtr {
    std::string name;
    std::vector<Value> curry;
    bool anonymous() const { return name.starts_with("anon$"); }
};

struct Range {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool inclusive = false;
    bool open = false;  // `x..`: runs to the largest integer
};

// Kinds a host can hand in but this engine never builds itself.
struct Blob { std::vector<std::uint8_t> bytes; };
struct Timestamp {};
struct Custom { std::string type_name; };

struct SharedCell;

// A lazily produced series for `for` loops: stepped ranges, the characters
// of a string, the bits of an integer. Reports its type as "range".
struct Sequence {
    enum class Kind { IntStep, FloatStep, DecimalStep, Chars, Bits } kind = Kind::IntStep;
    std::int64_t from = 0, to = 0, step = 1;  // IntStep; Bits: value, first bit, bit count
    bool inclusive = false;
    double f_from = 0, f_to = 0, f_step = 1;
    Decimal d_from, d_to, d_step;
    std::string text;  // Chars: the characters to produce
};

// Walks a Sequence from its start.
class SequenceCursor {
public:
    explicit SequenceCursor(const Sequence& seq);
    // False at the end.
    bool next(Value& out);

private:
    const Sequence& seq_;
    std::int64_t i_ = 0;
    double f_ = 0;
    Decimal d_;
    std::size_t offset_ = 0;
    bool done_ = false;
};

class Value {
public:
    struct Unit {};
    using Data = std::variant<Unit, bool, std::int64_t, double, Decimal, char32_t, Cow<std::string>,
                              Cow<Array>, Cow<Map>, std::shared_ptr<FnPtr>, Range,
                              std::shared_ptr<Blob>, Timestamp, std::shared_ptr<Custom>,
                              std::shared_ptr<SharedCell>, std::shared_ptr<const Sequence>>;

    Value() = default;
    Value(bool b) : data_(b) {}
    Value(std::int64_t i) : data_(i) {}
    Value(int i) : data_(std::int64_t(i)) {}
    Value(double d) : data_(d) {}
    Value(Decimal d) : data_(d) {}
    Value(char32_t c) : data_(c) {}
    Value(std::string s) : data_(Cow<std::string>(std::move(s))) {}
    Value(std::string_view s) : data_(Cow<std::string>(std::string(s))) {}
    Value(const char* s) : data_(Cow<std::string>(std::string(s))) {}
    Value(Array a) : data_(Cow<Array>(std::move(a))) {}
    Value(Map m) : data_(Cow<Map>(std::move(m))) {}
    Value(FnPtr f) : data_(std::make_shared<FnPtr>(std::move(f))) {}
    Value(Range r) : data_(r) {}
    Value(Blob b) : data_(std::make_shared<Blob>(std::move(b))) {}
    Value(Timestamp t) : data_(t) {}
    Value(Custom c) : data_(std::make_shared<Custom>(std::move(c))) {}
    Value(Sequence s) : data_(std::make_shared<const Sequence>(std::move(s))) {}
    static Value shared(Value inner);

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is(Type t) const { return type() == t; }
    bool is_unit() const { return type() == Type::Unit; }

    bool as_bool() const { return std::get<bool>(data_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
    std::int64_t& int_ref() { return std::get<std::int64_t>(data_); }
    double as_float() const { return std::get<double>(data_); }
    const Decimal& as_decimal() const { return std::get<Decimal>(data_); }
    char32_t as_char() const { return std::get<char32_t>(data_); }
    const std::string& as_string() const { return std::get<Cow<std::string>>(data_).get(); }
    std::string& string_mut() { return std::get<Cow<std::string>>(data_).mut(); }
    const Array& as_array() const { return std::get<Cow<Array>>(data_).get(); }
    Array& array_mut() { return std::get<Cow<Array>>(data_).mut(); }
    const Map& as_map() const { return std::get<Cow<Map>>(data_).get(); }
    Map& map_mut() { return std::get<Cow<Map>>(data_).mut(); }
    const FnPtr& as_fn() const { return *std::get<std::shared_ptr<FnPtr>>(data_); }
    const Range& as_range() const { return std::get<Range>(data_); }
    const Sequence& as_sequence() const { return *std::get<std::shared_ptr<const Sequence>>(data_); }
    const Blob& as_blob() const { return *std::get<std::shared_ptr<Blob>>(data_); }
    const std::shared_ptr<SharedCell>& as_shared() const {
        return std::get<std::shared_ptr<SharedCell>>(data_);
    }

    // The value itself, or the value inside a shared cell.
    const Value& read() const;
    Value& read_mut();
    // A copy with every shared cell (at any depth) replaced by its contents.
    Value flattened() const;

    // Names as scripts see them with `type_of`.
    std::string_view type_name() const;
    // `to_string` and `print` form; debug form (also used inside containers).
    std::string to_display() const;
    std::string to_debug() const;

    const Data& data() const { return data_; }

    // A small integer every value carries for scripts' own use (`tag`,
    // `set_tag`); copies keep it, new values start at 0. It plays no part
    // in comparison or display.
    std::int32_t tag() const { return tag_; }
    void set_tag(std::int32_t tag) { tag_ = tag; }

private:
    [[no_unique_address]] Data data_;  // the tag fits in its padding
    std::int32_t tag_ = 0;
};

struct SharedCell {
    Value value;
};

std::string_view type_name_of(Type t);

// Elements of the arrays and maps in a value, at every depth: the work of
// printing it.
std::size_t element_count(const Value& v);

}  // namespace rhai
