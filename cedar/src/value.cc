// Values: construction, equality, order and text.
#include "cedar/value.h"

#include <algorithm>
#include <compare>
#include <fmt/format.h>

namespace cedar {

// Builds a set value in canonical form: elements strictly ascending by operator< and with no
// repeats. set_contains, operator== and the printer all rely on that form. For example, [3, 1, 3]
// sorts to 1, 3, 3 and keeps 1, 3.
Value Value::set(std::vector<Value> elems) {
    // Elements that come in order without repeats, as callers that keep
    // their sets ordered hand them over, are only looked at.
    const bool ascending = std::adjacent_find(elems.begin(), elems.end(), [](const Value& a, const Value& b) {
                               // The predicate fires on the first pair that is not strictly
                               // rising, so equal neighbours count too. [1, 1, 2] is in order, yet
                               // it is still sorted and deduplicated.
                               return !(a < b);
                           }) == elems.end();
    if (!ascending) {
        std::sort(elems.begin(), elems.end());
        // unique drops only adjacent repeats, so it must follow the sort.
        elems.erase(std::unique(elems.begin(), elems.end()), elems.end());
    }
    Value v;
    // Elements sit behind a shared pointer to const, so copies of the value share one vector.
    // operator== and compare use that sharing to skip walking identical storage.
    v.v_ = std::make_shared<const SetElems>(std::move(elems));
    return v;
}

Value Value::record(RecordMap fields) {
    Value v;
    v.v_ = std::make_shared<const RecordMap>(std::move(fields));
    return v;
}

Value Value::from_literal(const Literal& lit) {
    // Each alternative of the literal selects the matching Value constructor.
    return std::visit([](const auto& x) { return Value(x); }, lit);
}

bool Value::set_contains(const Value& v) const {
    const SetElems* s = as_set();
    // A value that is not a set contains nothing. Otherwise, binary_search is correct only because
    // set() keeps the elements sorted by this same operator<.
    return s && std::binary_search(s->begin(), s->end(), v);
}

bool Value::operator==(const Value& o) const {
    // Values in different alternatives are never equal, so the long 1 and the string "1" differ
    // without any conversion.
    if (v_.index() != o.v_.index()) return false;
    switch (kind()) {
        case Kind::String: return *as_string() == *o.as_string();
        case Kind::Entity: return *as_entity() == *o.as_entity();
        case Kind::Set: {
            const auto* a = as_set();
            const auto* b = o.as_set();
            // Equal pointers mean shared storage. Otherwise the vectors are compared element by
            // element, which matches set equality only because both sides are in canonical order.
            return a == b || *a == *b;
        }
        case Kind::Record: {
            const auto* a = as_record();
            const auto* b = o.as_record();
            return a == b || *a == *b;
        }
        default: return v_ == o.v_;
    }
}

namespace {

// Three-way order of two values: one walk that stops at the first
// difference. Asking `<` both ways at every level instead would cost twice
// per level of nesting, which multiplies with depth.
std::strong_ordering compare(const Value& a, const Value& b);

// EntityUid offers only `<`, so the three-way answer takes at most two of its comparisons.
std::strong_ordering compare_uids(const EntityUid& a, const EntityUid& b) {
    if (a < b) return std::strong_ordering::less;
    if (b < a) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

std::strong_ordering compare(const Value& a, const Value& b) {
    // Values of different kinds order by the Kind enumerator's value, so a mixed set groups its
    // elements by kind before ordering within each kind.
    if (a.kind() != b.kind()) return a.kind() <=> b.kind();
    switch (a.kind()) {
        case Value::Kind::Bool: return *a.as_bool() <=> *b.as_bool();
        case Value::Kind::Long: return *a.as_long() <=> *b.as_long();
        case Value::Kind::String: return *a.as_string() <=> *b.as_string();
        case Value::Kind::Entity: return compare_uids(*a.as_entity(), *b.as_entity());
        case Value::Kind::Set: {
            const SetElems& x = *a.as_set();
            const SetElems& y = *b.as_set();
            if (&x == &y) return std::strong_ordering::equal;
            // Compares element by element with this same three-way compare. A set that is a prefix
            // of the other is smaller, e.g. [1] comes before [1, 2].
            return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end(), compare);
        }
        case Value::Kind::Record: {
            const RecordMap& x = *a.as_record();
            const RecordMap& y = *b.as_record();
            if (&x == &y) return std::strong_ordering::equal;
            return std::lexicographical_compare_three_way(
                x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
                    // Records compare pair by pair in map order: the key decides first, and the
                    // value only breaks a tie.
                    if (const auto order = p.first <=> q.first; order != 0) return order;
                    return compare(p.second, q.second);
                });
        }
        case Value::Kind::Decimal: return *a.as_decimal() <=> *b.as_decimal();
        case Value::Kind::IpAddr: return *a.as_ipaddr() <=> *b.as_ipaddr();
        case Value::Kind::Datetime: return *a.as_datetime() <=> *b.as_datetime();
        case Value::Kind::Duration: return *a.as_duration() <=> *b.as_duration();
    }
    // Reached only when kind() is outside the listed enumerators.
    return std::strong_ordering::equal;
}

}  // namespace

