#include "macros/capture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "macros/expr_walk.h"
#include "macros/substitute.h"
#include "macros/table.h"

namespace kestrum {
namespace {

using C = TemporalCondition;
using Names = std::set<std::string, std::less<>>;

// {0} the macro, {1} the variable, {2} the binder as written, {3} the parameter.
constexpr std::string_view CAPTURE =
    "macro `{0}` would capture the caller's variable `{1}`: its binder `{2}` encloses `?{3}`, and the argument "
    "given for `?{3}` uses `{1}`; write `${1}` in `{0}` so that the binder stays the macro's own";

// A binder in force at some point of one walk; `parent` indexes the binder
// around it (-1: none).
struct Binding {
    std::string name;
    // The binder as a macro body writes it, `exists (d: Document)`; empty
    // when it is not a body's plain name (the caller's own binder, or one
    // whose name the caller passed as an argument).
    std::string form;
    std::ptrdiff_t parent = -1;
};

// One call whose body is being walked: its arguments by parameter name and
// the names each of them uses free.
struct Instance {
    const MacroDef& def;
    std::map<std::string, const CallArg*, std::less<>> args;
    std::map<std::string, Names, std::less<>> uses;
    std::uint64_t start = 0;  // the call, in the text of its block
    std::uint64_t end = 0;
};

std::string binder_form(std::string_view kind, const TypedBinder& binder) {
    return fmt::format("{} ({}: {})", kind, binder.slot.text, binder_type_name(binder.ty));
}

class CaptureFinder;

// The names one condition, term or aggregate uses free, in one text: the
// policy's block (no instance) or one call's body. Conditions are opened
// with an explicit stack, since `&&` and `!` chains may be long; calls
// recurse through their arguments, which the reader's nesting cap bounds.
class Walk {
public:
    Walk(CaptureFinder& finder, const Instance* instance) : finder_(finder), instance_(instance) {}

    Names run(std::variant<const C*, const Term*, const Aggregate*> root);

private:
    struct Item {
        std::variant<const C*, const Term*> node;
        std::ptrdiff_t scope;
    };

    void condition(const C& node, std::ptrdiff_t scope);
    void term(const Term& node, std::ptrdiff_t scope);
    void aggregate(const Aggregate& node, std::ptrdiff_t scope);

    void push(const Box<C>& child, std::ptrdiff_t scope) {
        if (child) pending_.push_back({child.get(), scope});
    }

    // The scope inside a binder written in `slot`.
    std::ptrdiff_t bind(std::ptrdiff_t scope, const BinderSlot& slot, std::string form);
    const Binding* lookup(std::ptrdiff_t scope, std::string_view name) const;
    void use(std::ptrdiff_t scope, const std::string& name) {
        if (!lookup(scope, name)) free_.insert(name);
    }
    // `?name` where its argument is put in place: in a term or condition
    // position, or as a `tp(…)` or `sum` variable.
    void param(std::ptrdiff_t scope, const std::string& name);
    void slot_use(std::ptrdiff_t scope, const BinderSlot& slot);

    CaptureFinder& finder_;
    const Instance* instance_;
    std::vector<Binding> bindings_;
    std::vector<Item> pending_;
    Names free_;
};

class CaptureFinder {
public:
    explicit CaptureFinder(const MacroTable& table) : table_(table) {}

    void block(const TemporalBlock& block) {
        shift_ = block.start;
        Walk(*this, nullptr).run(&block.condition);
    }

    // The names a call uses free once expanded; reports its captures and
    // those of the calls in its arguments.
    Names call(const std::string& name, const std::vector<CallArg>& args, std::uint64_t start, std::uint64_t end);

    void report(const Instance& instance, const std::string& form, const std::string& param,
                const std::string& variable) {
        std::string message = fmt::format(CAPTURE, instance.def.name, variable, form, param);
        const std::uint64_t start = instance.start + shift_;
        if (!reported_.emplace(start, message).second) return;
        found_.push_back(SpannedError{std::move(message), start, instance.end + shift_});
    }

    bool exhausted() const { return exhausted_; }

