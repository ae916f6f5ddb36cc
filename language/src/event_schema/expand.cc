/*
 * Instantiates every event declaration for every action of a Cedar schema fragment, and also
 * flattens, orders, labels and prints the resulting field trees. expand_event_schema walks
 * namespaces, then actions, then declarations, and hands each pair to one shared Expander.
 * expand_field_list builds the fields a declaration writes. For a spread it calls
 * input_output_group, which resolves the action's context through resolve_alias_type and expands
 * the chosen attribute with expand_record_fields. The Expander's `total` counts fields over the
 * whole run, while each spread group keeps its own counter. Pins are appended to a per-event list
 * as fields are visited.
 */
#include "event_schema/expand.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace kestrum {

// Each factory sets only the member that `kind` selects, and operator== and the printers read no
// other member.
ExpandedField ExpandedField::of_type(std::string text) {
    ExpandedField f;
    f.kind = Kind::Type;
    f.type = std::move(text);
    return f;
}

ExpandedField ExpandedField::of_entity_types(std::vector<std::string> types) {
    ExpandedField f;
    f.kind = Kind::EntityTypes;
    f.entity_types = std::move(types);
    return f;
}

ExpandedField::~ExpandedField() {
    // Each nested group is handed to `pending` before its field goes, so no
    // destructor below recurses more than a level. Should the list fail to
    // grow, what is left goes the plain way.
    try {
        std::vector<ExpandedFieldMap> pending;
        // std::exchange leaves `group` empty, so the member destructor that runs after this body
        // has nothing nested to free.
        if (!group.empty()) pending.push_back(std::exchange(group, {}));
        while (!pending.empty()) {
            ExpandedFieldMap fields = std::move(pending.back());
            pending.pop_back();
            for (auto& [name, field] : fields) {
                // Inner maps are moved out before `fields` dies at the end of the pass, so each
                // field in it is destroyed with an empty group and does not recurse.
                if (!field.group.empty()) pending.push_back(std::exchange(field.group, {}));
            }
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): dropping, never failing
    }
}

ExpandedField ExpandedField::of_group(ExpandedFieldMap fields) {
    ExpandedField f;
    f.kind = Kind::Group;
    f.group = std::move(fields);
    return f;
}

bool ExpandedField::operator==(const ExpandedField& other) const {
    // Fields of different kinds never compare equal, even when their unused members happen to
    // match.
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Type: return type == other.type;
        case Kind::EntityTypes: return entity_types == other.entity_types;
        case Kind::Group: return group == other.group;
    }
    return false;
}

namespace {

using cedar::SchemaFragment;
using cedar::SchemaType;
using Kind = cedar::SchemaType::Kind;

// For example, "Ns::Sub" gives ["Ns", "Sub"], text without "::" gives one segment, and "a::" gives
// ["a", ""].
std::vector<std::string> split_segments(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find("::", start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + 2;
    }
}

// A type resolved through its aliases: a record (with the namespace its
// attribute types are read in) or a leaf.
struct Resolved {
    const SchemaType* record = nullptr;  // null for a leaf
    std::string ns;
    std::size_t aliases = 0;  // followed along the path so far, these included
};

// The Expander holds the fragment by reference, so the fragment must outlive it. One Expander
// serves the whole expansion, so `total` accumulates across actions.
struct Expander {
    const SchemaFragment& schema;
    // Fields made over the whole expansion: every action repeats the work,
    // so a modest schema could otherwise ask for billions of fields.
    std::size_t total = 0;

    std::expected<void, std::string> count_field() {
        // The count is raised before the check, so the field after EXPANSION_MAX_TOTAL_FIELDS is
        // the one refused.
        if (++total > EXPANSION_MAX_TOTAL_FIELDS)
            return std::unexpected(fmt::format(
                "event-schema expansion makes more than {} fields over all actions; the action schema is too "
                "large to expand",
                EXPANSION_MAX_TOTAL_FIELDS));
        return {};
    }

