#include "interpreter/value.h"

#include <algorithm>
#include <compare>
#include <cstring>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cedar_escape.h"
#include "base/checked.h"
#include "base/escape.h"
#include "base/hex.h"
#include "base/internal_error.h"
#include "base/keyed_hash.h"
#include "base/utf8.h"
#include "cedar/names.h"

namespace kestrum {

// ---- Value: copy, move, destruction ----

namespace {

// An empty container of the same kind as `v`, or a copy of a leaf.
Value shallow_copy(const Value& v) {
    if (v.if_array()) return Value::of_array();
    if (v.if_record()) return Value::of_record();
    return v;  // a leaf: the copy constructor does not descend
}

bool has_nested_children(const Value& v) {
    if (const auto* a = v.if_array()) {
        for (const auto& e : *a) {
            if (e.has_children()) return true;
        }
    } else if (const auto* r = v.if_record()) {
        for (const auto& [name, e] : *r) {
            if (e.has_children()) return true;
        }
    }
    return false;
}

// Moves every child of `v` that has children of its own onto `pending`, so
// that destroying `v` afterwards goes one level deep only.
void detach_nested(Value& v, std::vector<Value>& pending) {
    if (auto* a = v.if_array()) {
        for (auto& e : *a) {
            if (e.has_children()) pending.push_back(std::move(e));
        }
    } else if (auto* r = v.if_record()) {
        for (auto& [name, e] : *r) {
            if (e.has_children()) pending.push_back(std::move(e));
        }
    }
}

}  // namespace

void copy_value_into(Value& target, const Value& source) {
    // Leaves copy directly; containers are rebuilt level by level from a work
    // list of (target, source) pairs. Targets stay put: arrays are reserved
    // to their final size and map nodes never move.
    if (!source.has_children()) {
        target.data_ = source.data_;
        return;
    }
    std::vector<std::pair<Value*, const Value*>> work{{&target, &source}};
    while (!work.empty()) {
        auto [to, from] = work.back();
        work.pop_back();
        if (const auto* a = from->if_array()) {
            Value::Array copy;
            copy.reserve(a->size());
            for (const auto& e : *a) copy.push_back(shallow_copy(e));
            to->data_.emplace<Value::Array>(std::move(copy));
            auto& built = *to->if_array();
            for (std::size_t i = 0; i < a->size(); ++i) {
                if ((*a)[i].has_children()) work.emplace_back(&built[i], &(*a)[i]);
            }
        } else if (const auto* r = from->if_record()) {
            auto& built = to->data_.emplace<Value::Record>();
            for (const auto& [name, e] : *r) {
                auto it = built.emplace_hint(built.end(), name, shallow_copy(e));
                if (e.has_children()) work.emplace_back(&it->second, &e);
            }
        } else {
            to->data_ = from->data_;
        }
    }
}

Value::Value(const Value& other) { copy_value_into(*this, other); }

Value::Value(Value&& other) noexcept : data_(std::move(other.data_)) {
    other.data_.emplace<0>();
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // Keep the old contents alive until the move is done: `other` may
        // live inside them.
        Value old(std::move(*this));
        data_ = std::move(other.data_);
        other.data_.emplace<0>();
    }
    return *this;
}

