// Building a `Schema` from fragments: combine, check the declarations,
// resolve every name, inline common types, and compute the entity-type and
// action hierarchies with their transitive closures.
//
// Common types are resolved once each and shared; a reference to a common
// type that is still being resolved is a cycle. Inlining is bounded twice: by
// depth (the nesting of the inlined type, counting each common-type hop) so
// that recursion here and in every later reader stays shallow, and by the
// number of nodes the inlined type would have if written out, so that a
// common type doubling at each level cannot make later walks exponential.
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/internal_error.h"
#include "cedar/schema.h"
#include "closure.h"
#include "schema_names.h"

namespace cedar {

// Kind and name are compared first. For Set and Record the pointed-to element or record is then
// compared by value, so separately built types with equal structure are equal, and a null pointer
// on either side makes them unequal.
bool ResolvedType::operator==(const ResolvedType& other) const {
    if (kind != other.kind || name != other.name) return false;
    if (kind == Kind::Set) return element && other.element && *element == *other.element;
    if (kind == Kind::Record) return record && other.record && *record == *other.record;
    return true;
}

namespace {

// Writes a type in schema-text form by recursing through Set elements and Record attributes. A
// record prints as `{ a: Long, b?: String }`, where `?` marks an optional attribute, and an empty
// record prints as `{}`.
void append_type(std::string& out, const ResolvedType& t) {
    using K = ResolvedType::Kind;
    switch (t.kind) {
        case K::Bool: out += "Bool"; return;
        case K::Long: out += "Long"; return;
        case K::String: out += "String"; return;
        case K::Entity:
        case K::Extension: out += t.name; return;
        case K::Set:
            out += "Set<";
            append_type(out, *t.element);
            out += '>';
            return;
        case K::Record: {
            out += '{';
            bool first = true;
            for (const auto& [name, attr] : t.record->attributes) {
                out += first ? " " : ", ";
                first = false;
                // Attribute names that are not plain identifiers, or that are reserved words, are
                // written quoted instead of bare.
                if (is_any_identifier(name) && !is_reserved_word(name)) out += name;
                else append_quoted(out, name);
                out += attr.required ? ": " : "?: ";
                append_type(out, attr.type);
            }
            out += first ? "}" : " }";
            return;
        }
    }
}

}  // namespace

std::string to_string(const ResolvedType& type) {
    std::string out;
    append_type(out, type);
    return out;
}

// Turns one combined fragment into a Schema. It keeps a reference to the fragment, so the fragment
// must outlive the builder, and build moves its maps into the Schema, so build is called once per
// builder.
class SchemaBuilder {
public:
    explicit SchemaBuilder(const SchemaFragment& fragment)
        : fragment_(fragment), names_(detail::DeclaredNames::of(fragment)) {}

    // The steps run in a fixed order. Names and shadowing are checked before anything parses them,
    // and common types are resolved before the entity types and actions that use them. Undeclared
    // entity types are reported only after both entity types and actions have added to
    // undeclared_, so one message lists all of them. The closures run last, over complete maps.
    std::expected<Schema, Error> build() {
        if (auto r = check_declarations(); !r) return std::unexpected(r.error());
        if (auto r = resolve_common_types(); !r) return std::unexpected(r.error());
        if (auto r = build_entity_types(); !r) return std::unexpected(r.error());
        if (auto r = build_actions(); !r) return std::unexpected(r.error());
        if (!undeclared_.empty()) {
            std::string list;
            for (const auto& n : undeclared_) list += (list.empty() ? "`" : ", `") + n + "`";
            return std::unexpected(Error{fmt::format("undeclared entity type(s): {}", list)});
        }
        if (auto r = entity_closure(); !r) return std::unexpected(r.error());
        if (auto r = action_closure(); !r) return std::unexpected(r.error());

        // Each part is held behind a shared_ptr to const, and with_optional_context_attribute
        // relies on that to replace only actions_ in a copy.
        Schema schema;
        schema.fragment_ = std::make_shared<const SchemaFragment>(fragment_);
        schema.entity_types_ = std::make_shared<const std::map<EntityType, SchemaEntityType>>(std::move(entities_));
        schema.actions_ = std::make_shared<const std::map<EntityUid, SchemaAction>>(std::move(actions_));
        std::map<std::string, ResolvedType> common;
        // Every entry holds a value by now, because resolve_common_types succeeded and resolved
        // each declared common type.
        for (auto& [name, built] : common_) common.emplace(name, built->type);
        schema.common_types_ = std::make_shared<const std::map<std::string, ResolvedType>>(std::move(common));
        std::set<EntityType> action_types;
        // Only namespaces that declare at least one action contribute an action entity type.
        for (const auto& [ns_name, ns] : fragment_.namespaces)
            if (!ns.actions.empty()) action_types.insert(entity_type_name(detail::action_type_of(ns_name)));
        schema.action_types_ = std::make_shared<const std::set<EntityType>>(std::move(action_types));
        return schema;
    }

private:
    struct Built {
        ResolvedType type;
        std::size_t height = 0;  // levels of nesting, counting common-type hops
        std::size_t nodes = 1;   // size if written out in full (saturating)
    };

