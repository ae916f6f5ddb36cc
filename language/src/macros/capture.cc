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

#include "base/brief.h"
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

// A binder in force at some point of one walk.
struct Binding {
    // The binder as a macro body writes it, `exists (d: Document)`; empty
    // when it is not a body's plain name (the caller's own binder, or one
    // whose name the caller passed as an argument).
    std::string form;
};

// One call whose body is being walked: its arguments by parameter name and
// the names each of them uses free, gathered once for the call.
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
//
// The binders in force are kept by name, innermost last, and dropped when
// the walk leaves their scope, so a name is looked up once whatever the
// number of binders around it.
class Walk {
public:
    Walk(CaptureFinder& finder, const Instance* instance) : finder_(finder), instance_(instance) {}

    Names run(std::variant<const C*, const Term*, const Aggregate*> root);

private:
    // Past the last node of a scope: drops the binders it opened.
    struct Leave {
        std::size_t opened = 0;
    };
    using Item = std::variant<const C*, const Term*, Leave>;
    using InForce = std::map<std::string, std::vector<Binding>, std::less<>>;

    void condition(const C& node);
    void term(const Term& node);
    void aggregate(const Aggregate& node);

    void push(const Box<C>& child) {
        if (child) pending_.emplace_back(child.get());
    }

    // Brings a binder written in `slot` into force; false when it binds none
    // of the caller's names.
    bool bind(const BinderSlot& slot, std::string form);
    // Pushes `body` with the scope of the binders just bound around it.
    void scoped(const Box<C>& body, std::size_t opened) {
        if (opened > 0) pending_.emplace_back(Leave{opened});
        push(body);
    }
    void leave(std::size_t opened);
    const Binding* lookup(std::string_view name) const {
        const auto found = in_force_.find(name);
        return found == in_force_.end() || found->second.empty() ? nullptr : &found->second.back();
    }
    void use(const std::string& name) {
        if (!lookup(name)) free_.insert(name);
    }
    // `?name` where its argument is put in place: in a term or condition
    // position (`copied`), or as a `tp(…)` or `sum` variable.
    void param(const std::string& name, bool copied);
    void slot_use(const BinderSlot& slot);

    CaptureFinder& finder_;
    const Instance* instance_;
    InForce in_force_;
    std::vector<InForce::iterator> opened_;  // in the order bound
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
        std::string message = fmt::format(CAPTURE, base::brief(instance.def.name), base::brief(variable),
                                          base::brief(form), base::brief(param));
        const std::uint64_t start = instance.start + shift_;
        if (!reported_.emplace(start, message).second) return;
        found_.push_back(SpannedError{std::move(message), start, instance.end + shift_});
    }

    bool exhausted() const { return exhausted_; }

    // Against expansion's node budget; false (and the walk stops) once it
    // is spent, where expansion fails too.
    bool charge(std::uint64_t nodes) {
        if (!budget_.charge(nodes)) exhausted_ = true;
        return !exhausted_;
    }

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
        aggregate(**aggregate_root);
    } else if (const auto* condition_root = std::get_if<const C*>(&root)) {
        pending_.emplace_back(*condition_root);
    } else {
        pending_.emplace_back(std::get<const Term*>(root));
    }
    while (!pending_.empty() && !finder_.exhausted()) {
        const Item item = pending_.back();
        pending_.pop_back();
        if (const auto* const* node = std::get_if<const C*>(&item)) condition(**node);
        else if (const auto* const* value = std::get_if<const Term*>(&item)) term(**value);
        else leave(std::get<Leave>(item).opened);
    }
    return std::move(free_);
}

void Walk::condition(const C& node) {
    std::visit(
        [&](const auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                push(kind.right);
                push(kind.left);
            } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                 std::is_same_v<T, C::Previous>) {
                push(kind.body);
            } else if constexpr (std::is_same_v<T, C::Exists>) {
                scoped(kind.body, bind(kind.binder.slot, binder_form("exists", kind.binder)) ? 1 : 0);
            } else if constexpr (std::is_same_v<T, C::Predicate>) {
                for (const NamedArg& arg : kind.args) pending_.emplace_back(&arg.value);
            } else if constexpr (std::is_same_v<T, C::Compare>) {
                pending_.emplace_back(&kind.right);
                pending_.emplace_back(&kind.left);
            } else if constexpr (std::is_same_v<T, C::Tp>) {
                slot_use(kind.slot);
            } else if constexpr (std::is_same_v<T, C::Call>) {
                // Only a policy's block calls macros; a body that does is
                // refused before expansion.
                if (instance_) return;
                for (const std::string& name : finder_.call(kind.name, kind.args, kind.start, kind.end)) use(name);
            } else if constexpr (std::is_same_v<T, C::Sigil>) {
                if (!kind.binder) param(kind.name, true);
            } else if constexpr (std::is_same_v<T, C::Refine>) {
                for (const NamedArg& arg : kind.fields) pending_.emplace_back(&arg.value);
                push(kind.base);
            }
        },
        node.kind);
}