    // Follows CommonRef or EntityOrCommon names through common-type declarations until it reaches
    // a record, which it returns with the namespace it was declared in. Anything that is not an
    // alias gives an empty Resolved, which marks a leaf. `aliases` comes in from the caller, so
    // the cap holds along a whole path and not just one call.
    std::expected<Resolved, std::string> resolve_alias_type(const SchemaType& type, const std::string& ns,
                                                            std::size_t aliases) const {
        const SchemaType* current = &type;
        std::string current_ns = ns;
        // Iterative: each alias step only moves to another declaration.
        while (true) {
            // The check comes before each step, so a cycle such as A -> B -> A ends here instead
            // of looping forever.
            if (aliases > EXPANSION_MAX_ALIASES)
                return std::unexpected(fmt::format(
                    "event-schema field type aliases through more than {} common types; the action schema "
                    "likely has a cyclic type definition",
                    EXPANSION_MAX_ALIASES));
            if (current->kind == Kind::Record) return Resolved{current, current_ns, aliases};
            if (current->kind != Kind::CommonRef && current->kind != Kind::EntityOrCommon) return Resolved{};
            const std::string& name = current->name;
            // Names in Cedar's reserved `__cedar` namespace are taken as leaves without any
            // lookup.
            if (name == "__cedar" || name.starts_with("__cedar::")) return Resolved{};
            std::string target_ns;
            std::string base;
            // For "Ns::Sub::T" the cut is at the last "::": base "T", prefix "Ns::Sub". For "::T"
            // the prefix is empty, so target_ns stays empty and the unnamed namespace is searched.
            // For plain "T" the current namespace is used.
            const std::size_t cut = name.rfind("::");
            if (cut == std::string::npos) {
                target_ns = current_ns;
                base = name;
            } else {
                base = name.substr(cut + 2);
                std::string prefix = name.substr(0, cut);
                if (!prefix.empty()) {
                    auto parsed = cedar::Name::parse(prefix);
                    if (!parsed)
                        return std::unexpected(
                            fmt::format("bad namespace `{}` in type reference: {}", prefix, parsed.error().message));
                    target_ns = parsed->to_string();
                }
            }
            const cedar::NamespaceDecl* decl = schema.find_namespace(target_ns);
            // An unqualified name that its own namespace does not declare
            // denotes the unnamed namespace's declaration, as in Cedar.
            if (cut == std::string::npos && !target_ns.empty() &&
                (!decl || (!decl->common_types.contains(base) && !decl->entity_types.contains(base)))) {
                target_ns.clear();
                decl = schema.find_namespace(target_ns);
            }
            // A namespace the fragment does not declare makes the type a leaf, not an error.
            if (!decl) return Resolved{};
            if (auto it = decl->common_types.find(base); it != decl->common_types.end()) {
                current = &it->second.type;
                current_ns = target_ns;
                ++aliases;
                continue;
            }
            // An entity type is a leaf. A qualified name found nowhere is an error, while an
            // unqualified one found nowhere stays a leaf.
            if (decl->entity_types.contains(base)) return Resolved{};
            if (cut != std::string::npos)
                return std::unexpected(
                    fmt::format("type reference `{}` does not resolve to a declared common type", name));
            return Resolved{};
        }
    }

    // `aliases`: the common types followed on the way down, so that a type
    // that contains itself through aliases is told apart from deep nesting.
    std::expected<ExpandedField, std::string> expand_record_fields(const SchemaType& type, const std::string& ns,
                                                                  std::size_t depth, std::size_t aliases,
                                                                  std::size_t& counter) {
        // `depth` is 0 for the spread's attribute itself. Depth is checked before the counters are
        // raised, so an over-deep level is refused even while the field caps still have room.
        if (depth > EXPANSION_MAX_DEPTH)
            return std::unexpected(fmt::format(
                "event-schema field record nests deeper than {} levels, the most the policy schema's types "
                "may nest",
                EXPANSION_MAX_DEPTH));
        // `counter` is shared by reference across one spread group's whole recursion, so it bounds
        // the group's size, including the group nodes. If each record holds two attributes of the
        // next, levels 0 to 12 take 8191 calls and pass, while levels 0 to 13 take 16383 calls and
        // are refused.
        if (++counter > EXPANSION_MAX_FIELDS)
            return std::unexpected(fmt::format(
                "event-schema field record expands to more than {} fields; the action schema likely has a type "
                "whose nesting fans out exponentially",
                EXPANSION_MAX_FIELDS));
        if (auto counted = count_field(); !counted) return std::unexpected(std::move(counted.error()));
        auto resolved = resolve_alias_type(type, ns, aliases);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        // A leaf prints the type as written, not the alias target, so an alias to a non-record
        // type keeps its alias name.
        if (!resolved->record) return ExpandedField::of_type(cedar::print_schema_type(type));
        ExpandedFieldMap group;
        for (const auto& [name, attr] : resolved->record->attributes) {
            // Attributes are read in the namespace where their record was declared, and the alias
            // count so far travels down with them.
            auto field = expand_record_fields(attr.type, resolved->ns, depth + 1, resolved->aliases, counter);
            // The first failing attribute ends the whole group with its error.
            if (!field) return field;
            group.emplace(name, std::move(*field));
        }
        return ExpandedField::of_group(std::move(group));
    }