    static std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

    // Names reaching here were checked by `check_declarations`.
    static EntityType entity_type_name(const std::string& qualified) {
        // A failure to parse here means check_names let a bad name through; unparsable_name treats
        // that as an internal error and does not return.
        auto n = Name::parse(qualified);
        if (!n) unparsable_name(qualified);
        return std::move(*n);
    }
    [[noreturn]] static void unparsable_name(const std::string& name);

    // Used only for error messages: the action type, `::`, then the id as cedar::quoted writes it.
    static std::string action_text(const std::string& type, const std::string& id) {
        return type + "::" + cedar::quoted(id);
    }

    // Runs check_names first, then refuses an entity type named Action in any namespace. For each
    // named namespace, when an unnamed namespace also exists, it refuses entity types, common
    // types and actions whose base name is already declared in the unnamed namespace.
    std::expected<void, Error> check_declarations() {
        if (auto r = check_names(); !r) return r;
        const NamespaceDecl* unnamed = fragment_.find_namespace("");
        for (const auto& [ns_name, ns] : fragment_.namespaces) {
            for (const auto& [name, _] : ns.entity_types)
                if (name == "Action")
                    return fail(fmt::format("entity type `{}` declared in `entityTypes` list",
                                            detail::qualify(ns_name, name)));
            // Shadowing is only checked between a named namespace and the unnamed one, so the
            // unnamed namespace itself, and fragments without one, skip the checks below.
            if (ns_name.empty() || !unnamed) continue;
            auto shadows = [&](const std::string& name) -> std::expected<void, Error> {
                // Either kind in the unnamed namespace blocks the name, so an entity type
                // `NS::User` is refused when the unnamed namespace has a common type `User`.
                if (unnamed->entity_types.contains(name) || unnamed->common_types.contains(name))
                    return fail(fmt::format("definition of `{}` illegally shadows the existing definition of `{}`",
                                            detail::qualify(ns_name, name), name));
                return {};
            };
            for (const auto& [name, _] : ns.entity_types)
                if (auto r = shadows(name); !r) return r;
            for (const auto& [name, _] : ns.common_types)
                if (auto r = shadows(name); !r) return r;
            for (const auto& [id, _] : ns.actions)
                if (unnamed->actions.contains(id))
                    return fail(fmt::format("definition of `{}` illegally shadows the existing definition of `{}`",
                                            action_text(detail::action_type_of(ns_name), id),
                                            action_text("Action", id)));
        }
        return {};
    }

    // A fragment built or edited in memory has not met the reader's checks;
    // the names every later step parses are checked here.
    std::expected<void, Error> check_names() const {
        auto bad = [](std::string_view what, const std::string& name) {
            return fail(fmt::format("`{}` is not a valid {}", name, what));
        };
        for (const auto& [ns_name, ns] : fragment_.namespaces) {
            // The unnamed namespace is the empty string and is not parsed. Other namespace names
            // must parse as a Name, while common and entity type names must each parse as a single
            // Id.
            if (!ns_name.empty() && !Name::parse(ns_name)) return bad("namespace name", ns_name);
            for (const auto& [name, c] : ns.common_types) {
                if (!Id::parse(name)) return bad("common type name", name);
                if (auto r = check_type_names(c.type, 0); !r) return r;
            }
            for (const auto& [name, e] : ns.entity_types) {
                if (!Id::parse(name)) return bad("entity type name", name);
                for (const auto& p : e.member_of_types)
                    if (!detail::valid_type_name(p, false)) return bad("entity type name", p);
                if (e.shape)
                    if (auto r = check_type_names(*e.shape, 0); !r) return r;
                if (e.tags)
                    if (auto r = check_type_names(*e.tags, 0); !r) return r;
            }
            for (const auto& [_, a] : ns.actions) {
                if (a.member_of)
                    for (const auto& ref : *a.member_of)
                        if (ref.type && !detail::valid_type_name(*ref.type, false)) return bad("action type", *ref.type);
                if (!a.applies_to) continue;
                for (const auto* list : {&a.applies_to->principal_types, &a.applies_to->resource_types})
                    for (const auto& t : *list)
                        if (!detail::valid_type_name(t, false)) return bad("entity type name", t);
                if (auto r = check_type_names(a.applies_to->context, 0); !r) return r;
            }
        }
        return {};
    }

