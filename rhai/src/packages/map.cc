// The basic object-map package, including the conversion to JSON text.
#include "format.h"
#include "packages/util.h"
#include "rhai/packages.h"

namespace rhai {
namespace {

using namespace pkg;

// Provides the object-map functions. Queries and copies read the first argument through map(),
// while mutating functions go through map_mut() or target and are the rows flagged true in MAPS.
// The callback-driven map, filter, drain and retain send every entry through call_entry, which
// adapts to callbacks that take (key, value) or a key with the value bound as this. to_json turns
// a value into JSON-like text with append_json, recursing into maps and arrays.
const Map& map(Args a, std::size_t i = 0) { return arg(a, i).as_map(); }
Map& map_mut(Args a) { return target(a).map_mut(); }

Result len(CallContext&, Args a) { return Value(std::int64_t(map(a).size())); }
Result is_empty(CallContext&, Args a) { return Value(map(a).empty()); }
Result contains(CallContext&, Args a) { return Value(map(a).count(str_arg(a, 1)) > 0); }

// A missing key yields unit instead of an error.
Result get(CallContext&, Args a) {
    auto it = map(a).find(str_arg(a, 1));
    return it == map(a).end() ? Value() : it->second;
}

Result set(CallContext&, Args a) {
    std::string key = str_arg(a, 1);
    Value v = arg(a, 2);
    map_mut(a).insert_or_assign(std::move(key), std::move(v));
    return Value();
}

// A missing key returns unit and leaves the map untouched. Otherwise the stored value is moved
// out, erased and returned.
Result remove(CallContext&, Args a) {
    auto it = map(a).find(str_arg(a, 1));
    if (it == map(a).end()) return Value();
    std::string key = str_arg(a, 1);
    auto& m = map_mut(a);
    auto found = m.find(key);
    Value v = std::move(found->second);
    m.erase(found);
    return v;
}

Result clear(CallContext&, Args a) {
    map_mut(a).clear();
    return Value();
}

Result mixin(CallContext&, Args a) {
    Map other = map(a, 1);
    auto& m = map_mut(a);
    // Entries from the second map overwrite keys that already exist. That map was copied first, so
    // its values can be moved into the target.
    for (auto& [k, v] : other) m.insert_or_assign(k, std::move(v));
    return Value();
}

Result fill_with(CallContext&, Args a) {
    Map other = map(a, 1);
    auto& m = map_mut(a);
    // emplace leaves an existing key alone, so unlike mixin only absent keys are filled.
    for (auto& [k, v] : other) m.emplace(k, std::move(v));
    return Value();
}

Result keys(CallContext&, Args a) {
    Array out;
    for (const auto& [k, v] : map(a)) out.push_back(Value(k));
    return Value(std::move(out));
}

Result values(CallContext&, Args a) {
    Array out;
    for (const auto& [k, v] : map(a)) out.push_back(v);
    return Value(std::move(out));
}

// Callbacks on entries: (key, value), or `this` = value and (key).
Result call_entry(CallContext& ctx, const FnPtr& f, const std::string& key, Value& value) {
    // At arity 1 the key is passed and the value is bound as this by pointer, so the callback may
    // change it. Otherwise the key and a copy of the value are passed as two arguments.
    const int choices[] = {2, 1};
    if (ctx.accepted_arity(f, choices) == 1) {
        Value args[] = {Value(key)};
        return ctx.call_fn(f, args, &value);
    }
    Value args[] = {Value(key), value};
    return ctx.call_fn(f, args, nullptr);
}

Result map_fn(CallContext& ctx, Args a) {
    // items is a copy, so a callback that changes its this value does not alter the source map.
    Map items = map(a);
    FnPtr f = arg(a, 1).as_fn();
    Map out;
    Collected sizes(ctx);
    for (auto& [k, v] : items) {
        Result r = call_entry(ctx, f, k, v);
        if (!r) return r;
        // sizes.add receives each result together with its key, and its failure ends the whole
        // call.
        if (auto fits = sizes.add(*r, &k); !fits) return std::unexpected(std::move(fits.error()));
        out.emplace(k, r->read());
    }
    return Value(std::move(out));
}

Result filter(CallContext& ctx, Args a) {
    Map items = map(a);
    FnPtr f = arg(a, 1).as_fn();
    Map out;
    for (auto& [k, v] : items) {
        // The callback gets a copy, so any change it makes does not reach the value stored in out.
        Value copy = v;
        auto t = truth(call_entry(ctx, f, k, copy));
        if (!t) return std::unexpected(t.error());
        if (*t) out.emplace(k, v);
    }
    return Value(std::move(out));
}

template <bool Drain>
Result cut(CallContext& ctx, Args a) {
    FnPtr f = arg(a, 1).as_fn();
    // The map is moved out and the target left empty while callbacks run. If a callback fails, the
    // unchanged original is put back, so a failed drain or retain alters nothing.
    Map items = std::move(map_mut(a));
    target(a) = Value(Map());
    Map kept, removed;
    for (auto& [k, v] : items) {
        Value copy = v;
        // For drain, a true result sends the entry to removed. For retain, a true result keeps it.
        auto t = truth(call_entry(ctx, f, k, copy));
        if (!t) {
            target(a) = Value(std::move(items));
            return std::unexpected(t.error());
        }
        ((*t == Drain) ? removed : kept).emplace(k, v);
    }
    target(a) = Value(std::move(kept));
    return Value(std::move(removed));
}

void append_json(std::string& out, const Value& value);

void append_json_array(std::string& out, const Array& a) {
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        append_json(out, a[i]);
    }
    out += ']';
}

void append_json(std::string& out, const Value& value) {
    // A closure's captured variables are not followed: they may refer back
    // to the closure itself.
    if (value.is(Type::Shared)) {
        out += "null";
        return;
    }
    const Value& v = value;
    switch (v.type()) {
        case Type::Unit: out += "null"; break;
        case Type::Map: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.as_map()) {
                if (!first) out += ',';
                first = false;
                out += quoted_debug(k);
                out += ':';
                append_json(out, e);
            }
            out += '}';
            break;
        }
        case Type::Array: append_json_array(out, v.as_array()); break;
        case Type::FnPtr: {
            const FnPtr& f = v.as_fn();
            // A pointer with no curried arguments becomes its quoted name. Otherwise it becomes an
            // array of the name followed by the curried values.
            if (f.curry.empty()) {
                out += quoted_debug(f.name);
            } else {
                Array parts{Value(f.name)};
                parts.insert(parts.end(), f.curry.begin(), f.curry.end());
                append_json_array(out, parts);
            }
            break;
        }
        case Type::Char: {
            // Characters are written between single quotes, with any single quote inside escaped.
            out += '\'';
            append_escaped(out, char_text(v.as_char()), '\'');
            out += '\'';
            break;
        }
        // Every other type falls back to its debug text.
        default: out += v.to_debug();
    }
}

Result to_json(CallContext& ctx, Args a) {
    if (auto c = ctx.charge(format_cost(arg(a, 0))); !c) return std::unexpected(std::move(c.error()));
    std::string out;
    append_json(out, arg(a, 0));
    return Value(std::move(out));
}

const NativeRow MAPS[] = {
    {"len", {MAP}, len},
    {"is_empty", {MAP}, is_empty},
    {"contains", {MAP, STR}, contains},
    {"get", {MAP, STR}, get},
    {"set", {MAP, STR, ANY}, set, true},
    {"remove", {MAP, STR}, remove, true},
    {"clear", {MAP}, clear, true},
    {"mixin", {MAP, MAP}, mixin, true},
    {"fill_with", {MAP, MAP}, fill_with, true},
    {"keys", {MAP}, keys},
    {"values", {MAP}, values},
    {"map", {MAP, FN}, map_fn},
    {"filter", {MAP, FN}, filter},
    {"drain", {MAP, FN}, cut<true>, true},
    {"retain", {MAP, FN}, cut<false>, true},
    {"to_json", {MAP}, to_json},
};

}  // namespace

void register_basic_map_package(NativeRegistry& registry) { registry.add_package(MAPS); }

}  // namespace rhai