    // Builds the group for a spread: the named attribute of the action's context record, expanded.
    // Each of these gives an empty group rather than an error: a null appliesTo, a context that is
    // not a record, a missing attribute, or an attribute whose type is not a record.
    std::expected<ExpandedFieldMap, std::string> input_output_group(const cedar::AppliesTo* applies_to,
                                                                   const std::string& ns,
                                                                   std::string_view attribute) {
        if (!applies_to) return ExpandedFieldMap{};
        auto context = resolve_alias_type(applies_to->context, ns, 0);
        if (!context) return std::unexpected(std::move(context.error()));
        if (!context->record) return ExpandedFieldMap{};
        auto it = context->record->attributes.find(std::string(attribute));
        if (it == context->record->attributes.end()) return ExpandedFieldMap{};
        // Each spread group starts a fresh counter, so EXPANSION_MAX_FIELDS applies per group,
        // while `total` still covers everything.
        std::size_t counter = 0;
        auto field = expand_record_fields(it->second.type, context->ns, 0, 0, counter);
        if (!field) return std::unexpected(std::move(field.error()));
        if (!field->is_group()) return ExpandedFieldMap{};
        return std::move(field->group);
    }

    // Site holds only references. In expand_event_schema they point into the fragment, the schema
    // and a local of the enclosing loop, all alive for the whole call.
    struct Site {
        const std::string& action_id;
        const std::string& kind;
        const cedar::AppliesTo* applies_to;
        const std::string& ns;
    };

    // Returns a copy of the listed types. A null appliesTo gives an empty list, not an error.
    static std::vector<std::string> entity_types(const cedar::AppliesTo* applies_to, bool principal) {
        if (!applies_to) return {};
        return principal ? applies_to->principal_types : applies_to->resource_types;
    }

    // Builds one level of a declaration's fields. `prefix` holds the names of the enclosing
    // written records (empty at the top), and it serves both for pin paths and for the depth cap.
    // Pins are appended to `pins` as fields are visited.
    std::expected<ExpandedFieldMap, std::string> expand_field_list(const std::vector<FieldDecl>& fields,
                                                                  const std::vector<std::string>& prefix,
                                                                  const Site& site, std::vector<EventPin>& pins) {
        // `prefix` has one name per enclosing record, so a prefix of 257 names is refused.
        if (prefix.size() > EXPANSION_MAX_DECLARED_DEPTH)
            return std::unexpected(fmt::format("event-schema field records nest deeper than {} levels",
                                               EXPANSION_MAX_DECLARED_DEPTH));
        ExpandedFieldMap out;
        // Names that came from spreads are remembered so that a later named field of the same name
        // gets the spread-specific message.
        std::set<std::string> spread_groups;
        for (const FieldDecl& decl : fields) {
            if (const auto* spread = std::get_if<FieldDecl::Spread>(&decl.value)) {
                if (spread->selector == Selector::PrincipalType || spread->selector == Selector::ResourceType)
                    return std::unexpected(fmt::format(
                        "selector `{}` cannot be spread (it yields entity types, not a field record); use it as a "
                        "field type instead",
                        selector_name(spread->selector)));
                const bool inputs = spread->selector == Selector::Inputs;
                const std::string group_name = inputs ? "input" : "output";
                auto group = input_output_group(site.applies_to, site.ns, group_name);
                if (!group) return std::unexpected(std::move(group.error()));
                // A second spread of the same selector also ends here, because its group name is
                // already present.
                if (out.contains(group_name))
                    return std::unexpected(fmt::format(
                        "the `{0}` field group produced by `...{1}(A)` (on `{2}::{3}`) collides with another field "
                        "named `{0}`; a spread group and a named field may not share a name",
                        group_name, inputs ? "inputs" : "outputs", site.action_id, site.kind));
                out.emplace(group_name, ExpandedField::of_group(std::move(*group)));
                spread_groups.insert(group_name);
                continue;
            }
            const auto& named = std::get<NamedField>(decl.value);
            // Only named fields are counted here. Spread groups were counted inside
            // expand_record_fields.
            if (auto counted = count_field(); !counted) return std::unexpected(std::move(counted.error()));
            // For example, prefix ["req"] and name "ip" give the path ["req", "ip"].
            std::vector<std::string> path = prefix;
            path.push_back(named.name);
            ExpandedField value;
            if (const auto* record = std::get_if<FieldType::Record>(&named.ty.value)) {
                auto group = expand_field_list(record->fields, path, site, pins);
                if (!group) return group;
                value = ExpandedField::of_group(std::move(*group));
            } else if (const auto* concrete = std::get_if<FieldType::Concrete>(&named.ty.value)) {
                // Segments ["Ns", "T"] become "Ns::T".
                std::string text;
                for (std::size_t i = 0; i < concrete->segments.size(); ++i) {
                    if (i) text += "::";
                    text += concrete->segments[i];
                }
                value = ExpandedField::of_type(std::move(text));
            } else {
                const Selector selector = std::get<Selector>(named.ty.value);
                if (selector == Selector::Inputs || selector == Selector::Outputs)
                    return std::unexpected(fmt::format(
                        "selector `{}` cannot be used as a field type (it yields a field record, not a type); "
                        "spread it with `...` instead",
                        selector_name(selector)));
                value = ExpandedField::of_entity_types(
                    entity_types(site.applies_to, selector == Selector::PrincipalType));
            }
            // Pins inside a written record were pushed during the recursion above, so they come
            // before the record field's own pin.
            if (named.pin) pins.push_back(EventPin{path, named.pin->path, named.pin->target});
            // The duplicate check comes after the value is built, so an error inside a duplicate
            // field's type is reported first.
            if (out.contains(named.name)) {
                if (spread_groups.contains(named.name))
                    return std::unexpected(fmt::format(
                        "event-schema field `{0}` (injected on `{1}::{2}`) collides with the `{0}` field group "
                        "produced by a spread; a named field may not shadow a spread group",
                        named.name, site.action_id, site.kind));
                return std::unexpected(fmt::format(
                    "event-schema field `{}` is defined more than once on `{}::{}`; field names must be unique at "
                    "each level",
                    named.name, site.action_id, site.kind));
            }
            out.emplace(named.name, std::move(value));
        }
        return out;
    }
};

// The separator goes only between parts, so an empty list adds nothing.
void append_joined(std::string& out, const std::vector<std::string>& parts, std::string_view sep) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
}

}  // namespace