    std::vector<SpannedError> take() {
        std::stable_sort(found_.begin(), found_.end(),
                         [](const SpannedError& a, const SpannedError& b) { return a.start < b.start; });
        return std::move(found_);
    }

private:
    const MacroTable& table_;
    // Walking a body costs what expanding the call copies. Past expansion's
    // own budget expansion fails, so the walk stops there too.
    ExpansionBudget budget_;
    bool exhausted_ = false;
    std::uint64_t shift_ = 0;
    std::set<std::pair<std::uint64_t, std::string>> reported_;
    std::vector<SpannedError> found_;
};

Names Walk::run(std::variant<const C*, const Term*, const Aggregate*> root) {
    if (const auto* aggregate_root = std::get_if<const Aggregate*>(&root)) {
        aggregate(**aggregate_root, -1);
    } else if (const auto* condition_root = std::get_if<const C*>(&root)) {
        pending_.push_back({*condition_root, -1});
    } else {
        pending_.push_back({std::get<const Term*>(root), -1});
    }
    while (!pending_.empty() && !finder_.exhausted()) {
        const Item item = pending_.back();
        pending_.pop_back();
        if (const auto* const* node = std::get_if<const C*>(&item.node)) condition(**node, item.scope);
        else term(*std::get<const Term*>(item.node), item.scope);
    }
    return std::move(free_);
}

void Walk::condition(const C& node, std::ptrdiff_t scope) {
    std::visit(
        [&](const auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                push(kind.right, scope);
                push(kind.left, scope);
            } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                 std::is_same_v<T, C::Previous>) {
                push(kind.body, scope);
            } else if constexpr (std::is_same_v<T, C::Exists>) {
                push(kind.body, bind(scope, kind.binder.slot, binder_form("exists", kind.binder)));
            } else if constexpr (std::is_same_v<T, C::Predicate>) {
                for (const NamedArg& arg : kind.args) pending_.push_back({&arg.value, scope});
            } else if constexpr (std::is_same_v<T, C::Compare>) {
                pending_.push_back({&kind.right, scope});
                pending_.push_back({&kind.left, scope});
            } else if constexpr (std::is_same_v<T, C::Tp>) {
                slot_use(scope, kind.slot);
            } else if constexpr (std::is_same_v<T, C::Call>) {
                // Only a policy's block calls macros; a body that does is
                // refused before expansion.
                if (instance_) return;
                for (const std::string& name : finder_.call(kind.name, kind.args, kind.start, kind.end)) use(scope, name);
            } else if constexpr (std::is_same_v<T, C::Sigil>) {
                if (!kind.binder) param(scope, kind.name);
            } else if constexpr (std::is_same_v<T, C::Refine>) {
                for (const NamedArg& arg : kind.fields) pending_.push_back({&arg.value, scope});
                push(kind.base, scope);
            }
        },
        node.kind);
}

void Walk::term(const Term& node, std::ptrdiff_t scope) {
    if (const auto* variable = std::get_if<Term::Variable>(&node.value)) {
        use(scope, variable->name);
    } else if (const auto* array = std::get_if<Term::Array>(&node.value)) {
        for (const Term& element : array->elements) pending_.push_back({&element, scope});
    } else if (const auto* aggregate_term = std::get_if<Term::AggregateTerm>(&node.value)) {
        if (aggregate_term->aggregate) aggregate(*aggregate_term->aggregate, scope);
    } else if (const auto* macro_param = std::get_if<Term::MacroParam>(&node.value)) {
        param(scope, macro_param->name);
    }
}

void Walk::aggregate(const Aggregate& node, std::ptrdiff_t scope) {
    if (const auto* sum = std::get_if<Aggregate::Sum>(&node.kind)) {
        std::ptrdiff_t inner = scope;
        for (const TypedBinder& binder : sum->binders) inner = bind(inner, binder.slot, binder_form("sum … for", binder));
        slot_use(inner, sum->bound_var);
        push(sum->body, inner);
    } else if (const auto* count = std::get_if<Aggregate::Count>(&node.kind)) {
        std::ptrdiff_t inner = scope;
        for (const TypedBinder& binder : count->binders) {
            inner = bind(inner, binder.slot, binder_form("count for", binder));
        }
        push(count->body, inner);
    } else if (!instance_) {
        const auto& call = std::get<Aggregate::Call>(node.kind);
        for (const std::string& name : finder_.call(call.name, call.args, call.start, call.end)) use(scope, name);
    }
}

std::ptrdiff_t Walk::bind(std::ptrdiff_t scope, const BinderSlot& slot, std::string form) {
    std::string name;
    if (slot.kind == BinderSlot::Kind::Name) {
        name = slot.text;
        if (!instance_) form.clear();
    } else if (slot.kind == BinderSlot::Kind::MacroParam && instance_) {
        // The caller names this binder, so what it binds is the caller's choice.
        const auto arg = instance_->args.find(slot.text);
        if (arg == instance_->args.end()) return scope;
        const auto* term = std::get_if<Term>(&arg->second->value);
        const auto* variable = term ? std::get_if<Term::Variable>(&term->value) : nullptr;
        if (!variable) return scope;
        name = variable->name;
        form.clear();
    } else {
        // A `$x` binder is renamed at every call: it binds none of the
        // caller's names, and its own uses are `$x` terms, never free.
        return scope;
    }
    bindings_.push_back(Binding{std::move(name), std::move(form), scope});
    return static_cast<std::ptrdiff_t>(bindings_.size()) - 1;
}