Value::~Value() {
    if (!has_nested_children(*this)) return;
    try {
        std::vector<Value> pending;
        detach_nested(*this, pending);
        while (!pending.empty()) {
            Value v = std::move(pending.back());
            pending.pop_back();
            detach_nested(v, pending);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: what is left is released as members are destroyed.
        // A destructor that threw would end the process.
    }
}

// ---- Extension values ----

namespace {

// The family bit of an address in `head_`, beside the engine's kind.
constexpr std::uint16_t IPV6 = 1;

std::uint64_t biased(std::int64_t ms) { return static_cast<std::uint64_t>(ms) ^ (std::uint64_t{1} << 63); }
std::int64_t unbiased(std::uint64_t bits) { return static_cast<std::int64_t>(bits ^ (std::uint64_t{1} << 63)); }

}  // namespace

Value::Extension::Extension(const cedar::Value& value) : head_(static_cast<std::uint16_t>(value.kind()) << 8) {
    if (const cedar::IpAddr* ip = value.as_ipaddr()) {
        if (ip->v6) head_ |= IPV6;
        high_ = static_cast<std::uint64_t>(ip->addr >> 64);
        low_ = static_cast<std::uint64_t>(ip->addr);
        prefix_ = ip->prefix;
    } else if (const cedar::Datetime* datetime = value.as_datetime()) {
        low_ = biased(datetime->ms);
    } else if (const cedar::Duration* duration = value.as_duration()) {
        low_ = biased(duration->ms);
    } else {
        base::internal_error("an extension value of another kind than an address, instant or duration");
    }
}

cedar::Value Value::Extension::value() const {
    switch (static_cast<cedar::Value::Kind>(head_ >> 8)) {
        case cedar::Value::Kind::IpAddr:
            return cedar::Value(cedar::IpAddr{(head_ & IPV6) != 0,
                                              (static_cast<unsigned __int128>(high_) << 64) | low_, prefix_});
        case cedar::Value::Kind::Datetime: return cedar::Value(cedar::Datetime{unbiased(low_)});
        default: return cedar::Value(cedar::Duration{unbiased(low_)});
    }
}

std::string_view Value::Extension::function() const {
    switch (static_cast<cedar::Value::Kind>(head_ >> 8)) {
        case cedar::Value::Kind::IpAddr: return "ip";
        case cedar::Value::Kind::Datetime: return "datetime";
        default: return "duration";
    }
}

std::string_view Value::Extension::type_name() const {
    const std::string_view constructor = function();
    return constructor == "ip" ? "ipaddr" : constructor;
}

std::string Value::Extension::text() const {
    const cedar::Value held = value();
    if (const cedar::IpAddr* ip = held.as_ipaddr()) return cedar::ipaddr_text(*ip);
    if (const cedar::Datetime* datetime = held.as_datetime()) {
        // Only instants with a text are made (the reader refuses others).
        auto text = cedar::datetime_text(*datetime);
        if (!text) base::internal_error("an instant without a canonical text was made");
        return *std::move(text);
    }
    return cedar::duration_text(*held.as_duration());
}

// ---- Equality ----

namespace {

// Walks two values in step; `leaf_equal` decides for every pair that is not
// two containers of the same kind.
template <typename LeafEqual>
bool walk_equal(const Value& a, const Value& b, LeafEqual leaf_equal) {
    std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        const auto* xa = x->if_array();
        const auto* ya = y->if_array();
        if (xa && ya) {
            if (xa->size() != ya->size()) return false;
            for (std::size_t i = 0; i < xa->size(); ++i) work.emplace_back(&(*xa)[i], &(*ya)[i]);
            continue;
        }
        const auto* xr = x->if_record();
        const auto* yr = y->if_record();
        if (xr && yr) {
            if (xr->size() != yr->size()) return false;
            for (auto i = xr->begin(), j = yr->begin(); i != xr->end(); ++i, ++j) {
                if (i->first != j->first) return false;
                work.emplace_back(&i->second, &j->second);
            }
            continue;
        }
        if (!leaf_equal(*x, *y)) return false;
    }
    return true;
}

bool leaf_eq(const Value& x, const Value& y) {
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return *x.if_bool() == *y.if_bool();
        case Value::Kind::Long: return *x.if_long() == *y.if_long();
        case Value::Kind::Decimal: return x.if_decimal()->text == y.if_decimal()->text;
        case Value::Kind::Str: return *x.if_str() == *y.if_str();
        case Value::Kind::Entity: return *x.if_entity() == *y.if_entity();
        case Value::Kind::Extension: return *x.if_extension() == *y.if_extension();
        case Value::Kind::Array:
        case Value::Kind::Record: return false;  // walk_equal handles same-kind containers
    }
    return false;
}

}  // namespace

bool operator==(const Value& a, const Value& b) { return walk_equal(a, b, leaf_eq); }

bool values_equal(const Value& a, const Value& b) {
    return walk_equal(a, b, [](const Value& x, const Value& y) {
        const auto* dx = x.if_decimal();
        const auto* dy = y.if_decimal();
        if (dx && dy) {
            const auto sx = parse_decimal_scaled(dx->text);
            const auto sy = parse_decimal_scaled(dy->text);
            if (sx && sy) return *sx == *sy;
            return dx->text == dy->text;
        }
        return leaf_eq(x, y);
    });
}

namespace {

void append_sized(std::string& out, char letter, std::string_view body) {
    out += letter;
    out += std::to_string(body.size());
    out += ':';
    out.append(body);
}

}  // namespace

void append_equality_key(std::string& out, const Value& value) {
    std::vector<const Value*> pending{&value};  // in reverse order of writing
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        switch (v->kind()) {
            case Value::Kind::Null: out += "n;"; break;
            case Value::Kind::Bool: out += *v->if_bool() ? "t;" : "f;"; break;
            case Value::Kind::Long: append_sized(out, 'i', std::to_string(*v->if_long())); break;
            case Value::Kind::Decimal: {
                const std::string& text = v->if_decimal()->text;
                if (auto scaled = parse_decimal_scaled(text)) {
                    append_sized(out, 'D', std::to_string(*scaled));
                } else {
                    append_sized(out, 'd', text);
                }
                break;
            }
            case Value::Kind::Str: append_sized(out, 's', *v->if_str()); break;
            case Value::Kind::Entity:
                append_sized(out, 'e', v->if_entity()->type_path);
                append_sized(out, ':', v->if_entity()->id);
                break;
            case Value::Kind::Extension:
                append_sized(out, 'x', v->if_extension()->function());
                append_sized(out, ':', v->if_extension()->text());
                break;
            case Value::Kind::Array: {
                const auto& elements = *v->if_array();
                append_sized(out, 'a', std::to_string(elements.size()));
                for (auto it = elements.rbegin(); it != elements.rend(); ++it) pending.push_back(&*it);
                break;
            }
            case Value::Kind::Record: {
                const auto& fields = *v->if_record();
                append_sized(out, 'o', std::to_string(fields.size()));
                // All names first, then the values in the same order.
                for (const auto& [name, field] : fields) append_sized(out, 'k', name);
                for (auto it = fields.rbegin(); it != fields.rend(); ++it) pending.push_back(&it->second);
                break;
            }
        }
    }
}