    // Walks the written type tree only to check names. Depth counts Set and Record nesting, and
    // the walk stops at SCHEMA_MAX_NESTING, so a deeply nested fragment is refused before
    // resolution recurses into it. References are not followed here.
    static std::expected<void, Error> check_type_names(const SchemaType& t, std::size_t depth) {
        using K = SchemaType::Kind;
        if (depth >= SCHEMA_MAX_NESTING)
            return fail(fmt::format("types nest deeper than {} levels", SCHEMA_MAX_NESTING));
        switch (t.kind) {
            case K::Entity:
            case K::EntityOrCommon:
            case K::CommonRef:
                if (!detail::valid_type_name(t.name, t.kind != K::Entity))
                    return fail(fmt::format("`{}` is not a valid type name", t.name));
                return {};
            case K::Set: return check_type_names(t.element(), depth + 1);
            case K::Record:
                for (const auto& [_, attr] : t.attributes)
                    if (auto r = check_type_names(attr.type, depth + 1); !r) return r;
                return {};
            // Primitive and extension kinds have no name checked here; resolve reports unknown
            // extension names.
            default: return {};
        }
    }

    // ---- types ------------------------------------------------------------------

    std::expected<void, Error> check_size(const Built& b, std::size_t depth) const {
        // depth is where the type is used and height is how far it reaches below, so a type of
        // height 3 used at depth 5 counts as 8 levels. Callers cap nodes at one past the limit, so
        // exceeding it is seen without overflow.
        if (depth + b.height > SCHEMA_MAX_DEPTH)
            return fail(fmt::format("schema types nest deeper than {} levels", SCHEMA_MAX_DEPTH));
        if (b.nodes > SCHEMA_MAX_TYPE_NODES)
            return fail(fmt::format(
                "schema type expands to more than {} nodes; a common type likely fans out exponentially",
                SCHEMA_MAX_TYPE_NODES));
        return {};
    }

    // Resolves each common type at most once. A later reference reuses the stored Built, adds one
    // to height for the hop and rechecks size at the new depth, because a type first met shallowly
    // may later be used deep inside another type.
    std::expected<Built, Error> common(const std::string& qualified, std::size_t depth) {
        if (auto it = common_.find(qualified); it != common_.end()) {
            // An entry that is still nullopt belongs to a type whose resolution is under way
            // further up the stack. Reaching it again means the references loop, e.g. A = Set<B>
            // and B = A.
            if (!it->second) return fail(fmt::format("cycle in common type references containing `{}`", qualified));
            Built b = *it->second;
            b.height += 1;
            if (auto r = check_size(b, depth); !r) return std::unexpected(r.error());
            return b;
        }
        // Splits at the last `::`, so `A::B::T` looks up T in namespace A::B, and an unqualified
        // name looks in the unnamed namespace. The name always comes from a declared common type,
        // so neither lookup checks for absence.
        const std::size_t sep = qualified.rfind("::");
        const std::string ns = sep == std::string::npos ? std::string() : qualified.substr(0, sep);
        const std::string base = sep == std::string::npos ? qualified : qualified.substr(sep + 2);
        const CommonTypeDecl& decl = fragment_.find_namespace(ns)->common_types.at(base);
        // The placeholder is inserted before recursing, so a self-reference hits the cycle check
        // above. On failure it stays nullopt and the error ends the build.
        common_.emplace(qualified, std::nullopt);
        // The body is resolved one level below the reference. The stored Built keeps the body's
        // own height, and the hop is added only to the returned copy, because each reuse adds its
        // own hop.
        auto b = resolve(decl.type, ns, depth + 1);
        if (!b) return b;
        common_[qualified] = *b;
        b->height += 1;
        return b;
    }

