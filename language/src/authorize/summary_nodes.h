// The pieces a summary is built from, one per shape of condition it
// reads: `&&` and `||` (Both), `!` (Negation), a condition that does not
// look back (Here), `formerly` over a window (Once), an aggregate compared
// with a term (Compared), and any other look-back without binders
// (Monitored, the look-back monitor). Each takes in every event and
// answers at the newest one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "authorize/window_summaries.h"
#include "authorize/windows.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"

namespace kestrum::summaries {

struct Node {
    virtual ~Node() = default;
    virtual void observe(History history, std::size_t position) = 0;
    virtual bool holds(History history, std::size_t i, const Bindings& bindings) = 0;
    virtual std::size_t keys_kept() const { return 0; }
    virtual std::size_t key_slots_moved() const { return 0; }
};

using NodePtr = std::unique_ptr<Node>;

struct Both final : Node {
    NodePtr left, right;
    bool any = false;  // `||` instead of `&&`
    void observe(History history, std::size_t position) override {
        left->observe(history, position);
        right->observe(history, position);
    }
    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        const bool first = left->holds(history, i, bindings);
        if (first == any) return first;
        return right->holds(history, i, bindings);
    }
    std::size_t keys_kept() const override { return left->keys_kept() + right->keys_kept(); }
    std::size_t key_slots_moved() const override { return left->key_slots_moved() + right->key_slots_moved(); }
};

struct Negation final : Node {
    NodePtr body;
    void observe(History history, std::size_t position) override { body->observe(history, position); }
    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        return !body->holds(history, i, bindings);
    }
    std::size_t keys_kept() const override { return body->keys_kept(); }
    std::size_t key_slots_moved() const override { return body->key_slots_moved(); }
};

// A condition that does not look back: judged at the newest event alone.
struct Here final : Node {
    const TemporalCondition* condition;
    explicit Here(const TemporalCondition* c) : condition(c) {}
    void observe(History, std::size_t) override {}
    bool holds(History history, std::size_t i, const Bindings& bindings) override;
};

// `formerly within W P`.
struct Once final : Node {
    WindowPtr window;  // counting events
    explicit Once(WindowPtr w) : window(std::move(w)) {}
    void observe(History history, std::size_t position) override { window->observe(history, position); }
    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        return window->tally(history, i, bindings) != 0;
    }
    std::size_t keys_kept() const override { return window->keys_kept(); }
};

// A window's tally counted `sign` times into an aggregate.
struct SignedWindow {
    std::int64_t sign = 1;
    WindowPtr window;
};

// An aggregate compared with a term. The aggregate is the signed sum of its
// windows' tallies (signed_patterns.h), most often one window's.
struct Compared final : Node {
    std::vector<SignedWindow> windows;
    CmpOp op;
    const Term* other;
    bool aggregate_left;
    // `exists n. (aggregate == n && rest)`: rest judged with n bound to the value.
    const std::string* bound_name = nullptr;
    const TemporalCondition* rest = nullptr;
    Compared(std::vector<SignedWindow> w, CmpOp o, const Term* t, bool left)
        : windows(std::move(w)), op(o), other(t), aggregate_left(left) {}
    void observe(History history, std::size_t position) override {
        for (SignedWindow& w : windows) w.window->observe(history, position);
    }
    bool holds(History history, std::size_t i, const Bindings& bindings) override;
    std::size_t keys_kept() const override {
        std::size_t kept = 0;
        for (const SignedWindow& w : windows) kept += w.window->keys_kept();
        return kept;
    }
};

// A look-back without binders of its own, judged by the look-back monitor.
struct Monitored final : Node {
    std::unique_ptr<MonitorSummary> monitor;
    explicit Monitored(std::unique_ptr<MonitorSummary> m) : monitor(std::move(m)) {}
    void observe(History history, std::size_t position) override { monitor->observe(history, position); }
    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        return monitor->holds(history, i, bindings);
    }
    std::size_t keys_kept() const override { return monitor->keys_kept(); }
    std::size_t key_slots_moved() const override { return monitor->key_slots_moved(); }
};

}  // namespace kestrum::summaries