// This is the ordering that set() sorts by and set_contains searches by.
bool Value::operator<(const Value& o) const { return std::is_lt(compare(*this, o)); }

std::strong_ordering operator<=>(const Value& a, const Value& b) { return compare(a, b); }

std::string_view kind_name(Value::Kind k) {
    switch (k) {
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Long: return "long";
        case Value::Kind::String: return "string";
        case Value::Kind::Entity: return "entity";
        case Value::Kind::Set: return "set";
        case Value::Kind::Record: return "record";
        case Value::Kind::Decimal: return "decimal";
        case Value::Kind::IpAddr: return "ipaddr";
        case Value::Kind::Datetime: return "datetime";
        case Value::Kind::Duration: return "duration";
    }
    return "";
}

std::string type_name(const Value& v) {
    // Entity values name their type, e.g. (entity of type `User`). Every other value gives only
    // its kind's name.
    if (const auto* e = v.as_entity()) return fmt::format("(entity of type `{}`)", e->type.to_string());
    return std::string(kind_name(v.kind()));
}

namespace {

void append_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool: out += *v.as_bool() ? "true" : "false"; break;
        case Value::Kind::Long: out += std::to_string(*v.as_long()); break;
        case Value::Kind::String: append_quoted(out, *v.as_string()); break;
        case Value::Kind::Entity: out += v.as_entity()->to_string(); break;
        // Sets print in their stored ascending order, so equal sets always print the same text.
        case Value::Kind::Set: {
            out += '[';
            bool first = true;
            for (const auto& e : *v.as_set()) {
                if (!first) out += ", ";
                first = false;
                append_value(out, e);
            }
            out += ']';
            break;
        }
        case Value::Kind::Record: {
            out += '{';
            bool first = true;
            // Keys come in map order and are quoted like strings.
            for (const auto& [k, e] : *v.as_record()) {
                if (!first) out += ", ";
                first = false;
                append_quoted(out, k);
                out += ": ";
                append_value(out, e);
            }
            out += '}';
            break;
        }
        case Value::Kind::Decimal:
            out += fmt::format("decimal(\"{}\")", decimal_text(*v.as_decimal()));
            break;
        case Value::Kind::IpAddr: out += fmt::format("ip(\"{}\")", ipaddr_text(*v.as_ipaddr())); break;
        case Value::Kind::Datetime:
            // Datetimes print as an offset in milliseconds from the epoch. One second past it
            // prints as datetime("1970-01-01").offset(duration("1000ms")) in the evaluator tests.
            out += fmt::format("datetime(\"1970-01-01\").offset(duration(\"{}\"))",
                               duration_text(Duration{v.as_datetime()->ms}));
            break;
        case Value::Kind::Duration:
            out += fmt::format("duration(\"{}\")", duration_text(*v.as_duration()));
            break;
    }
}

}  // namespace

std::string to_string(const Value& v) {
    std::string out;
    append_value(out, v);
    return out;
}

}  // namespace cedar