    // Turns a written type into a ResolvedType within namespace ns, with depth counted from the
    // outermost use. Primitives and entities are leaves with height 0 and one node. Set and Record
    // add a level, and references go through common or recurse on a builtin at the same depth.
    std::expected<Built, Error> resolve(const SchemaType& t, const std::string& ns, std::size_t depth) {
        using K = SchemaType::Kind;
        using RK = ResolvedType::Kind;
        // Bounds the recursion itself; check_size then applies the same limit with the height
        // below included.
        if (depth > SCHEMA_MAX_DEPTH)
            return fail(fmt::format("schema types nest deeper than {} levels", SCHEMA_MAX_DEPTH));
        switch (t.kind) {
            case K::String: return Built{ResolvedType::primitive(RK::String)};
            case K::Long: return Built{ResolvedType::primitive(RK::Long)};
            case K::Boolean: return Built{ResolvedType::primitive(RK::Bool)};
            case K::Extension: {
                const auto& ext = extension_type_names();
                if (std::find(ext.begin(), ext.end(), t.name) == ext.end())
                    return fail(fmt::format("unknown extension type `{}`", t.name));
                return Built{ResolvedType::extension(t.name)};
            }
            // An undeclared entity name does not fail here; entity_name records it, so all of them
            // are reported together once actions are built.
            case K::Entity: return Built{ResolvedType::entity(entity_name(t.name, ns))};
            case K::EntityOrCommon:
            case K::CommonRef: {
                // A CommonRef may name only a common type. An EntityOrCommon may resolve to a
                // common type, an entity type or a builtin, which is resolved in its place.
                auto r = t.kind == K::CommonRef ? detail::resolve_common(names_, ns, t.name)
                                                : detail::resolve_entity_or_common(names_, ns, t.name);
                if (!r) return fail(fmt::format("failed to resolve type: {}", t.name));
                switch (r->kind) {
                    case detail::ResolvedName::Kind::Common: return common(r->name, depth);
                    case detail::ResolvedName::Kind::Entity: return Built{ResolvedType::entity(r->name)};
                    case detail::ResolvedName::Kind::Builtin: return resolve(r->builtin, ns, depth);
                }
                return fail("unreachable");
            }
            case K::Set: {
                auto e = resolve(t.element(), ns, depth + 1);
                if (!e) return e;
                Built b;
                b.type.kind = RK::Set;
                b.type.element = std::make_shared<const ResolvedType>(std::move(e->type));
                b.height = e->height + 1;
                // Node counts saturate at one past SCHEMA_MAX_TYPE_NODES, so a count past the
                // limit stays past it and the size_t additions cannot overflow.
                b.nodes = std::min(e->nodes + 1, SCHEMA_MAX_TYPE_NODES + 1);
                if (auto r = check_size(b, depth); !r) return std::unexpected(r.error());
                return b;
            }
            case K::Record: {
                auto record = std::make_shared<RecordType>();
                record->additional_attributes = t.additional_attributes;
                Built b;
                // Height is the tallest attribute plus one, and nodes is the record's own one plus
                // the attributes' counts, e.g. attributes of 3 and 5 nodes give 9. Checking after
                // each attribute stops an oversized record before its later attributes are
                // resolved. An empty record keeps height 0 and one node.
                for (const auto& [name, attr] : t.attributes) {
                    auto a = resolve(attr.type, ns, depth + 1);
                    if (!a) return a;
                    b.height = std::max(b.height, a->height + 1);
                    b.nodes = std::min(b.nodes + a->nodes, SCHEMA_MAX_TYPE_NODES + 1);
                    if (auto r = check_size(b, depth); !r) return std::unexpected(r.error());
                    record->attributes.emplace(name, ResolvedAttribute{std::move(a->type), attr.required});
                }
                b.type.kind = RK::Record;
                b.type.record = std::move(record);
                return b;
            }
        }
        return fail("unreachable");
    }