// ---- Decimal texts ----

std::optional<std::int64_t> parse_decimal_scaled(std::string_view text) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

    std::int64_t whole = 0;
    const std::size_t int_start = i;
    while (i < text.size() && is_digit(text[i])) {
        // Accumulate with the text's sign so that the most negative value reads.
        auto next = base::checked_mul(whole, 10);
        if (next) next = negative ? base::checked_sub(*next, text[i] - '0')
                                  : base::checked_add(*next, text[i] - '0');
        if (!next) return std::nullopt;
        whole = *next;
        ++i;
    }
    if (i == int_start || i == text.size() || text[i] != '.') return std::nullopt;
    ++i;
    const std::size_t frac_start = i;
    std::int64_t fraction = 0;
    while (i < text.size() && is_digit(text[i])) {
        fraction = fraction * 10 + (text[i] - '0');
        ++i;
        if (i - frac_start > 4) return std::nullopt;
    }
    const std::size_t frac_digits = i - frac_start;
    if (frac_digits == 0 || i != text.size()) return std::nullopt;
    for (std::size_t k = frac_digits; k < 4; ++k) fraction *= 10;

    const auto scaled = base::checked_mul(whole, 10000);
    if (!scaled) return std::nullopt;
    return negative ? base::checked_sub(*scaled, fraction) : base::checked_add(*scaled, fraction);
}

// ---- Entity uid text and escapes ----

std::string format_entity_uid(std::string_view type_path, std::string_view id) {
    std::string out;
    out.reserve(type_path.size() + id.size() + 4);
    out.append(type_path);
    out += "::\"";
    base::append_escape_debug(out, id);
    out += '"';
    return out;
}

std::optional<std::string> entity_uid_text(const Value& value) {
    const auto* e = value.if_entity();
    if (!e) return std::nullopt;
    return format_entity_uid(e->type_path, e->id);
}

std::expected<Value, std::string> read_entity_uid(std::string_view text) {
    auto uid = cedar::EntityUid::parse(text);
    if (!uid) return std::unexpected(std::move(uid.error().message));
    return Value::of_entity(uid->type.to_string(), std::move(uid->id));
}

void append_unescaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t slash = text.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(text.substr(i));
            return;
        }
        out.append(text.substr(i, slash - i));
        i = slash + 1;
        if (i == text.size()) {
            out += '\\';
            return;
        }
        // What Cedar reads, the trace reads alike.
        const base::CedarEscape escape = base::read_cedar_escape(text, slash, false);
        if (escape.fault == base::EscapeFault::none) {
            base::append_utf8(out, *escape.character);
            i = slash + escape.length;
            continue;
        }
        const char c = text[i];
        if (c == 'x' && i + 1 < text.size() && base::hex_digit_value(text[i + 1]) >= 0) {
            int code = base::hex_digit_value(text[i + 1]);
            i += 2;
            if (i < text.size() && base::hex_digit_value(text[i]) >= 0) {
                code = code * 16 + base::hex_digit_value(text[i]);
                ++i;
            }
            base::append_utf8(out, static_cast<char32_t>(code));
            continue;
        }
        if (c == 'u' && i + 1 < text.size() && text[i + 1] == '{') {
            const std::size_t close = text.find('}', i + 2);
            if (close != std::string_view::npos) {
                if (const auto cp = base::braced_escape_code(text.substr(i + 2, close - i - 2))) {
                    base::append_utf8(out, *cp);
                    i = close + 1;
                    continue;
                }
                // An invalid brace group stays as written, braces included.
                out += '\\';
                out.append(text.substr(i, close + 1 - i));
                i = close + 1;
                continue;
            }
            out += '\\';
            out.append(text.substr(i));
            return;
        }
        // Not an escape: keep the backslash; the next character is ordinary.
        out += '\\';
    }
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_unescaped(out, text);
    return out;
}

namespace {

// Puts the elements at `order` (indices into `elements`, each at most once)
// first, in that order, and drops the rest. Values are swapped into place,
// never copied, and no second array of them is made.
void keep_in_order(Value::Array& elements, const std::vector<std::size_t>& order) {
    std::vector<std::size_t> place(elements.size());  // where the element first at i is now
    std::vector<std::size_t> held(elements.size());   // which first position the element at p had
    std::iota(place.begin(), place.end(), std::size_t{0});
    std::iota(held.begin(), held.end(), std::size_t{0});
    for (std::size_t j = 0; j < order.size(); ++j) {
        const std::size_t from = place[order[j]];
        if (from == j) continue;
        swap(elements[j], elements[from]);
        const std::size_t displaced = held[j];
        place[displaced] = from;
        held[from] = displaced;
        place[order[j]] = j;
        held[j] = order[j];
    }
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(order.size()), elements.end());
}

// A text as a sort key: its first 16 bytes as two numbers that order as
// the bytes do (zeros past its end), then the whole text. Most comparisons
// end in the numbers, held in the key, without reaching into the text.
class TextKey {
public:
    explicit TextKey(std::string_view text) : head_(bytes_at(text, 0)), next_(bytes_at(text, 8)), text_(text) {}