void Walk::term(const Term& node) {
    if (const auto* variable = std::get_if<Term::Variable>(&node.value)) {
        use(variable->name);
    } else if (const auto* array = std::get_if<Term::Array>(&node.value)) {
        for (const Term& element : array->elements) pending_.emplace_back(&element);
    } else if (const auto* aggregate_term = std::get_if<Term::AggregateTerm>(&node.value)) {
        if (aggregate_term->aggregate) aggregate(*aggregate_term->aggregate);
    } else if (const auto* macro_param = std::get_if<Term::MacroParam>(&node.value)) {
        param(macro_param->name, true);
    }
}

void Walk::aggregate(const Aggregate& node) {
    if (const auto* sum = std::get_if<Aggregate::Sum>(&node.kind)) {
        std::size_t opened = 0;
        for (const TypedBinder& binder : sum->binders) {
            if (bind(binder.slot, binder_form("sum … for", binder))) ++opened;
        }
        slot_use(sum->bound_var);
        scoped(sum->body, opened);
    } else if (const auto* count = std::get_if<Aggregate::Count>(&node.kind)) {
        std::size_t opened = 0;
        for (const TypedBinder& binder : count->binders) {
            if (bind(binder.slot, binder_form("count for", binder))) ++opened;
        }
        scoped(count->body, opened);
    } else if (!instance_) {
        const auto& call = std::get<Aggregate::Call>(node.kind);
        for (const std::string& name : finder_.call(call.name, call.args, call.start, call.end)) use(name);
    }
}

bool Walk::bind(const BinderSlot& slot, std::string form) {
    std::string name;
    if (slot.kind == BinderSlot::Kind::Name) {
        name = slot.text;
        if (!instance_) form.clear();
    } else if (slot.kind == BinderSlot::Kind::MacroParam && instance_) {
        // The caller names this binder, so what it binds is the caller's choice.
        const auto arg = instance_->args.find(slot.text);
        if (arg == instance_->args.end()) return false;
        const auto* term = std::get_if<Term>(&arg->second->value);
        const auto* variable = term ? std::get_if<Term::Variable>(&term->value) : nullptr;
        if (!variable) return false;
        name = variable->name;
        form.clear();
    } else {
        // A `$x` binder is renamed at every call: it binds none of the
        // caller's names, and its own uses are `$x` terms, never free.
        return false;
    }
    const auto entry = in_force_.try_emplace(std::move(name)).first;
    entry->second.push_back(Binding{std::move(form)});
    opened_.push_back(entry);
    return true;
}

void Walk::leave(std::size_t opened) {
    for (; opened > 0; --opened) {
        opened_.back()->second.pop_back();
        opened_.pop_back();
    }
}

void Walk::param(const std::string& name, bool copied) {
    if (!instance_) return;  // a stray `?x`: expansion refuses it
    const auto uses = instance_->uses.find(name);
    if (uses == instance_->uses.end()) return;
    // Expansion copies the argument here, at least one node for each name
    // it uses, and charges its budget for them; these look-ups take no more.
    // (In a binder slot the argument is one name, put in place uncharged.)
    if (copied && !finder_.charge(uses->second.size())) return;
    for (const std::string& variable : uses->second) {
        const Binding* binding = lookup(variable);
        if (!binding) free_.insert(variable);
        else if (!binding->form.empty()) finder_.report(*instance_, binding->form, name, variable);
    }
}

void Walk::slot_use(const BinderSlot& slot) {
    if (slot.kind == BinderSlot::Kind::Name) use(slot.text);
    else if (slot.kind == BinderSlot::Kind::MacroParam) param(slot.text, false);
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
    if (!charge(cost)) return {};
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