    // An entity type in a position that takes only entity types; an
    // undeclared one is collected and reported once all are known.
    std::string entity_name(const std::string& written, const std::string& ns) {
        // A name that resolves to a declared entity type is returned as resolved. Otherwise an
        // unqualified name is qualified with the current namespace, so undeclared `User` written
        // in `App` is reported as `App::User`, while a qualified name is kept as written.
        if (auto r = detail::resolve_entity(names_, ns, written)) return *r;
        const std::string guess = written.find("::") == std::string::npos ? detail::qualify(ns, written) : written;
        undeclared_.insert(guess);
        return guess;
    }

    // Resolves every declared common type from depth 0, referenced or not, so errors in unused
    // common types are reported too and common_ is complete for build.
    std::expected<void, Error> resolve_common_types() {
        for (const auto& [ns_name, ns] : fragment_.namespaces)
            for (const auto& [name, _] : ns.common_types)
                if (auto r = common(detail::qualify(ns_name, name), 0); !r) return std::unexpected(r.error());
        return {};
    }

    // Resolves a shape or context from depth 0 and accepts only a record result, including a
    // common type that names a record; what names the position in the error message.
    std::expected<std::shared_ptr<const RecordType>, Error> record_of(const SchemaType& t, const std::string& ns,
                                                                      const std::string& what) {
        auto b = resolve(t, ns, 0);
        if (!b) return std::unexpected(b.error());
        if (b->type.kind != ResolvedType::Kind::Record) return fail(fmt::format("{} must be a record type", what));
        return b->type.record;
    }

    std::expected<void, Error> build_entity_types() {
        for (const auto& [ns_name, ns] : fragment_.namespaces) {
            for (const auto& [name, decl] : ns.entity_types) {
                const std::string qualified = detail::qualify(ns_name, name);
                SchemaEntityType e;
                e.name = entity_type_name(qualified);
                e.annotations = decl.annotations;
                e.enum_ids = decl.enum_ids;
                std::set<std::string> seen;
                // Parents are resolved in the entity's namespace and kept in written order without
                // repeats. An undeclared parent is left out of parents, because it has been added
                // to undeclared_ and build reports it.
                for (const auto& p : decl.member_of_types) {
                    const std::string parent = entity_name(p, ns_name);
                    if (seen.insert(parent).second && !undeclared_.contains(parent))
                        e.parents.push_back(entity_type_name(parent));
                }
                if (decl.shape) {
                    auto r = record_of(*decl.shape, ns_name, fmt::format("the shape of entity type `{}`", qualified));
                    if (!r) return std::unexpected(r.error());
                    e.attributes = std::move(*r);
                } else {
                    e.attributes = std::make_shared<const RecordType>();
                }
                // Tags may be of any type, so unlike the shape they do not go through record_of.
                if (decl.tags) {
                    auto t = resolve(*decl.tags, ns_name, 0);
                    if (!t) return std::unexpected(t.error());
                    e.tags = std::move(t->type);
                }
                entities_.emplace(e.name, std::move(e));
            }
        }
        return {};
    }