    friend std::strong_ordering operator<=>(const TextKey& a, const TextKey& b) {
        if (a.head_ != b.head_) return a.head_ <=> b.head_;
        if (a.next_ != b.next_) return a.next_ <=> b.next_;
        return a.text_ <=> b.text_;
    }

private:
    static std::uint64_t bytes_at(std::string_view text, std::size_t from) {
        unsigned char bytes[8] = {};
        if (from < text.size()) std::memcpy(bytes, text.data() + from, std::min<std::size_t>(8, text.size() - from));
        std::uint64_t value = 0;
        for (const unsigned char byte : bytes) value = (value << 8) | byte;
        return value;
    }

    std::uint64_t head_;
    std::uint64_t next_;
    std::string_view text_;
};

// A decimal as a sort key: its scaled value where it has one, else its text,
// which the evaluator compares such decimals by. Equal decimals may be
// written differently ("1.5", "1.50"): `spelling` tells them apart.
struct DecimalKey {
    bool by_text = false;
    std::int64_t scaled = 0;
    std::string_view text;  // for a decimal that does not scale
    std::string_view spelling;

    explicit DecimalKey(const Value::Decimal& decimal) : spelling(decimal.text) {
        if (auto value = parse_decimal_scaled(decimal.text)) {
            scaled = *value;
        } else {
            by_text = true;
            text = decimal.text;
        }
    }
    friend std::strong_ordering operator<=>(const DecimalKey& a, const DecimalKey& b) {
        if (a.by_text != b.by_text) return a.by_text <=> b.by_text;
        if (a.scaled != b.scaled) return a.scaled <=> b.scaled;
        return a.text <=> b.text;
    }
};

std::weak_ordering decimal_order(const Value::Decimal& a, const Value::Decimal& b) {
    return DecimalKey(a) <=> DecimalKey(b);
}

// The order of two values that are not both containers of one kind: by kind
// first, then by what they hold. Strings order by bytes, numbers by value,
// entities by id then type, extension values as the policy engine orders
// them; each leaf is equivalent only to an equal value.
std::weak_ordering leaf_order(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return a.kind() <=> b.kind();
    switch (a.kind()) {
        case Value::Kind::Null: return std::weak_ordering::equivalent;
        case Value::Kind::Bool: return *a.if_bool() <=> *b.if_bool();
        case Value::Kind::Long: return *a.if_long() <=> *b.if_long();
        case Value::Kind::Decimal: return decimal_order(*a.if_decimal(), *b.if_decimal());
        case Value::Kind::Str: return *a.if_str() <=> *b.if_str();
        case Value::Kind::Entity: {
            const Value::Entity& x = *a.if_entity();
            const Value::Entity& y = *b.if_entity();
            if (const auto order = x.id <=> y.id; order != 0) return order;
            return x.type_path <=> y.type_path;
        }
        case Value::Kind::Extension: return *a.if_extension() <=> *b.if_extension();
        case Value::Kind::Array:
        case Value::Kind::Record: break;  // containers of one kind are walked, not compared here
    }
    return std::weak_ordering::equivalent;
}

// Equal values differ only in how their decimals are written: the texts
// order such twins, so that which of them a set keeps is fixed by the
// values alone.
std::weak_ordering spelling_order(const Value& a, const Value& b) {
    const auto* x = a.if_decimal();
    const auto* y = b.if_decimal();
    if (x != nullptr && y != nullptr) return x->text <=> y->text;
    return std::weak_ordering::equivalent;
}

// Orders two values part by part, walking both in step from a work list (no
// recursion, however deep they nest) and only as far as their first
// difference: containers of one kind by size, then a record's names, then
// their parts in order; every other pair by `Leaf`. The work list is kept
// between comparisons, so a sort allocates it once.
template <std::weak_ordering (*Leaf)(const Value&, const Value&)>
class PartwiseOrder {
public:
    std::weak_ordering operator()(const Value& a, const Value& b) {
        frames_.clear();
        if (const auto order = enter(a, b); order != 0) return order;
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            if (top.left == 0) {
                frames_.pop_back();
                continue;
            }
            if (!top.in_record) {
                // A run of parts that hold no parts, as most sets' are:
                // ordered here, without a step through `enter` each.
                while (top.left != 0 && holds_no_parts(*top.array_a) && holds_no_parts(*top.array_b)) {
                    --top.left;
                    if (const auto order = Leaf(*top.array_a++, *top.array_b++); order != 0) return order;
                }
                if (top.left == 0) continue;
            }
            --top.left;
            const Value* x;
            const Value* y;
            if (top.in_record) {
                x = &(top.record_a++)->second;
                y = &(top.record_b++)->second;
            } else {
                x = top.array_a++;
                y = top.array_b++;
            }
            if (const auto order = enter(*x, *y); order != 0) return order;  // may grow `frames_`
        }
        return std::weak_ordering::equivalent;
    }

