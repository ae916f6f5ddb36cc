#include "validate/binder_joins.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "validate/condition_walk.h"

namespace kestrum {

namespace {

constexpr std::string_view MSG_BINDER_JOIN =
    "`{}` is bound to `{}` of type `{}` and to `{}` of type `{}`, whose values are never equal, so the two never "
    "hold together";
// The same where one use is an `!=`: it never sees equal values, so it holds.
constexpr std::string_view MSG_BINDER_UNEQUAL =
    "`{}` is bound to `{}` of type `{}` and compared by `!=` with `{}` of type `{}`, whose values are never "
    "equal, so the comparison always holds";

// A place a binder's value meets: a predicate's field, or the other operand
// of an `==` / `!=`.
struct Use {
    std::string place;
    std::string label;
    std::string declared;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool unequal = false;  // the other operand of an `!=`
};

struct StringBinder {
    std::string name;
    std::vector<Use> uses;  // the first use of each declared label
    bool reported = false;
};

// Binders in scope by name, innermost last; -1 for a binder of another type,
// which hides an outer `String` binder of the same name.
using Scope = std::map<std::string, std::vector<std::ptrdiff_t>, std::less<>>;

class JoinWalk {
public:
    explicit JoinWalk(TypingContext& context) : context_(context) {}

    void run(const TemporalCondition& root) {
        struct Frame {
            const TemporalCondition* node;
            std::vector<const TypedBinder*> binders;  // scoping this node and below
            bool leaving = false;
        };
        std::vector<Frame> stack;
        stack.push_back(Frame{&root, {}, false});
        while (!stack.empty()) {
            Frame frame = std::move(stack.back());
            stack.pop_back();
            if (frame.leaving) {
                for (auto it = frame.binders.rbegin(); it != frame.binders.rend(); ++it) unbind(**it);
                continue;
            }
            for (const TypedBinder* binder : frame.binders) bind(*binder);
            const TemporalCondition& node = *frame.node;
            if (!frame.binders.empty()) stack.push_back(Frame{frame.node, std::move(frame.binders), true});
            collect_uses(node);

            std::vector<Frame> children;
            if (const auto* exists = std::get_if<TemporalCondition::Exists>(&node.kind)) {
                if (exists->body) children.push_back(Frame{exists->body.get(), {&exists->binder}, false});
            } else if (const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind)) {
                for (const Term* operand : {&compare->left, &compare->right}) {
                    const TemporalCondition* body = aggregate_body(*operand);
                    if (body == nullptr) continue;
                    Frame child{body, {}, false};
                    if (const auto* binders = aggregate_binders(*operand)) {
                        for (const auto& binder : *binders) child.binders.push_back(&binder);
                    }
                    children.push_back(std::move(child));
                }
            } else {
                for (const TemporalCondition* child : walk_children(node)) children.push_back(Frame{child, {}, false});
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
        }
    }

private:
    void bind(const TypedBinder& binder) {
        if (binder.slot.kind != BinderSlot::Kind::Name) return;
        std::ptrdiff_t index = -1;
        if (is_string_binder(binder)) {
            index = static_cast<std::ptrdiff_t>(binders_.size());
            binders_.push_back(StringBinder{binder.slot.text, {}, false});
        }
        scope_[binder.slot.text].push_back(index);
    }

    void unbind(const TypedBinder& binder) {
        if (binder.slot.kind != BinderSlot::Kind::Name) return;
        const auto it = scope_.find(binder.slot.text);
        if (it == scope_.end() || it->second.empty()) return;
        it->second.pop_back();
    }

    StringBinder* string_binder(const Term& term) {
        const auto* variable = std::get_if<Term::Variable>(&term.value);
        if (variable == nullptr) return nullptr;
        const auto it = scope_.find(variable->name);
        if (it == scope_.end() || it->second.empty() || it->second.back() < 0) return nullptr;
        return &binders_[static_cast<std::size_t>(it->second.back())];
    }

    void collect_uses(const TemporalCondition& node) {
        if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.kind)) {
            collect_predicate_uses(*predicate);
        } else if (const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind)) {
            if (compare->op != CmpOp::Eq && compare->op != CmpOp::Ne) return;
            const bool unequal = compare->op == CmpOp::Ne;
            collect_operand_use(compare->left, compare->right, node, unequal);
            collect_operand_use(compare->right, compare->left, node, unequal);
        }
    }

    void collect_predicate_uses(const TemporalCondition::Predicate& predicate) {
        std::optional<std::optional<SchemaActionRef>> own_action;  // looked up at the first use
        for (const auto& arg : predicate.args) {
            StringBinder* binder = string_binder(arg.value);
            if (binder == nullptr) continue;
            if (!own_action) {
                const auto ns = predicate_namespace(predicate.action_path);
                own_action = lookup_action(context_.schema,
                                           ns ? std::optional<std::string_view>(*ns) : std::nullopt,
                                           predicate.action_id);
            }
            if (!*own_action) return;
            const std::vector<std::string> path = arg.path_segments();
            const auto answer = record_attr_path_type(**own_action, path);
            const auto* known = std::get_if<ContextFieldType::Known>(&answer.value);
            const auto declared = declared_context_field_label(**own_action, path);
            if (known == nullptr || !declared) continue;
            add_use(*binder, Use{arg.path, known->label, *declared, predicate.start, predicate.end});
        }
    }

    void collect_operand_use(const Term& variable, const Term& other, const TemporalCondition& node,
                             bool unequal) {
        StringBinder* binder = string_binder(variable);
        if (binder == nullptr) return;
        // Two variables: each is judged where it is bound.
        const bool variables = std::holds_alternative<Term::Variable>(other.value);
        if (variables || std::holds_alternative<Term::Wildcard>(other.value)) return;
        const auto label = term_type_label(other, context_.variable_types, context_.action,
                                           context_.principal_filter, context_.resource_filter);
        static const VariableTypes no_variables;
        const VariableTypes& declared_types = context_.declared_types ? *context_.declared_types : no_variables;
        const auto declared = term_declared_label(other, declared_types, context_.action, context_.principal_filter,
                                                  context_.resource_filter);
        if (!label || !declared) return;
        add_use(*binder, Use{operand_text(other), *label, *declared, node.start, node.end, unequal});
    }

    // Uses the labels cannot tell apart but whose declared types never hold
    // equal values; the labels' own mismatches are the typing pass's.
    void add_use(StringBinder& binder, Use use) {
        if (binder.reported) return;
        bool seen = false;
        for (const Use& earlier : binder.uses) {
            if (earlier.declared == use.declared) seen = true;
            if (!equality_matches(earlier.label, use.label)) continue;
            if (declared_match(earlier.declared, use.declared, true) != DeclaredMatch::Never) continue;
            const bool unequal = earlier.unequal || use.unequal;
            const Use& bound = earlier.unequal ? use : earlier;
            const Use& compared = earlier.unequal ? earlier : use;
            context_.findings.push_back(NodeFinding{
                fmt::format(fmt::runtime(unequal ? MSG_BINDER_UNEQUAL : MSG_BINDER_JOIN), binder.name, bound.place,
                            schema_type_text(bound.declared), compared.place, schema_type_text(compared.declared)),
                use.start, use.end});
            binder.reported = true;
            return;
        }
        if (!seen) binder.uses.push_back(std::move(use));
    }

    TypingContext& context_;
    std::vector<StringBinder> binders_;
    Scope scope_;
};

}  // namespace

void check_binder_joins(const TemporalCondition& condition, TypingContext& context) {
    JoinWalk(context).run(condition);
}

}  // namespace kestrum