// The result holds one event per (action, declaration) pair: actions in the fragment's iteration
// order, then declarations in schema order.
std::expected<ExpandedEventSchema, std::string> expand_event_schema(const EventSchemaDef& schema,
                                                                    const cedar::SchemaFragment& fragment) {
    ExpandedEventSchema result;
    // Without `max_window`, the default from ExpandedEventSchema's initializer stays.
    if (schema.max_window) result.max_window = *schema.max_window;
    Expander expander{fragment};
    for (const auto& [ns, decl] : fragment.namespaces) {
        std::vector<std::string> action_path;
        // Namespace "Ns::Sub" gives ["Ns", "Sub", "Action"], and the unnamed namespace gives
        // ["Action"].
        if (!ns.empty()) action_path = split_segments(ns);
        action_path.emplace_back("Action");
        for (const auto& [action_id, action] : decl.actions) {
            // Null when the action has no appliesTo. The helpers treat null as no entity types and
            // empty groups.
            const cedar::AppliesTo* applies_to = action.applies_to ? &*action.applies_to : nullptr;
            for (const EventDecl& event : schema.events) {
                std::vector<EventPin> pins;
                const Expander::Site site{action_id, event.kind, applies_to, ns};
                auto fields = expander.expand_field_list(event.fields, {}, site, pins);
                // The first failing pair ends the whole expansion, and nothing built so far is
                // returned.
                if (!fields) return std::unexpected(std::move(fields.error()));
                result.events.push_back(ExpandedEvent{action_path, action_id, event.kind, std::move(pins),
                                                      std::move(*fields), event.decision});
            }
        }
    }
    return result;
}

std::expected<ExpandedEventSchema, std::string> expand_event_schema(const EventSchemaDef& schema,
                                                                    std::string_view policy_schema_text) {
    auto fragment = cedar::parse_schema_text(policy_schema_text);
    if (!fragment) return std::unexpected(fmt::format("parse action schema: {}", fragment.error().message));
    return expand_event_schema(schema, *fragment);
}

void flatten_field_paths(const ExpandedFieldMap& fields, std::string_view prefix, std::vector<std::string>& out) {
    for (const auto& [name, field] : fields) {
        // For example, prefix "" and name "a" give "a", and prefix "g" and name "b" give "g.b". A
        // group adds only its leaves, so an empty group adds nothing.
        std::string dotted = prefix.empty() ? name : fmt::format("{}.{}", prefix, name);
        if (field.is_group())
            flatten_field_paths(field.group, dotted, out);
        else
            out.push_back(std::move(dotted));
    }
}

