// The temporal condition tree: past-time formulas over the event history
// (predicates, comparisons, aggregates, `formerly`/`previous`/`since` with
// windows, `exists` binders, `tp`, macro calls and parameters), with the small
// accessors later stages use. Nodes own their children; copies are deep.
//
// Spans are byte offsets into the text the reader was given (for a `temporal`
// block its inner text). Copy, comparison, release and printing follow the
// boxed children of a condition with an explicit stack (chains of `!` and
// `&&` are repetitions in the grammar and may be very long); terms, call
// arguments and aggregates recurse, which the grammar's nesting cap bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "box.h"
#include "cedar/value.h"

namespace kestrum {

enum class TimeUnit : std::uint8_t { s = 0, m = 1, h = 2, d = 3 };

std::int64_t unit_seconds(TimeUnit unit);
char unit_letter(TimeUnit unit);

struct Interval {
    std::int64_t amount = 0;  // may be zero or negative as read
    TimeUnit unit = TimeUnit::s;

    bool operator==(const Interval&) const = default;
};

// The one conversion of a window to seconds; nullopt when the product does not
// fit a signed 64-bit integer (callers decide whether to refuse or saturate).
std::optional<std::int64_t> interval_seconds(const Interval& interval);

// `interval_seconds`, clamped to the 64-bit range by the amount's sign when it
// does not fit (for evaluation, where an over-long window means "all time").
std::int64_t saturated_interval_seconds(const Interval& interval);

// `12h`, `0s`, `-5m`.
std::string format_interval(const Interval& interval);

struct WithinSpec {
    struct MacroParam {
        std::string name;  // without the `?`
        bool operator==(const MacroParam&) const = default;
    };
    std::variant<Interval, MacroParam> value;

    // Stops with an internal error on a macro parameter left by expansion.
    const Interval& interval() const;

    bool operator==(const WithinSpec&) const = default;
};

struct BinderSlot {
    enum class Kind : std::uint8_t { Name = 0, MacroParam = 1, MacroBinder = 2 };
    Kind kind = Kind::Name;
    std::string text;  // without its sigil

    // Stops with an internal error unless the slot is a plain name.
    const std::string& name() const;

    bool operator==(const BinderSlot&) const = default;
};

struct BinderType {
    struct Timepoint {
        bool operator==(const Timepoint&) const = default;
    };
    struct Named {
        std::vector<std::string> segments;
        bool operator==(const Named&) const = default;
    };
    std::variant<Timepoint, Named> value;

    bool operator==(const BinderType&) const = default;
};

// "Timepoint", or the segments joined with "::".
std::string binder_type_name(const BinderType& type);

struct TypedBinder {
    BinderSlot slot;
    BinderType ty;

    bool operator==(const TypedBinder&) const = default;
};

enum class CmpOp : std::uint8_t { Le = 0, Lt = 1, Ge = 2, Gt = 3, Eq = 4, Ne = 5 };

std::string_view cmp_op_text(CmpOp op);

struct TemporalCondition;
struct Aggregate;

struct Term {
    struct Entity {
        std::string type_path;  // segments joined with "::"
        std::string id;         // escapes decoded
        bool operator==(const Entity&) const = default;
    };
    struct Integer {
        std::int64_t value = 0;
        bool operator==(const Integer&) const = default;
    };
    struct Decimal {
        std::string text;
        bool operator==(const Decimal&) const = default;
    };
    // The value a string literal stands for where it meets a value the
    // policy schema declares of an extension type: the type's constructor
    // and its canonical argument text, as the reader of requests makes them.
    struct ExtensionText {
        std::string function;  // "ip", "datetime", "duration"
        std::string text;
        cedar::Value value;  // what `text` spells, as the policy engine holds it
        bool operator==(const ExtensionText&) const = default;
    };
    // A literal read as one extension type: its value, nullopt when the
    // text spells none (then it equals nothing).
    struct TypedReading {
        std::string type;  // "ipaddr", "datetime", "duration"
        std::optional<ExtensionText> extension = std::nullopt;
        bool operator==(const TypedReading&) const = default;
    };
    struct Str {
        std::string text;  // as written; printed so whatever it is read as
        // Set when the program is built against the policy schema (see
        // api/typed_literals.h): one reading per extension type the literal
        // meets in some request environment. Empty: a string everywhere.
        std::vector<TypedReading> readings = {};
        // Whether some environment reads it as a string, beside readings.
        bool also_string = true;
        // Where the environments read it differently: the environment name
        // ("context.input.ip", "@principal.addr") of the term it meets,
        // whose value, read as that environment declares it, tells which
        // reading holds.
        std::string beside = {};
        bool operator==(const Str&) const = default;
    };
    struct Bool {
        bool value = false;
        bool operator==(const Bool&) const = default;
    };
    struct ContextField {
        std::vector<std::string> path;  // after `context.`
        bool operator==(const ContextField&) const = default;
    };
    struct ScopeField {
        std::vector<std::string> path;  // `principal` or `resource` first
        bool operator==(const ScopeField&) const = default;
    };
    struct Variable {
        std::string name;
        bool operator==(const Variable&) const = default;
    };
    struct Wildcard {
        bool operator==(const Wildcard&) const = default;
    };
    struct Array {
        std::vector<Term> elements;
        bool operator==(const Array&) const = default;
    };
    struct AggregateTerm {
        Box<Aggregate> aggregate;
        bool operator==(const AggregateTerm&) const = default;
    };
    struct MacroParam {
        std::string name;  // without `?`
        bool operator==(const MacroParam&) const = default;
    };
    struct MacroBinder {
        std::string name;  // without `$`
        bool operator==(const MacroBinder&) const = default;
    };