    // Each action's uid uses the action entity type that action_type_of gives for its namespace.
    // Unresolved parent references from all namespaces are collected and reported together at the
    // end instead of failing at the first one.
    std::expected<void, Error> build_actions() {
        std::set<std::string> undeclared_actions;
        for (const auto& [ns_name, ns] : fragment_.namespaces) {
            const std::string type = detail::action_type_of(ns_name);
            for (const auto& [id, decl] : ns.actions) {
                SchemaAction a;
                a.uid = EntityUid{entity_type_name(type), id, {}};
                a.annotations = decl.annotations;
                if (decl.member_of) {
                    std::set<EntityUid> named;  // a parent named twice is kept once
                    for (const auto& ref : *decl.member_of) {
                        auto r = detail::resolve_action_ref(names_, ns_name, ref);
                        if (!r) {
                            undeclared_actions.insert(
                                action_text(ref.type.value_or(detail::action_type_of(ns_name)), ref.id));
                            continue;
                        }
                        EntityUid parent{entity_type_name(r->first), r->second, {}};
                        if (named.insert(parent).second) a.parents.push_back(std::move(parent));
                    }
                }
                if (decl.applies_to) {
                    // Marks that appliesTo was declared, so an action whose lists are both empty
                    // can still be told apart from one with no appliesTo.
                    a.has_applies_to = true;
                    // Each principal or resource type is resolved like any entity position, so
                    // undeclared ones join undeclared_. Written names that resolve to the same
                    // type are kept once.
                    auto add = [&](std::vector<EntityType>& list, const std::string& written) {
                        EntityType t = entity_type_name(entity_name(written, ns_name));
                        if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(std::move(t));
                    };
                    for (const auto& p : decl.applies_to->principal_types) add(a.principal_types, p);
                    for (const auto& r : decl.applies_to->resource_types) add(a.resource_types, r);
                    // `context: Name` in schema text may name any type; the
                    // reference is read as either kind so a non-record is
                    // reported as such.
                    SchemaType context = decl.applies_to->context;
                    if (context.kind == SchemaType::Kind::CommonRef) context.kind = SchemaType::Kind::EntityOrCommon;
                    auto ctx = record_of(context, ns_name,
                                         fmt::format("the context of action `{}`", action_text(type, id)));
                    if (!ctx) return std::unexpected(ctx.error());
                    a.context = std::move(*ctx);
                } else {
                    // An action without appliesTo gets an empty context record.
                    a.context = std::make_shared<const RecordType>();
                }
                actions_.emplace(a.uid, std::move(a));
            }
        }
        if (!undeclared_actions.empty()) {
            std::string list;
            for (const auto& n : undeclared_actions) list += (list.empty() ? "`" : ", `") + n + "`";
            return fail(fmt::format("undeclared action(s): {}", list));
        }
        return {};
    }

    // The closures are stored whole, so a long chain costs its length squared;
    // past SCHEMA_MAX_ANCESTOR_LINKS links building stops with a message.
    static std::unexpected<Error> too_many_links(std::string_view what) {
        return fail(fmt::format("the {} hierarchy has more than {} ancestor links", what, SCHEMA_MAX_ANCESTOR_LINKS));
    }
    // links counts ancestor links across the whole hierarchy, not per type, so the limit bounds
    // the total size of the stored closures.
    static std::expected<void, Error> count_link(std::size_t& links, std::string_view what) {
        if (++links > SCHEMA_MAX_ANCESTOR_LINKS) return too_many_links(what);
        return {};
    }

    // Breadth-first closure: cycles among entity types are allowed.
    std::expected<void, Error> entity_closure() {
        std::size_t links = 0;
        for (auto& [name, e] : entities_) {
            std::deque<EntityType> work(e.parents.begin(), e.parents.end());
            while (!work.empty()) {
                EntityType p = std::move(work.front());
                work.pop_front();
                if (!e.ancestors.insert(p).second) continue;
                if (auto r = count_link(links, "entity type"); !r) return r;
                if (auto it = entities_.find(p); it != entities_.end())
                    for (const auto& gp : it->second.parents) work.push_back(gp);
            }
        }
        // Descendants come from inverting the finished ancestor sets, so B among A's ancestors
        // puts A among B's descendants.
        for (auto& [name, e] : entities_)
            for (const auto& a : e.ancestors)
                if (auto it = entities_.find(a); it != entities_.end()) it->second.descendants.insert(name);
        return {};
    }