const Binding* Walk::lookup(std::ptrdiff_t scope, std::string_view name) const {
    for (std::ptrdiff_t at = scope; at >= 0; at = bindings_[static_cast<std::size_t>(at)].parent) {
        const Binding& binding = bindings_[static_cast<std::size_t>(at)];
        if (binding.name == name) return &binding;
    }
    return nullptr;
}

void Walk::param(std::ptrdiff_t scope, const std::string& name) {
    if (!instance_) return;  // a stray `?x`: expansion refuses it
    const auto uses = instance_->uses.find(name);
    if (uses == instance_->uses.end()) return;
    for (const std::string& variable : uses->second) {
        const Binding* binding = lookup(scope, variable);
        if (!binding) free_.insert(variable);
        else if (!binding->form.empty()) finder_.report(*instance_, binding->form, name, variable);
    }
}

void Walk::slot_use(std::ptrdiff_t scope, const BinderSlot& slot) {
    if (slot.kind == BinderSlot::Kind::Name) use(scope, slot.text);
    else if (slot.kind == BinderSlot::Kind::MacroParam) param(scope, slot.text);
}

Names CaptureFinder::call(const std::string& name, const std::vector<CallArg>& args, std::uint64_t start,
                          std::uint64_t end) {
    // Every argument is looked into, as expansion expands every argument.
    std::vector<Names> uses;
    uses.reserve(args.size());
    for (const CallArg& arg : args) {
        if (const auto* condition = std::get_if<Box<C>>(&arg.value)) {
            uses.push_back(*condition ? Walk(*this, nullptr).run(condition->get()) : Names{});
        } else if (const auto* term = std::get_if<Term>(&arg.value)) {
            uses.push_back(Walk(*this, nullptr).run(term));
        } else {
            uses.emplace_back();
        }
    }
    const auto found = table_.find(name);
    const MacroDef* def = found == table_.end() ? nullptr : found->second;
    const auto* condition_body = def ? std::get_if<MacroBody::ConditionBody>(&def->body.value) : nullptr;
    const auto* aggregation_body = def ? std::get_if<MacroBody::AggregationBody>(&def->body.value) : nullptr;
    if (!condition_body && !aggregation_body) {
        // Not a temporal macro: expansion refuses the call.
        Names all;
        for (Names& names : uses) all.merge(names);
        return all;
    }
    const std::uint64_t cost = condition_body ? count_nodes(condition_body->condition)
                                              : count_nodes(aggregation_body->aggregate);
    if (!budget_.charge(cost)) {
        exhausted_ = true;
        return {};
    }
    Instance instance{*def, {}, {}, start, end};
    // A parameter declared twice takes its later argument, as in expansion.
    for (std::size_t i = 0; i < def->params.size() && i < args.size(); ++i) {
        instance.args.insert_or_assign(def->params[i].name, &args[i]);
        instance.uses.insert_or_assign(def->params[i].name, std::move(uses[i]));
    }
    Walk body(*this, &instance);
    if (condition_body) return body.run(&condition_body->condition);
    return body.run(&aggregation_body->aggregate);
}

// The `temporal` blocks of one condition body.
void find_blocks(const Expr& body, std::vector<const TemporalBlock*>& out) {
    std::vector<const Expr*> pending{&body};
    while (!pending.empty()) {
        const Expr* node = pending.back();
        pending.pop_back();
        if (const auto* temporal = std::get_if<Expr::Temporal>(&node->kind)) out.push_back(&temporal->block);
        macros::for_each_child(*node, [&pending](const Expr& child) { pending.push_back(&child); });
    }
}

}  // namespace

std::vector<SpannedError> find_macro_captures(const PolicyFile& file) {
    const auto table = build_macro_table(file.macro_defs);
    if (!table) return {};
    CaptureFinder finder(*table);
    std::vector<const TemporalBlock*> blocks;
    for (const Policy& policy : file.policies) {
        for (const PolicyCondition& condition : policy.conditions) find_blocks(condition.body, blocks);
    }
    for (const TemporalBlock* block : blocks) {
        finder.block(*block);
        if (finder.exhausted()) return {};
    }
    return finder.take();
}

}  // namespace kestrum