    std::variant<Entity, Integer, Decimal, Str, Bool, ContextField, ScopeField, Variable,
                 Wildcard, Array, AggregateTerm, MacroParam, MacroBinder>
        value;

    bool operator==(const Term&) const = default;
};

struct NamedArg {
    std::string path;  // field path segments joined with "."
    Term value;

    // The segments of `path` ("input.ip" gives "input", "ip").
    std::vector<std::string> path_segments() const;

    bool operator==(const NamedArg&) const = default;
};

struct CallArg {
    std::variant<Box<TemporalCondition>, Interval, Term> value;

    bool operator==(const CallArg&) const = default;
};

struct Aggregate {
    struct Sum {
        BinderSlot bound_var;
        std::vector<TypedBinder> binders;
        Box<TemporalCondition> body;
        bool operator==(const Sum&) const = default;
    };
    struct Count {
        std::vector<TypedBinder> binders;
        Box<TemporalCondition> body;
        bool operator==(const Count&) const = default;
    };
    struct Call {
        std::string name;
        std::vector<CallArg> args;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool operator==(const Call&) const = default;
    };

    std::variant<Sum, Count, Call> kind;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const Aggregate&) const = default;
};

struct TemporalCondition {
    struct And {
        Box<TemporalCondition> left, right;
        bool operator==(const And&) const = default;
    };
    struct Or {
        Box<TemporalCondition> left, right;
        bool operator==(const Or&) const = default;
    };
    struct Not {
        Box<TemporalCondition> body;
        bool operator==(const Not&) const = default;
    };
    struct Formerly {
        WithinSpec within;
        Box<TemporalCondition> body;
        bool operator==(const Formerly&) const = default;
    };
    struct Previous {
        WithinSpec within;
        Box<TemporalCondition> body;
        bool operator==(const Previous&) const = default;
    };
    struct Since {
        WithinSpec within;
        Box<TemporalCondition> left, right;
        bool operator==(const Since&) const = default;
    };
    struct Predicate {
        std::vector<std::string> action_path;
        std::string action_id;
        std::string event_kind;
        std::vector<NamedArg> args;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool operator==(const Predicate&) const = default;
    };
    struct Compare {
        Term left;
        Term right;
        CmpOp op = CmpOp::Eq;
        bool operator==(const Compare&) const = default;
    };
    struct Exists {
        TypedBinder binder;
        Box<TemporalCondition> body;
        bool operator==(const Exists&) const = default;
    };
    struct Tp {
        BinderSlot slot;
        bool operator==(const Tp&) const = default;
    };
    struct Call {
        std::string name;
        std::vector<CallArg> args;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool operator==(const Call&) const = default;
    };
    struct Sigil {
        std::string name;     // without its sigil
        bool binder = false;  // true: a `$name` binder; false: `?name`
        bool operator==(const Sigil&) const = default;
    };
    struct Refine {
        std::vector<NamedArg> fields;
        Box<TemporalCondition> base;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool operator==(const Refine&) const = default;
    };

    using Kind = std::variant<And, Or, Not, Formerly, Previous, Since, Predicate, Compare, Exists,
                              Tp, Call, Sigil, Refine>;

    Kind kind;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    TemporalCondition() = default;
    TemporalCondition(Kind kind, std::uint64_t start, std::uint64_t end)
        : kind(std::move(kind)), start(start), end(end) {}
    // Deep copy, comparison and release walk boxed children with an explicit
    // stack, so arbitrarily long operator chains are safe.
    TemporalCondition(const TemporalCondition& other);
    TemporalCondition(TemporalCondition&&) noexcept = default;
    TemporalCondition& operator=(const TemporalCondition& other);
    TemporalCondition& operator=(TemporalCondition&&) noexcept = default;
    ~TemporalCondition();

    bool operator==(const TemporalCondition& other) const;
};

using ConditionKind = TemporalCondition::Kind;

// The phrase naming a condition's kind in macro-expansion messages.
std::string_view describe_condition_kind(const ConditionKind& kind);

struct TemporalBlock {
    TemporalCondition condition;  // spans relative to the block's inner text
    std::uint64_t start = 0;      // the inner text's span in the policy source
    std::uint64_t end = 0;

    bool operator==(const TemporalBlock&) const = default;
};

// A variable's name as its author wrote it, for messages: expansion renames
// a macro's `$x` binder "x$N" at each call (no written name holds a `$`),
// shown `$x`; any other name as it is.
std::string written_name(std::string_view name);

// One-line s-expression forms, for tests and probes.
std::string print_condition(const TemporalCondition& condition);
std::string print_term(const Term& term);
std::string print_aggregate(const Aggregate& aggregate);
std::string print_within(const WithinSpec& within);
std::string print_binder_slot(const BinderSlot& slot);

// The forms messages quote: as above, but every variable and binder named
// as its author wrote it (`written_name`), however deep in the term.
std::string written_term(const Term& term);
std::string written_slot(const BinderSlot& slot);

}  // namespace kestrum