private:
    struct Frame {
        const Value* array_a = nullptr;
        const Value* array_b = nullptr;
        Value::Record::const_iterator record_a{};
        Value::Record::const_iterator record_b{};
        std::size_t left = 0;
        bool in_record = false;
    };

    static bool holds_no_parts(const Value& value) {
        return value.kind() != Value::Kind::Array && value.kind() != Value::Kind::Record;
    }

    // Orders what the two hold at this level. Of two containers of one kind
    // that agree so far, the first parts are looked at right away and the
    // rest are left on the work list; a single part (a set nested in a set
    // of one) is followed without one.
    std::weak_ordering enter(const Value& a, const Value& b) {
        const Value* x = &a;
        const Value* y = &b;
        while (true) {
            const auto* xa = x->if_array();
            const auto* ya = y->if_array();
            if (xa != nullptr && ya != nullptr) {
                if (xa->size() != ya->size()) return xa->size() <=> ya->size();
                if (xa->empty()) return std::weak_ordering::equivalent;
                if (xa->size() > 1) {
                    frames_.push_back(
                        Frame{.array_a = xa->data() + 1, .array_b = ya->data() + 1, .left = xa->size() - 1});
                }
                x = &xa->front();
                y = &ya->front();
                continue;
            }
            const auto* xr = x->if_record();
            const auto* yr = y->if_record();
            if (xr != nullptr && yr != nullptr) {
                if (xr->size() != yr->size()) return xr->size() <=> yr->size();
                for (auto i = xr->begin(), j = yr->begin(); i != xr->end(); ++i, ++j) {
                    if (const auto order = i->first <=> j->first; order != 0) return order;
                }
                if (xr->empty()) return std::weak_ordering::equivalent;
                if (xr->size() > 1) {
                    frames_.push_back(Frame{.record_a = std::next(xr->begin()), .record_b = std::next(yr->begin()),
                                            .left = xr->size() - 1, .in_record = true});
                }
                x = &xr->begin()->second;
                y = &yr->begin()->second;
                continue;
            }
            return Leaf(*x, *y);
        }
    }

    std::vector<Frame> frames_;
};

// Whether the elements are in set order, each value once: one pass that
// compares neighbours where they are, making nothing.
template <typename Order>
bool ascending(const Value::Array& elements, Order&& order) {
    for (std::size_t i = 1; i < elements.size(); ++i) {
        if (!std::is_lt(order(elements[i - 1], elements[i]))) return false;
    }
    return true;
}

// Puts the elements in the order `order` gives their keys, one key per
// element, keeping of each run of equal values the one `spelling` puts first
// (of identical ones, the first written).
template <typename KeyOf, typename Order, typename Spelling>
void order_by(Value::Array& elements, KeyOf key_of, Order order, Spelling spelling) {
    using Key = decltype(key_of(elements.front()));

    std::vector<std::pair<Key, std::size_t>> keyed;
    keyed.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) keyed.emplace_back(key_of(elements[i]), i);
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (const auto by_value = order(a.first, b.first); by_value != 0) return std::is_lt(by_value);
        if (const auto by_spelling = spelling(a.first, b.first); by_spelling != 0) return std::is_lt(by_spelling);
        return a.second < b.second;
    });
    std::vector<std::size_t> kept;
    kept.reserve(keyed.size());
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        if (k == 0 || order(keyed[k - 1].first, keyed[k].first) != 0) kept.push_back(keyed[k].second);
    }
    keyed = {};
    keep_in_order(elements, kept);
}

// Plain keys: equal keys are identical values.
template <typename KeyOf>
void order_by_plain_keys(Value::Array& elements, KeyOf key_of) {
    order_by(
        elements, key_of, [](const auto& a, const auto& b) { return a <=> b; },
        [](const auto&, const auto&) { return std::weak_ordering::equivalent; });
}

// Past MAX_CHAIN_COMPARISONS elements of one hash compared with a new one,
// the hashes are taken to be chosen against the search (a keyed hash makes
// that all but impossible), and the set is ordered by comparison instead:
// n log n comparisons, whatever the elements.

// The index of one element of each run of equal values, the one `by_spelling`
// puts first (of identical ones, the first written), in no order; nullopt
// when one chain of equal hashes grew past MAX_CHAIN_COMPARISONS. Equal
// elements are found by a hash made once each, so a repeated container is
// compared part by part once, with the one it repeats, and not again and
// again as a sort meets it.
//
// Each hash is asked of `hash_of` and left in `hashes` as the search reaches
// its element, which the comparison that may follow finds still in cache: a
// pass making every hash before the search would read a large set twice.
template <typename ByValue, typename BySpelling>
std::optional<std::vector<std::size_t>> distinct_elements(const Value::Array& elements, ElementHashes hash_of,
                                                          std::vector<std::uint64_t>& hashes,
                                                          ByValue& by_value, BySpelling& by_spelling) {
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> kept;        // per run: the element kept
    std::vector<std::size_t> next_alike;  // per run: the next run of the same hash, or NONE
    std::unordered_map<std::uint64_t, std::size_t> first_alike;  // keyed hashes: spread as they are
    first_alike.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        hashes[i] = hash_of(i);
        const auto [slot, fresh] = first_alike.try_emplace(hashes[i], kept.size());
        std::size_t run = slot->second;
        std::size_t compared = 0;
        while (!fresh) {
            if (++compared > MAX_CHAIN_COMPARISONS) {
                for (std::size_t j = i + 1; j < elements.size(); ++j) hashes[j] = hash_of(j);
                return std::nullopt;
            }
            if (by_value(elements[kept[run]], elements[i]) == 0) {
                if (std::is_lt(by_spelling(elements[i], elements[kept[run]]))) kept[run] = i;
                break;
            }
            if (next_alike[run] == NONE) {
                next_alike[run] = kept.size();
                run = NONE;
                break;
            }
            run = next_alike[run];
        }
        if (fresh || run == NONE) {
            kept.push_back(i);
            next_alike.push_back(NONE);
        }
    }
    return kept;
}