    // The actions are numbered in uid order and closed parents first, each
    // action's ancestors made from its parents' ones, so that a chain costs
    // its links. A cycle is reported by the walk below, as it meets it.
    std::expected<void, Error> action_closure() {
        using Number = ActionSet::Number;
        // uids is shared by every ActionSet built below. Because actions_ is a map, uids comes out
        // sorted, which number_of's binary search needs.
        auto uids = std::make_shared<std::vector<EntityUid>>();
        std::vector<SchemaAction*> order;
        uids->reserve(actions_.size());
        order.reserve(actions_.size());
        for (auto& [uid, a] : actions_) {
            uids->push_back(uid);
            order.push_back(&a);
        }
        // Maps a uid to its index in uids. A parent missing from actions_ is treated as an
        // internal error, since build_actions has already refused unresolved parents.
        const auto number_of = [&](const EntityUid& uid) {
            auto it = std::lower_bound(uids->begin(), uids->end(), uid);
            if (it == uids->end() || !(*it == uid))
                base::internal_error(fmt::format("action `{}` passed the declaration checks but is not declared",
                                                 uid.to_string()));
            return static_cast<Number>(it - uids->begin());
        };
        std::vector<std::vector<std::size_t>> parents(order.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            for (const auto& p : order[i]->parents) parents[i].push_back(number_of(p));

        std::vector<std::vector<Number>> ancestors(order.size());
        std::size_t links = 0;
        bool cycle = false, too_many = false;
        // Once a cyclic component is seen, or links pass the limit, later callbacks do nothing.
        // Only the first member of a component is used; a cyclic component sets cycle before any
        // of its members are used.
        detail::parents_first_components(parents, [&](std::span<const std::size_t> members, bool cyclic) {
            if (cyclic) cycle = true;
            if (cycle || too_many) return;
            const std::size_t v = members.front();
            std::vector<detail::ClosureParent> up;
            // Each parent is passed with its number and its finished ancestor list, and
            // ancestors_from_parents forms this action's list from them.
            for (std::size_t p : parents[v]) up.push_back({static_cast<Number>(p), &ancestors[p]});
            ancestors[v] = detail::ancestors_from_parents(std::move(up));
            // Unlike count_link, links are added per action after its list is built, so the limit
            // is checked once per action.
            links += ancestors[v].size();
            too_many = links > SCHEMA_MAX_ANCESTOR_LINKS;
        });
        // The cycle is reported through walked_action_closure, so the message names the action
        // that a uid-order walk meets first.
        if (cycle) return walked_action_closure();
        if (too_many) return too_many_links("action");

        // Descendant lists are filled with i rising, so each list comes out in ascending number
        // order.
        std::vector<std::vector<Number>> descendants(order.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            for (Number a : ancestors[i]) descendants[a].push_back(static_cast<Number>(i));
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i]->ancestors = ActionSet(uids, std::move(ancestors[i]));
            order[i]->descendants = ActionSet(uids, std::move(descendants[i]));
        }
        return {};
    }

    // The plain reading: a walk from each action in uid order, which fails at
    // the first action that meets itself, or once the links counted so far
    // pass the limit. Taken only for a hierarchy that has a cycle, so that it
    // is reported as this walk meets it.
    std::expected<void, Error> walked_action_closure() const {
        std::size_t links = 0;
        for (const auto& [uid, a] : actions_) {
            std::set<EntityUid> seen;
            std::deque<EntityUid> work(a.parents.begin(), a.parents.end());
            while (!work.empty()) {
                EntityUid p = std::move(work.front());
                work.pop_front();
                if (p == uid)
                    return fail(fmt::format("cycle in action hierarchy containing `{}`", uid.to_string()));
                if (!seen.insert(p).second) continue;
                if (auto r = count_link(links, "action"); !r) return r;
                if (auto it = actions_.find(p); it != actions_.end())
                    for (const auto& gp : it->second.parents) work.push_back(gp);
            }
        }
        base::internal_error("an action hierarchy with a cycle was walked without meeting it");
    }

