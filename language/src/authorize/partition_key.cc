#include "authorize/partition_key.h"

#include <fmt/format.h>

namespace kestrum {

namespace {

constexpr std::string_view NONE_PART = "<none>";
constexpr char PART_SEPARATOR = '\x1f';

// Counts the base-ten digits of n, with 0 counting as 1 and 1234 as 4. It has to agree with what
// fmt writes for the "{}:" length prefixes.
std::size_t decimal_digits(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// Trailing fraction zeros do not change a decimal's value: 1.500 and 1.5
// share a partition. Texts without a "." (1e5) stay as written.
std::string decimal_body(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::string(text);
    std::string_view fraction = text.substr(dot + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    std::string body(text.substr(0, dot));
    if (!fraction.empty()) {
        body += '.';
        body.append(fraction);
    }
    return body;
}

char letter(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return 'n';
        case Value::Kind::Bool: return 'b';
        case Value::Kind::Long: return 'i';
        case Value::Kind::Decimal: return 'd';
        case Value::Kind::Str: return 's';
        case Value::Kind::Entity: return 'e';
        case Value::Kind::Extension: return 'x';
        case Value::Kind::Array: return 'a';
        case Value::Kind::Record: return 'o';
    }
    return '?';
}

// Body of a value that has no children (every leaf, and empty containers).
std::string leaf_body(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool: return *v.if_bool() ? "true" : "false";
        case Value::Kind::Long: return fmt::format("{}", *v.if_long());
        case Value::Kind::Decimal: return decimal_body(v.if_decimal()->text);
        case Value::Kind::Str: return *v.if_str();
        case Value::Kind::Entity: {
            const auto& e = *v.if_entity();
            return fmt::format("{}::\"{}\"", e.type_path, e.id);
        }
        case Value::Kind::Extension: {
            const auto& x = *v.if_extension();
            return fmt::format("{}(\"{}\")", x.function(), x.text());
        }
        // Null and empty arrays or records get an empty body, so a null frames as "n0:".
        default: return {};
    }
}

void append_framed(std::string& out, char kind_letter, std::size_t body_length) {
    out += kind_letter;
    fmt::format_to(std::back_inserter(out), "{}:", body_length);
}

std::size_t framed_length(std::size_t body_length) {
    // Letter, digits, colon and body. A 12-byte body takes 1 + 2 + 1 + 12 = 16 bytes ("s12:" plus
    // the body).
    return 1 + decimal_digits(body_length) + 1 + body_length;
}

// The field name "k" is written as "1:k", which is 3 bytes.
std::size_t field_prefix_length(const std::string& name) {
    return decimal_digits(name.size()) + 1 + name.size();
}

// Steps through the children of one container, array or record alike.
struct Cursor {
    const Value* container;
    std::size_t position = 0;
    Value::Record::const_iterator field;

    explicit Cursor(const Value* v) : container(v) {
        // Only records use the field iterator; arrays step through position instead.
        if (const auto* r = v->if_record()) field = r->begin();
    }
    // The next child and, for a record, its field name.
    const Value* next(const std::string** name) {
        if (const auto* a = container->if_array()) {
            *name = nullptr;
            return position < a->size() ? &(*a)[position++] : nullptr;
        }
        const auto* r = container->if_record();
        if (field == r->end()) return nullptr;
        *name = &field->first;
        return &(field++)->second;
    }
};

// Body lengths of every container with children, in the order the writer
// meets them. A container's length prefix comes before its body, so the
// lengths are computed in a first walk.
std::vector<std::size_t> container_body_lengths(const Value& root) {
    std::vector<std::size_t> lengths;
    // id indexes lengths. Ids are handed out in pre-order, which is the same order the writer
    // advances next_id.
    struct Frame {
        Cursor cursor;
        std::size_t id;
        std::size_t body = 0;
    };
    std::vector<Frame> stack;
    // Slot 0 is the root's.
    lengths.push_back(0);
    stack.push_back({Cursor(&root), 0});
    while (!stack.empty()) {
        auto& top = stack.back();
        const std::string* name = nullptr;
        const Value* child = top.cursor.next(&name);
        if (!child) {
            // Once a container's children run out, its body length is final. Its framed size is
            // then added to its parent's body. For {k: true}: 3 (for "1:k") + 7 (for "b4:true") =
            // 10, giving "o10:...".
            lengths[top.id] = top.body;
            const std::size_t total = framed_length(top.body);
            stack.pop_back();
            if (!stack.empty()) stack.back().body += total;
            continue;
        }
        if (name) top.body += field_prefix_length(*name);
        if (child->has_children()) {
            lengths.push_back(0);
            stack.push_back({Cursor(child), lengths.size() - 1});
        } else {
            // The leaf body is built here only for its size, and it is built again when written.
            top.body += framed_length(leaf_body(*child).size());
        }
    }
    return lengths;
}

void append_leaf(std::string& out, const Value& v) {
    const std::string body = leaf_body(v);
    append_framed(out, letter(v), body.size());
    out += body;
}

}  // namespace

void append_value_key_text(std::string& out, const Value& value) {
    // Leaves and empty containers need no first walk.
    if (!value.has_children()) {
        append_leaf(out, value);
        return;
    }
    const auto lengths = container_body_lengths(value);
    std::size_t next_id = 0;
    std::vector<Cursor> stack;
    // The root takes lengths[0], so each nested container later takes the next id in visit order.
    append_framed(out, letter(value), lengths[next_id++]);
    stack.emplace_back(&value);
    while (!stack.empty()) {
        const std::string* name = nullptr;
        const Value* child = stack.back().next(&name);
        if (!child) {
            stack.pop_back();
            continue;
        }
        if (name) {
            fmt::format_to(std::back_inserter(out), "{}:", name->size());
            out += *name;
        }
        if (child->has_children()) {
            append_framed(out, letter(*child), lengths[next_id++]);
            stack.emplace_back(child);
        } else {
            append_leaf(out, *child);
        }
    }
}

std::string value_key_text(const Value& value) {
    std::string out;
    append_value_key_text(out, value);
    return out;
}

std::vector<std::string> partition_key_parts(std::span<const FieldPath> pinned_fields,
                                             const TraceEvent& event) {
    std::vector<std::string> parts;
    parts.reserve(pinned_fields.size());
    for (const auto& path : pinned_fields) {
        const Value* current = path.empty() ? nullptr : event_arg(event, path[0]);
        for (std::size_t i = 1; current && i < path.size(); ++i) {
            const auto* record = current->if_record();
            // A path stops at nothing when an intermediate value is not a record or lacks the
            // segment.
            const auto it = record ? record->find(path[i]) : Value::Record::const_iterator{};
            current = record && it != record->end() ? &it->second : nullptr;
        }
        // One part is pushed per pinned field, in pin order, so the parts line up with
        // pinned_fields.
        parts.push_back(current ? value_key_text(*current) : std::string(NONE_PART));
    }
    return parts;
}

std::string partition_key(std::span<const FieldPath> pinned_fields, const TraceEvent& event) {
    std::string key;
    bool first = true;
    for (const auto& part : partition_key_parts(pinned_fields, event)) {
        // The separator goes only between parts, so no pinned fields give an empty key and a
        // single field gives its part alone.
        if (!first) key += PART_SEPARATOR;
        key += part;
        first = false;
    }
    return key;
}

}  // namespace kestrum