// The same by sorting: one run per value, the element `by_spelling` puts
// first kept, in no set order.
template <typename ByValue, typename BySpelling>
std::vector<std::size_t> distinct_by_sorting(const Value::Array& elements, ByValue& by_value,
                                             BySpelling& by_spelling) {
    std::vector<std::size_t> order(elements.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (const auto v = by_value(elements[a], elements[b]); v != 0) return std::is_lt(v);
        if (const auto w = by_spelling(elements[a], elements[b]); w != 0) return std::is_lt(w);
        return a < b;
    });
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || by_value(elements[order[k - 1]], elements[order[k]]) != 0) kept.push_back(order[k]);
    }
    return kept;
}

// The process key, varied by kind, so that values of two kinds that read
// alike (a string and a decimal's text) hash apart.
base::HashKey kind_key(Value::Kind kind) {
    const base::HashKey& key = base::process_hash_key();
    return base::HashKey{key.k0 ^ (static_cast<std::uint64_t>(kind) + 1) * 0x9e3779b97f4a7c15ULL, key.k1};
}

// A number by a keyed bijection: no two numbers of one kind share a hash,
// whatever the key, and a step costs a few instructions, as a set of sets
// of numbers hashes every number once.
std::uint64_t number_hash(std::uint64_t x, Value::Kind kind) {
    const base::HashKey key = kind_key(kind);
    std::uint64_t h = (x ^ key.k0) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    h = (h ^ key.k1) * 0x94d049bb133111ebULL;
    return h ^ (h >> 29);
}

std::uint64_t leaf_hash(const Value& value) {
    const Value::Kind kind = value.kind();
    switch (kind) {
        case Value::Kind::Null: return number_hash(0, kind);
        case Value::Kind::Bool: return number_hash(*value.if_bool() ? 1U : 0U, kind);
        case Value::Kind::Long: return number_hash(static_cast<std::uint64_t>(*value.if_long()), kind);
        case Value::Kind::Decimal: {
            // Equal decimals may be written differently: by the value's key.
            const DecimalKey key(*value.if_decimal());
            if (key.by_text) return base::sip_hash(kind_key(kind), key.text);
            return number_hash(static_cast<std::uint64_t>(key.scaled), kind);
        }
        case Value::Kind::Str: return base::sip_hash(kind_key(kind), *value.if_str());
        case Value::Kind::Entity:
            return base::KeyedHasher(kind_key(kind))
                .add(std::string_view(value.if_entity()->id))
                .add(std::string_view(value.if_entity()->type_path))
                .finish();
        case Value::Kind::Extension: {
            base::KeyedHasher hasher(kind_key(kind));
            for (const std::uint64_t word : value.if_extension()->words()) hasher.add(word);
            return hasher.finish();
        }
        case Value::Kind::Array: return array_hash(*value.if_array(), {});
        case Value::Kind::Record: return record_hash(*value.if_record(), {});
    }
    return 0;
}

// Orders a set not in order by the one-pass search over its elements'
// `hashes`, falling back to sorting (then false); keeps `hashes` in step.
bool order_containers(Value::Array& elements, ElementHashes hash_of, std::vector<std::uint64_t>& hashes) {
    PartwiseOrder<leaf_order> by_value;
    PartwiseOrder<spelling_order> by_spelling;
    hashes.resize(elements.size());
    auto found = distinct_elements(elements, hash_of, hashes, by_value, by_spelling);
    std::vector<std::size_t> kept = found ? *std::move(found) : distinct_by_sorting(elements, by_value, by_spelling);
    // Distinct values now: each comparison ends at a difference.
    std::sort(kept.begin(), kept.end(),
              [&](std::size_t a, std::size_t b) { return std::is_lt(by_value(elements[a], elements[b])); });
    std::vector<std::uint64_t> kept_hashes;
    kept_hashes.reserve(kept.size());
    for (const std::size_t k : kept) kept_hashes.push_back(hashes[k]);
    hashes = std::move(kept_hashes);
    keep_in_order(elements, kept);
    return found.has_value();
}

bool all_of_kind(const Value::Array& elements, Value::Kind kind) {
    return std::all_of(elements.begin(), elements.end(), [&](const Value& v) { return v.kind() == kind; });
}

}  // namespace