    const SchemaFragment& fragment_;
    detail::DeclaredNames names_;
    std::map<std::string, std::optional<Built>> common_;  // nullopt while being resolved
    std::map<EntityType, SchemaEntityType> entities_;
    std::map<EntityUid, SchemaAction> actions_;
    // Undeclared entity type names from every entity position, kept sorted for the one error
    // message build reports.
    std::set<std::string> undeclared_;
};

void SchemaBuilder::unparsable_name(const std::string& name) {
    base::internal_error(fmt::format("schema name `{}` passed the name checks but does not parse", name));
}

std::expected<Schema, Error> Schema::from_fragment(const SchemaFragment& fragment) {
    return SchemaBuilder(fragment).build();
}

// Fragments are merged by combine_fragments first, so its errors come before any declaration
// check.
std::expected<Schema, Error> Schema::from_fragments(const std::vector<SchemaFragment>& fragments) {
    auto combined = combine_fragments(fragments);
    if (!combined) return std::unexpected(combined.error());
    return SchemaBuilder(*combined).build();
}

std::expected<Schema, Error> Schema::from_text(std::string_view text) {
    auto fragment = parse_schema_text(text);
    // Only the parse error's message is carried into the returned Error.
    if (!fragment) return std::unexpected(Error{fragment.error().message});
    return from_fragment(*fragment);
}

const SchemaEntityType* Schema::entity_type(const EntityType& name) const {
    auto it = entity_types_->find(name);
    return it == entity_types_->end() ? nullptr : &it->second;
}

// A string that does not parse as a Name is handled like an unknown type and gives null.
const SchemaEntityType* Schema::entity_type(std::string_view qualified_name) const {
    auto name = Name::parse(qualified_name);
    return name ? entity_type(*name) : nullptr;
}

// Returns a Schema in which the named context attribute is optional for every action that required
// it. Other actions and all other parts are kept from this schema, and if no action requires the
// attribute, this schema is returned unchanged.
Schema Schema::with_optional_context_attribute(std::string_view name) const {
    const auto required = [&](const SchemaAction& action) {
        const ResolvedAttribute* attribute = action.context->find(name);
        return attribute != nullptr && attribute->required;
    };
    if (std::none_of(actions_->begin(), actions_->end(), [&](const auto& entry) { return required(entry.second); })) {
        return *this;
    }
    // Actions often share one context: each is copied once.
    std::map<const RecordType*, std::shared_ptr<const RecordType>> relaxed;
    auto actions = std::make_shared<std::map<EntityUid, SchemaAction>>(*actions_);
    for (auto& [uid, action] : *actions) {
        if (!required(action)) continue;
        // Keyed by the original context's address, so actions that point at the same RecordType
        // end up sharing one relaxed copy.
        auto [known, added] = relaxed.try_emplace(action.context.get());
        if (added) {
            auto context = std::make_shared<RecordType>(*action.context);
            // find cannot miss here, because required returned true only when the context has the
            // attribute.
            context->attributes.find(name)->second.required = false;
            known->second = std::move(context);
        }
        action.context = known->second;
    }
    Schema schema = *this;
    schema.actions_ = std::move(actions);
    return schema;
}

// Binary search over numbers_ that compares through uids_, so numbers_ must be sorted by uid; with
// uids sorted, ascending numbers satisfy that.
bool ActionSet::contains(const EntityUid& uid) const {
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(), uid,
                               [&](Number n, const EntityUid& u) { return (*uids_)[n] < u; });
    return it != numbers_.end() && (*uids_)[*it] == uid;
}

bool ActionSet::operator==(const ActionSet& o) const { return std::ranges::equal(*this, o); }

const SchemaAction* Schema::action(const EntityUid& uid) const {
    auto it = actions_->find(uid);
    return it == actions_->end() ? nullptr : &it->second;
}

bool Schema::is_action_entity_type(const EntityType& name) const { return action_types_->contains(name); }

bool Schema::is_known_entity_type(const EntityType& name) const {
    return entity_types_->contains(name) || is_action_entity_type(name);
}

std::set<EntityType> Schema::principals() const {
    std::set<EntityType> out;
    for (const auto& [_, a] : *actions_) out.insert(a.principal_types.begin(), a.principal_types.end());
    return out;
}

std::set<EntityType> Schema::resources() const {
    std::set<EntityType> out;
    for (const auto& [_, a] : *actions_) out.insert(a.resource_types.begin(), a.resource_types.end());
    return out;
}

// Every action named as a parent counts as a group, whether or not it has parents of its own.
std::set<EntityUid> Schema::action_groups() const {
    std::set<EntityUid> out;
    for (const auto& [_, a] : *actions_) out.insert(a.parents.begin(), a.parents.end());
    return out;
}

// Returns, in uid order, the actions whose appliesTo lists both types; an action without appliesTo
// has empty lists and never matches.
std::vector<EntityUid> Schema::actions_for(const EntityType& principal, const EntityType& resource) const {
    std::vector<EntityUid> out;
    for (const auto& [uid, a] : *actions_) {
        const bool p = std::find(a.principal_types.begin(), a.principal_types.end(), principal) != a.principal_types.end();
        const bool r = std::find(a.resource_types.begin(), a.resource_types.end(), resource) != a.resource_types.end();
        if (p && r) out.push_back(uid);
    }
    return out;
}

// Adds one environment per principal type and resource type pair of each action, so an action with
// 2 principal types and 3 resource types adds 6.
std::vector<RequestEnvironment> Schema::request_environments() const {
    std::vector<RequestEnvironment> out;
    for (const auto& [uid, a] : *actions_)
        for (const auto& p : a.principal_types)
            for (const auto& r : a.resource_types) out.push_back(RequestEnvironment{p, uid, r});
    return out;
}

}  // namespace cedar