void flatten_event_fields(const ExpandedFieldMap& fields, const std::vector<std::string>& prefix,
                          std::vector<FlatField>& out) {
    for (const auto& [name, field] : fields) {
        // Each level copies the prefix, so the caller's vector is never changed.
        std::vector<std::string> path = prefix;
        path.push_back(name);
        if (field.is_group())
            flatten_event_fields(field.group, path, out);
        else
            out.push_back(FlatField{std::move(path), field});
    }
}

bool compare_field_paths(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Joining first orders paths by their whole dotted text. ["a"] ("a") sorts before ["a", "b"]
    // ("a.b") as its prefix. ["a-b"] sorts before "a.b" because '-' is below '.'. ["a.b"] and
    // ["a", "b"] compare equal.
    std::string ja, jb;
    append_joined(ja, a, ".");
    append_joined(jb, b, ".");
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    return ja < jb;
}

bool flat_field_less(const FlatField& a, const FlatField& b) { return compare_field_paths(a.path, b.path); }

bool is_string_read_extension(std::string_view type_name) {
    return type_name == "ipaddr" || type_name == "datetime" || type_name == "duration";
}

std::string type_label(const cedar::ResolvedType& type, StringReadLabel string_read) {
    using RK = cedar::ResolvedType::Kind;
    // Sets nest as deep as the schema allows; walk them without recursion.
    std::size_t sets = 0;
    const cedar::ResolvedType* t = &type;
    // `sets` counts the Set layers peeled off. A Set with no element stops the walk and is labeled
    // "array".
    while (t->kind == RK::Set && t->element) {
        ++sets;
        t = t->element.get();
    }
    std::string inner;
    switch (t->kind) {
        case RK::Bool: inner = "boolean"; break;
        case RK::Long: inner = "int"; break;
        case RK::String: inner = "string"; break;
        case RK::Entity: {
            // For example, "Ns::User" gives "entity:User", and an empty name gives just "entity".
            const std::size_t cut = t->name.rfind("::");
            inner = t->name.empty() ? "entity"
                                    : "entity:" + (cut == std::string::npos ? t->name : t->name.substr(cut + 2));
            break;
        }
        case RK::Set: inner = "array"; break;  // no element type
        case RK::Record: inner = "object"; break;
        case RK::Extension:
            // With ByName, ipaddr, datetime and duration keep their names. Otherwise only decimal
            // keeps its name, and every other extension reads as "string".
            if (string_read == StringReadLabel::ByName && is_string_read_extension(t->name)) {
                inner = t->name;
            } else {
                inner = t->name == "decimal" ? "decimal" : "string";
            }
            break;
    }
    std::string out;
    // For example, Set<Set<Long>> gives sets = 2 and inner "int", hence "array<array<int>>".
    for (std::size_t i = 0; i < sets; ++i) out += "array<";
    out += inner;
    out.append(sets, '>');
    return out;
}

std::string print_expanded_field(const ExpandedField& field) {
    switch (field.kind) {
        case ExpandedField::Kind::Type: return field.type;
        // For example, entity types ["User", "Admin"] print as "[User Admin]", and a group with a:
        // String prints as "{a: String}".
        case ExpandedField::Kind::EntityTypes: {
            std::string out = "[";
            append_joined(out, field.entity_types, " ");
            return out + "]";
        }
        case ExpandedField::Kind::Group: {
            std::string out = "{";
            bool first = true;
            for (const auto& [name, sub] : field.group) {
                out += first ? "" : " ";
                first = false;
                out += name + ": " + print_expanded_field(sub);
            }
            return out + "}";
        }
    }
    return {};
}

std::string print_expanded_event(const ExpandedEvent& event) {
    std::string out = "(";
    out += event.decision ? "decision " : "";
    append_joined(out, event.action_path, "::");
    // For example, a decision event on Ns::Action "view" of kind Read prints as `(decision
    // Ns::Action::"view" Read {...}`, and a Context pin gives " (pin src = context.ip)".
    out += "::\"" + event.action_id + "\" " + event.kind + " ";
    // The top-level map is wrapped in a temporary group so it prints in the same braces as nested
    // groups.
    out += print_expanded_field(ExpandedField::of_group(event.fields));
    for (const EventPin& pin : event.pins) {
        out += " (pin ";
        append_joined(out, pin.field_path, ".");
        out += pin.target == PinTarget::Scope ? " = " : " = context.";
        append_joined(out, pin.target_path, ".");
        out += ")";
    }
    return out + ")";
}

}  // namespace kestrum