void canonical_set(Value::Array& elements) {
    if (elements.size() < 2) return;
    // Elements already in order without repeats, as a caller often sends a
    // set, are looked at once and nothing is made. Elements of one plain
    // kind are otherwise ordered by keys made once each. Whether
    // every element is of one kind depends on the set alone, as equal values
    // are of one kind, so each way orders whole sets.
    if (const Value::Kind kind = elements.front().kind(); all_of_kind(elements, kind)) {
        if (kind != Value::Kind::Array && kind != Value::Kind::Record && ascending(elements, leaf_order)) return;
        switch (kind) {
            case Value::Kind::Str:
                return order_by_plain_keys(elements, [](const Value& v) { return TextKey(*v.if_str()); });
            case Value::Kind::Long: return order_by_plain_keys(elements, [](const Value& v) { return *v.if_long(); });
            case Value::Kind::Bool: return order_by_plain_keys(elements, [](const Value& v) { return *v.if_bool(); });
            case Value::Kind::Entity:
                return order_by_plain_keys(elements, [](const Value& v) {
                    const Value::Entity& entity = *v.if_entity();
                    return std::pair<TextKey, std::string_view>(TextKey(entity.id), entity.type_path);
                });
            case Value::Kind::Extension:
                return order_by_plain_keys(elements, [](const Value& v) { return *v.if_extension(); });
            case Value::Kind::Decimal:
                return order_by(
                    elements, [](const Value& v) { return DecimalKey(*v.if_decimal()); },
                    [](const DecimalKey& a, const DecimalKey& b) { return a <=> b; },
                    [](const DecimalKey& a, const DecimalKey& b) { return a.spelling <=> b.spelling; });
            default: break;
        }
    }
    // Any other set part by part, in place: no key is built for a container,
    // so a set nested in sets is walked only where its neighbours agree.
    if (ascending(elements, PartwiseOrder<leaf_order>{})) return;
    std::vector<std::uint64_t> hashes;
    order_containers(elements, element_hashes([&](std::size_t i) { return set_element_hash(elements[i]); }), hashes);
}

void canonical_set(Value::Array& elements, std::vector<std::uint64_t>& hashes) {
    // Copied, as the search writes `hashes` while it reads them.
    const std::vector<std::uint64_t> given = hashes;
    canonical_set(elements, hashes, element_hashes([&](std::size_t i) { return given[i]; }));
}

void canonical_set(Value::Array& elements, std::vector<std::uint64_t>& hashes, ElementHashes hash_of) {
    const auto all_hashes = [&] {
        hashes.resize(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) hashes[i] = hash_of(i);
    };
    if (elements.size() < 2) return all_hashes();
    const Value::Kind kind = elements.front().kind();
    if (kind != Value::Kind::Array && kind != Value::Kind::Record && all_of_kind(elements, kind)) {
        // Plain values: ordered by their keys, their hashes made again, a
        // step each.
        canonical_set(elements);
        hashes.clear();
        for (const Value& element : elements) hashes.push_back(leaf_hash(element));
        return;
    }
    if (ascending(elements, PartwiseOrder<leaf_order>{})) return all_hashes();
    order_containers(elements, hash_of, hashes);
}

bool in_set_order(const Value::Array& elements) { return ascending(elements, PartwiseOrder<leaf_order>{}); }

void canonical_set_by_sorting(Value::Array& elements) {
    PartwiseOrder<leaf_order> by_value;
    PartwiseOrder<spelling_order> by_spelling;
    std::vector<std::size_t> kept = distinct_by_sorting(elements, by_value, by_spelling);
    std::sort(kept.begin(), kept.end(),
              [&](std::size_t a, std::size_t b) { return std::is_lt(by_value(elements[a], elements[b])); });
    keep_in_order(elements, kept);
}

bool canonical_set_hashed_by(Value::Array& elements, std::uint64_t (*hash)(const Value&)) {
    std::vector<std::uint64_t> hashes;
    if (elements.size() < 2 || ascending(elements, PartwiseOrder<leaf_order>{})) return true;
    return order_containers(elements, element_hashes([&](std::size_t i) { return hash(elements[i]); }), hashes);
}

std::uint64_t array_hash(const Value::Array& elements, std::span<const std::uint64_t> element_hashes) {
    return array_hash_by(elements, [&](std::size_t i) { return element_hashes[i]; });
}

std::uint64_t record_hash(const Value::Record& record, std::span<const std::uint64_t> field_hashes) {
    return record_hash_by(record, [&](std::size_t i) { return field_hashes[i]; });
}

namespace {

// A part that holds no other part, fed as `add_set_part` feeds it.
void add_leaf_part(base::KeyedHasher& hasher, const Value& part, std::uint64_t long_key) {
    const auto own = [&](std::size_t) { return leaf_hash(part); };
    add_set_part(hasher, part, 0, own, long_key);
}

}  // namespace

