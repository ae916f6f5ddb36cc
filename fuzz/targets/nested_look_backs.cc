// Look-backs without binders, nested up to five deep, judged by the default
// temporal engine after every event of a long history, as written and
// relativized to the pinned principal. Each monitor's value must be its
// meaning read from the definitions (look_back_meaning.h); while the history
// is short and the nesting shallow enough (`checkable`), also the plain
// evaluator's.
//
// Input: bytes, read as a program of choices. The first ones shape one to
// three conditions over three actions, two kinds and fields compared with
// constants, with the decided event's principal, resource and input, and
// comparisons reading the decided request alone (now and then an unkeyed
// event gating a keyed look-back, or a `since` broken by a keyed event whose
// right operand reads no key); then how the history draws request ids and
// steps back in time; the rest are events, three bytes each: action, kind,
// principal (one of twelve, more than a table of keys keeps unchecked, now
// and then another in the pinned field), request id, amount and resource,
// and whether time stays, advances or goes back. Request ids come from four,
// or fresh ones each seen for a few events, the decided request naming an
// earlier one; time steps back by one second, or by up to six.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authorize/backends.h"
#include "authorize/look_back_meaning.h"
#include "authorize/look_back_monitor.h"
#include "authorize/window_summaries.h"
#include "differential.h"
#include "event_schema/relativize.h"
#include "harness.h"
#include "interpreter/bindings.h"
#include "interpreter/reference_eval.h"

namespace fuzz {

namespace {

using C = kestrum::TemporalCondition;
using kestrum::Term;

// Events beyond this are not read: enough for the kept state to matter, few
// enough that the meaning read directly (n² per sub-condition) stays fast.
constexpr std::size_t MAX_EVENTS = 400;
constexpr int MAX_DEPTH = 5;

const char* const ACTIONS[] = {"a", "b", "c"};
const char* const KINDS[] = {"request", "response"};
// The first four are also the values of the `user` field.
const char* const DOCS[] = {"d0", "d1", "d2"};
const char* const PRINCIPALS[] = {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9", "u10", "u11"};

class Choices {
public:
    explicit Choices(std::string_view input) : input_(input) {}
    // A byte's worth of choice among `n`; 0 once the input is spent.
    unsigned below(unsigned n) {
        if (next_ >= input_.size()) return 0;
        return static_cast<unsigned char>(input_[next_++]) % n;
    }
    bool spent() const { return next_ >= input_.size(); }

private:
    std::string_view input_;
    std::size_t next_ = 0;
};

C node(C::Kind kind) { return C(std::move(kind), 0, 0); }

kestrum::WithinSpec window(Choices& in) {
    const std::int64_t amounts[] = {0, 1, 2, 5, -1, 60};
    return kestrum::WithinSpec{kestrum::Interval{amounts[in.below(6)], kestrum::TimeUnit::s}};
}

// Keyed: at least the request id compared with the decided one's;
// unkeyed: no field compared with the decided request.
enum class Keys { Any, Keyed, Unkeyed };

C predicate(Choices& in, Keys keys = Keys::Any) {
    std::vector<kestrum::NamedArg> args;
    const unsigned fields = in.below(8);
    if ((fields & 1U) != 0) args.push_back({"user", Term{Term::Str{PRINCIPALS[in.below(4)]}}});
    if ((fields & 2U) != 0) args.push_back({"user", Term{Term::Wildcard{}}});
    if ((fields & 4U) != 0 && keys != Keys::Unkeyed) {
        args.push_back({"callerPrincipal", Term{Term::ScopeField{{"principal"}}}});
    }
    unsigned keyed = keys == Keys::Unkeyed ? 0 : in.below(8);
    if (keys == Keys::Keyed) keyed |= 1U;
    if ((keyed & 1U) != 0) args.push_back({"input.rid", Term{Term::ContextField{{"input", "rid"}}}});
    if ((keyed & 2U) != 0) args.push_back({"input.n", Term{Term::ContextField{{"input", "n"}}}});
    if ((keyed & 4U) != 0) args.push_back({"callerResource", Term{Term::ScopeField{{"resource"}}}});
    return node(C::Predicate{{"Action"}, ACTIONS[in.below(3)], KINDS[in.below(2)], std::move(args), 0, 0});
}

// A comparison reading the decided request alone.
C decided(Choices& in) {
    const kestrum::CmpOp ops[] = {kestrum::CmpOp::Gt, kestrum::CmpOp::Eq, kestrum::CmpOp::Le};
    return node(C::Compare{Term{Term::ContextField{{"input", "n"}}}, Term{Term::Integer{in.below(3)}}, ops[in.below(3)]});
}

C condition(Choices& in, int depth) {
    const unsigned choice = depth == 0 ? in.below(6) / 5 * 10 : in.below(13);
    switch (choice) {
        case 1: return node(C::And{condition(in, depth - 1), condition(in, depth - 1)});
        case 2: return node(C::Or{condition(in, depth - 1), condition(in, depth - 1)});
        case 3: return node(C::Not{condition(in, depth - 1)});
        case 4:
        case 5: return node(C::Formerly{window(in), condition(in, depth - 1)});
        case 6: return node(C::Previous{window(in), condition(in, depth - 1)});
        case 7: {
            auto left = condition(in, depth - 1);
            return node(C::Since{window(in), std::move(left), condition(in, depth - 1)});
        }
        case 8: return node(C::Since{window(in), node(C::Not{predicate(in)}), condition(in, depth - 1)});
        case 9: return node(C::And{condition(in, depth - 1), decided(in)});
        case 10: return decided(in);
        // The value of a keyed look-back below, gated by an unkeyed event.
        case 11: return node(C::And{predicate(in, Keys::Unkeyed), condition(in, depth - 1)});
        // Marks every key shares, which a key's own event clears.
        case 12: {
            auto left = node(C::Not{predicate(in, Keys::Keyed)});
            return node(C::Since{window(in), std::move(left), predicate(in, Keys::Unkeyed)});
        }
        default: return predicate(in);
    }
}

// `x` under layers of `!`, `&&` and `||`, past the summaries' depth: the
// look-back monitor walks such conditions on its own.
C layered(Choices& in, C x) {
    const int layers = kestrum::MAX_SUMMARY_DEPTH + static_cast<int>(in.below(40));
    for (int k = 0; k < layers; ++k) {
        switch (in.below(3)) {
            case 0: x = node(C::Not{std::move(x)}); break;
            case 1: x = node(C::And{std::move(x), decided(in)}); break;
            default: x = node(C::Or{predicate(in), std::move(x)}); break;
        }
    }
    return x;
}

const std::vector<kestrum::ExpandedEvent>& expanded_events() {
    static const std::vector<kestrum::ExpandedEvent> events = [] {
        std::vector<kestrum::ExpandedEvent> out;
        for (const char* action : ACTIONS) {
            for (const char* kind : KINDS) {
                kestrum::ExpandedEvent e;
                e.action_path = {"Action"};
                e.action_id = action;
                e.kind = kind;
                e.pins = {kestrum::EventPin{{"callerPrincipal"}, {"principal"}, kestrum::PinTarget::Scope}};
                out.push_back(std::move(e));
            }
        }
        return out;
    }();
    return events;
}

kestrum::Value principal(const char* id) { return kestrum::Value::of_entity("User", id); }

}  // namespace

void fuzz_one(std::string_view input) {
    Choices in(input);
    const bool relativized = in.below(2) == 1;
    static const std::vector<kestrum::EventPin> pins{
        kestrum::EventPin{{"callerPrincipal"}, {"principal"}, kestrum::PinTarget::Scope}};
    std::vector<C> written;
    std::vector<kestrum::TemporalMonitor> monitors;
    const unsigned count = 1 + in.below(3);
    for (unsigned k = 0; k < count; ++k) {
        C look_back = node(C::Formerly{window(in), condition(in, static_cast<int>(in.below(MAX_DEPTH)))});
        if (in.below(8) == 0) look_back = layered(in, std::move(look_back));
        kestrum::TemporalMonitor monitor;
        monitor.key = fmt::format("m{}", k);
        monitor.condition = look_back;
        if (relativized) {
            kestrum::RelativizationContext context{expanded_events(), pins, 0};
            auto rewritten = kestrum::relativize_condition(context, look_back);
            if (!rewritten) return;  // too large once relativized: refused, as a compile would
            monitor.condition = *std::move(rewritten);
        }
        if (kestrum::summarise(monitor.condition) == nullptr) {
            fail("not summarised", kestrum::print_condition(monitor.condition));
        }
        written.push_back(std::move(look_back));
        monitors.push_back(std::move(monitor));
    }

    const unsigned drawing = in.below(4);
    const bool fresh_keys = (drawing & 1U) != 0;
    const bool long_steps_back = (drawing & 2U) != 0;
    std::vector<kestrum::TraceEvent> events;
    std::int64_t time = 0;
    std::int64_t newest_key = 0;
    while (!in.spent() && events.size() < MAX_EVENTS) {
        const unsigned shape = in.below(256);
        const unsigned inputs = in.below(256);
        const unsigned when = in.below(16);
        if (when == 15) {
            time -= long_steps_back ? 1 + shape % 6 : 1;
        } else if (when >= 10) {
            time += when - 9;
        }
        const char* user = PRINCIPALS[(shape / 6) % std::size(PRINCIPALS)];
        kestrum::TraceEvent e = kestrum::new_event({"Action"}, ACTIONS[shape % 3], KINDS[(shape / 3) % 2]);
        e.timepoint = time;
        e.principal = principal(user);
        e.args["callerPrincipal"] = principal((shape / 24) % 8 == 0 ? PRINCIPALS[(shape / 96) % 4] : user);
        if (shape % 5 != 0) e.args["user"] = kestrum::Value::of_str(PRINCIPALS[(shape / 7) % 4]);
        e.resource = kestrum::Value::of_entity("Doc", DOCS[inputs % 3]);
        e.args["callerResource"] = kestrum::Value::of_entity("Doc", DOCS[(inputs / 3) % 3]);
        kestrum::ValueMap input;
        std::int64_t own = (inputs / 9) % 4;
        std::int64_t named = (inputs / 12) % 4;
        if (fresh_keys) {
            // A new id every few events, now and then an old one again; the
            // decided request names one up to seven ids back, or the next.
            newest_key += (inputs / 9) % 3 == 0 ? 1 : 0;
            own = inputs % 17 == 0 ? newest_key / 2 : newest_key;
            named = inputs % 13 == 0 ? newest_key + 1 : std::max<std::int64_t>(0, newest_key - (inputs / 12) % 8);
        }
        input["rid"] = kestrum::Value::of_long(own);
        input["n"] = kestrum::Value::of_long((inputs / 36) % 3);
        if (inputs % 7 != 0) e.args["input"] = kestrum::Value::of_record(input);
        input["rid"] = kestrum::Value::of_long(named);
        if (inputs % 11 != 0) e.request_context["input"] = kestrum::Value::of_record(std::move(input));
        events.push_back(std::move(e));
    }
    // The plain evaluator too, where its cost allows.
    kestrum::CompiledProgram program;
    program.monitors = monitors;
    const bool plain = events.size() <= MAX_CHECKED_EVENTS && checkable(program);

    kestrum::HistoryTemporalEngine engine;
    if (!engine.prepare(monitors, cedar::Schema(), {})) fail("preparation failed", "");
    // Where the sets of terms do not nest, the engine judges a key by the
    // evaluator first: these keep a state for every key asked about.
    std::vector<std::unique_ptr<kestrum::MonitorSummary>> tabled;
    for (const auto& monitor : monitors) tabled.push_back(kestrum::judge_look_backs(monitor.condition, false));
    const kestrum::History history(events);
    kestrum::LookBackMeaning meaning =
        relativized ? kestrum::LookBackMeaning(history, expanded_events(), pins) : kestrum::LookBackMeaning(history);
    for (std::size_t k = 0; k < events.size(); ++k) {
        engine.observe(events[k]);
        const kestrum::History so_far = history.first(k + 1);
        const kestrum::Bindings bindings = kestrum::event_bindings(so_far, k);
        // What the conditions read of the decided request.
        std::string decision;
        for (const char* name : {"@principal", "@resource", "context.input.rid", "context.input.n"}) {
            const auto it = bindings.find(name);
            decision += it == bindings.end() ? "-" : "+";
            if (it != bindings.end()) kestrum::append_equality_key(decision, it->second);
        }
        auto results = engine.evaluate_monitors();
        if (!results) fail("temporal engines disagree", results.error());
        for (std::size_t m = 0; m < monitors.size(); ++m) {
            const bool fast = results->at(monitors[m].key);
            const bool meant = meaning.holds(written[m], k, bindings, decision);
            if (tabled[m]) {
                tabled[m]->observe(so_far, k);
                if (tabled[m]->holds(so_far, k, bindings) != meant) {
                    fail("temporal engines disagree", fmt::format("event {}: a monitor keeping every key is {}: {}", k,
                                                                  meant ? "false" : "true",
                                                                  kestrum::print_condition(written[m])));
                }
            }
            if (fast != meant || (plain && fast != kestrum::reference::eval(so_far, k, bindings, monitors[m].condition))) {
                fail("temporal engines disagree",
                     fmt::format("event {}: monitor is {} by the default engine, {} by its meaning: {}", k,
                                 fast ? "true" : "false", meant ? "true" : "false", kestrum::print_condition(written[m])));
            }
        }
    }
}

}  // namespace fuzz