std::uint64_t set_element_hash(const Value& root) {
    if (!root.has_children()) return leaf_hash(root);
    const std::uint64_t long_key = long_part_key();
    if (const Value::Array* array = root.if_array();
        array != nullptr && std::none_of(array->begin(), array->end(), [](const Value& v) { return v.has_children(); })) {
        // A set of leaves, the commonest element of a set of sets: no work list.
        base::KeyedHasher hasher = container_hasher(Value::Kind::Array, array->size());
        for (const Value& part : *array) add_leaf_part(hasher, part, long_key);
        return hasher.finish();
    }
    // Bottom-up from a work list: a container's hasher waits on its frame
    // while the containers inside it are hashed.
    struct Frame {
        const Value* value;
        base::KeyedHasher hasher;
        std::size_t next = 0;
        Value::Record::const_iterator field{};
    };
    // Kept from call to call: a set of many containers hashes each of them.
    thread_local std::vector<Frame> frames;
    frames.clear();
    const auto enter = [&](const Value& value) {
        if (const Value::Record* record = value.if_record()) {
            frames.push_back(Frame{.value = &value, .hasher = container_hasher(Value::Kind::Record, record->size()),
                                   .field = record->begin()});
        } else {
            frames.push_back(
                Frame{.value = &value, .hasher = container_hasher(Value::Kind::Array, value.if_array()->size())});
        }
    };
    enter(root);
    while (true) {
        // The hasher is held in a local while a run of leaves is fed to it,
        // not written back to the work list for each of them.
        Frame& frame = frames.back();
        base::KeyedHasher hasher = frame.hasher;
        const Value* inner = nullptr;
        if (const Value::Array* array = frame.value->if_array()) {
            while (frame.next < array->size()) {
                const Value& part = (*array)[frame.next++];
                if (part.has_children()) {
                    inner = &part;
                    break;
                }
                add_leaf_part(hasher, part, long_key);
            }
        } else {
            const Value::Record::const_iterator end = frame.value->if_record()->end();
            while (frame.field != end) {
                const auto& [name, part] = *frame.field++;
                hasher.add(std::string_view(name));
                if (part.has_children()) {
                    inner = &part;
                    break;
                }
                add_leaf_part(hasher, part, long_key);
            }
        }
        if (inner != nullptr) {
            frame.hasher = hasher;
            enter(*inner);  // may move `frame`
            continue;
        }
        const std::uint64_t hash = hasher.finish();
        frames.pop_back();
        if (frames.empty()) return hash;
        frames.back().hasher.add(hash);
    }
}

std::vector<std::string> split_double_colon(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find("::", start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 2;
    }
}

// ---- Events ----

TraceEvent new_event(std::vector<std::string> action_path, std::string action_id, std::string kind) {
    TraceEvent event;
    event.action_path = std::move(action_path);
    event.action_id = std::move(action_id);
    event.kind = std::move(kind);
    return event;
}

TraceEvent event_from_action(std::string_view action, std::string kind) {
    const auto at = action.rfind("::");
    if (at == std::string_view::npos) return new_event({}, std::string(action), std::move(kind));
    return new_event(split_double_colon(action.substr(0, at)), std::string(action.substr(at + 2)),
                     std::move(kind));
}

namespace {

void insert_field(ValueMap& map, std::string_view record_name, std::string_view field, Value value) {
    auto it = map.find(record_name);
    if (it == map.end()) it = map.emplace(std::string(record_name), Value::of_record()).first;
    auto* record = it->second.if_record();
    if (!record) return;  // another variant already holds the name: keep it
    auto slot = record->find(field);
    if (slot != record->end()) {
        slot->second = std::move(value);
    } else {
        record->emplace(std::string(field), std::move(value));
    }
}

}  // namespace

TraceEvent insert_context_field(TraceEvent event, std::string_view record_name,
                                std::string_view field, Value value) {
    insert_field(event.request_context, record_name, field, std::move(value));
    return event;
}

TraceEvent insert_arg_field(TraceEvent event, std::string_view record_name, std::string_view field,
                            Value value) {
    insert_field(event.args, record_name, field, std::move(value));
    return event;
}

namespace {

// A text Cedar does not read as a uid names no entity, whatever it holds:
// the request is then decided without one, a Deny.
void set_scope_from_text(TraceEvent& event, std::optional<Value> TraceEvent::*member,
                         std::string_view arg_name, std::string_view text) {
    auto read = read_entity_uid(text);
    if (!read) {
        event.*member = std::nullopt;
        return;
    }
    event.args.insert_or_assign(std::string(arg_name), *read);
    event.*member = *std::move(read);
}

}  // namespace

TraceEvent set_principal_from_text(TraceEvent event, std::string_view text) {
    set_scope_from_text(event, &TraceEvent::principal, "callerPrincipal", text);
    return event;
}

TraceEvent set_resource_from_text(TraceEvent event, std::string_view text) {
    set_scope_from_text(event, &TraceEvent::resource, "callerResource", text);
    return event;
}

const Value* event_arg(const TraceEvent& event, std::string_view name) {
    const auto it = event.args.find(name);
    return it == event.args.end() ? nullptr : &it->second;
}

std::optional<Value> entity_attribute(const TraceEvent& event, std::string_view type_path,
                                      std::string_view id, std::span<const std::string> path) {
    if (path.empty()) return std::nullopt;
    const auto entity = event.entities.find(format_entity_uid(type_path, id));
    if (entity != event.entities.end()) {
        const auto& attributes = entity->second.attributes;
        const auto first = attributes.find(path[0]);
        if (first != attributes.end()) {
            const Value* current = &first->second;
            for (std::size_t i = 1; i < path.size(); ++i) {
                const auto* record = current->if_record();
                if (!record) return std::nullopt;
                const auto next = record->find(path[i]);
                if (next == record->end()) return std::nullopt;
                current = &next->second;
            }
            return *current;
        }
    }
    // Unlisted entities (or a missing attribute) still answer their own
    // type and id.
    if (path.size() == 1) {
        if (path[0] == "type") return Value::of_str(std::string(type_path));
        if (path[0] == "id") return Value::of_str(std::string(id));
    }
    return std::nullopt;
}

}  // namespace kestrum
