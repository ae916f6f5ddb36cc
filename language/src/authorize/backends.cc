// The built-in backends: the policy engine's own authorizer, and the event
// history judged from monitor summaries where they apply, else by the
// temporal evaluator (one judge for all monitors of a decision, so work they
// share is done once).
#include "authorize/backends.h"

#include "authorize/look_back_monitor.h"
#include "authorize/partition_key.h"
#include "event_schema/relativize.h"
#include "base/internal_error.h"
#include "cedar/authorizer.h"
#include "interpreter/bindings.h"
#include "interpreter/eval.h"
#include "interpreter/judge.h"

namespace kestrum {

namespace {

// The message with which a second `prepare` stops an engine made with `Monitors::Fixed`.
constexpr std::string_view FIXED_MONITORS_PREPARED_AGAIN =
    "HistoryTemporalEngine: an engine whose monitors were promised fixed is prepared again";

// True when some time point is smaller than the one just before it. For time points 3, 5, 4,
// position 2 gives 4 < 5, so true. A history of zero or one event never went back.
bool went_back(History history) {
    for (std::size_t position = 1; position < history.size(); ++position) {
        if (history.timepoint(position) < history.timepoint(position - 1)) return true;
    }
    return false;
}

}  // namespace

// Rebuilds expanded events from the descriptors, taking action path, id, kind and pins but not
// fields. Each monitor the look-back monitor can judge is relativized against all pins together.
// The result has one slot per monitor, nullopt where skipped or where relativizing gave nothing.
std::vector<std::optional<TemporalCondition>> partition_meanings(std::span<const TemporalMonitor> monitors,
                                                                 std::span<const EventDescriptor> descriptors,
                                                                 std::span<const EventPin> pins) {
    std::vector<std::optional<TemporalCondition>> out(monitors.size());
    // With no descriptors or no pins, every slot stays nullopt.
    if (descriptors.empty() || pins.empty()) return out;
    std::vector<ExpandedEvent> events;
    for (const EventDescriptor& descriptor : descriptors) {
        ExpandedEvent event;
        event.action_path = descriptor.action_path;
        event.action_id = descriptor.action_id;
        event.kind = descriptor.kind;
        event.pins = descriptor.pins;
        events.push_back(std::move(event));
    }
    const std::vector<EventPin> universal(pins.begin(), pins.end());
    for (std::size_t k = 0; k < monitors.size(); ++k) {
        // A condition for which `judge_look_backs` gives no judge gets no partition meaning, since
        // nothing would read it.
        if (judge_look_backs(monitors[k].condition) == nullptr) continue;
        RelativizationContext context{events, universal, 0};
        if (auto relativized = relativize_condition(context, monitors[k].condition)) out[k] = *std::move(relativized);
    }
    return out;
}

// Keeps a copy of the policy set and ignores the schema, so it never fails. A later call replaces
// the kept set.
std::expected<void, Error> CedarPolicyEngine::prepare(const cedar::PolicySet& policy_set,
                                                      const cedar::Schema& /*schema*/) {
    policy_set_ = policy_set;
    return {};
}

EngineResponse CedarPolicyEngine::decide(const cedar::Request& request, const cedar::Entities& entities) const {
    EngineResponse response;
    // Before `prepare`, every request is a Deny with the single not-prepared error.
    if (!policy_set_) {
        response.errors.emplace_back(POLICY_ENGINE_NOT_PREPARED);
        response.decision = Decision::Deny;
        return response;
    }
    cedar::Response answer = cedar::is_authorized(request, *policy_set_, entities);
    response.reasons = std::move(answer.reasons);
    response.errors.reserve(answer.errors.size());
    for (const auto& error : answer.errors) response.errors.push_back(error.to_string());
    // Any engine decision other than Allow becomes Deny.
    response.decision = answer.decision == cedar::Decision::Allow ? Decision::Allow : Decision::Deny;
    return response;
}

std::expected<void, Error> HistoryTemporalEngine::prepare(std::span<const TemporalMonitor> monitors,
                                                          const cedar::Schema& /*schema*/,
                                                          std::span<const EventDescriptor> descriptors) {
    // A fixed engine's stores may already have dropped fields that new monitors could read, so a
    // second preparation is an internal error.
    if (fixed_ && prepared_) base::internal_error(std::string(FIXED_MONITORS_PREPARED_AGAIN));
    prepared_ = true;
    monitors_.assign(monitors.begin(), monitors.end());
    descriptors_.assign(descriptors.begin(), descriptors.end());
    if (fixed_) {
        std::vector<std::string> paths;
        std::vector<std::string> names;
        bool known = true;
        // `known` stays true only if every monitor's reads are known. Once one is not,
        // short-circuiting stops further appends.
        for (const auto& monitor : monitors_) {
            known = known && append_fields_read(monitor.condition, paths) &&
                    append_environment_read(monitor.condition, names);
        }
        // If any read is unknown, both selections stay empty and `restrict_store` leaves stores
        // whole.
        if (known) {
            kept_fields_.emplace(paths);
            kept_environment_.emplace(std::move(names));
        }
        // Stores that already hold events are cut down too, not only those made later in
        // `observe`.
        if (auto* single = std::get_if<Single>(&history_)) restrict_store(single->events);
        if (auto* partitioned = std::get_if<Partitioned>(&history_)) {
            for (auto& [key, store] : partitioned->by_key) restrict_store(store);
        }
    }
    // Summaries are rebuilt from the whole existing history, since the monitors may have changed.
    summarise_monitors();
    return {};
}

void HistoryTemporalEngine::restrict_store(EventStore& store) const {
    if (!kept_fields_) return;
    // Without monitors nothing looks back: the time points and the count
    // that `evaluate_monitors` asks for are all there is to keep.
    if (monitors_.empty()) {
        store.keep_count_only();
    } else {
        store.keep_only(*kept_fields_, *kept_environment_);
    }
}

void HistoryTemporalEngine::summarise_monitors() {
    summaries_ = Summaries{};
    partition_summaries_.clear();
    partition_meanings_.clear();
    // Partition meanings must exist before `summarise_history` runs, because it reads them once
    // time went back.
    if (const auto* partitioned = std::get_if<Partitioned>(&history_)) {
        partition_meanings_ = partition_meanings(monitors_, descriptors_, partitioned->pins);
    }
    if (const auto* single = std::get_if<Single>(&history_)) {
        summarise_history(summaries_, History(single->events));
        return;
    }
    for (const auto& [key, store] : std::get<Partitioned>(history_).by_key) {
        // A partition gets summaries only when it holds at least 64 events or its time points went
        // back. One with 10 in-order events is left to the evaluator.
        if (!monitors_.empty() && (store.size() >= SUMMARISED_PARTITION_EVENTS || went_back(History(store)))) {
            summarise_history(partition_summaries_[key], History(store));
        }
    }
}

// Resets `summaries`, then chooses one summary per monitor and replays the whole history into
// them.
void HistoryTemporalEngine::summarise_history(Summaries& summaries, History history) const {
    summaries = Summaries{};
    // Without monitors a fixed store keeps only the count: no time points to read.
    if (monitors_.empty()) return;
    summaries.time_went_back = went_back(history);
    bool any = false;
    for (std::size_t k = 0; k < monitors_.size(); ++k) {
        const TemporalCondition& condition = monitors_[k].condition;
        // In order, the plain summary applies. After time went back, a partition meaning's
        // look-back judge is used where one exists. Otherwise the summary keeps every time point.
        // With one history `partition_meanings_` is empty, so it takes the last branch.
        if (!summaries.time_went_back) {
            summaries.each.push_back(summarise(condition));
        } else if (k < partition_meanings_.size() && partition_meanings_[k]) {
            summaries.each.push_back(judge_look_backs(*partition_meanings_[k]));
        } else {
            // Windows kept in time order, the look-backs left to the monitor.
            summaries.each.push_back(summarise(condition, summaries::TimeOrder::MayGoBack));
        }
        any = any || summaries.each.back() != nullptr;
    }
    // When no monitor got a summary, `each` is emptied so `observe_newest` returns at once and the
    // evaluator judges every monitor.
    if (!any) {
        summaries.each.clear();
        return;
    }
    // Events observed before the monitors were known.
    for (std::size_t position = 0; position < history.size(); ++position) {
        for (auto& summary : summaries.each) {
            if (summary) summary->observe(history, position);
        }
    }
}

void HistoryTemporalEngine::observe_newest(Summaries& summaries, History history) const {
    if (summaries.each.empty()) return;  // the evaluator judges every monitor
    // Callers push the event first, so the history is never empty here.
    const std::size_t newest = history.size() - 1;
    // The first step back, such as time point 3 after 5, breaks windows trimmed by time. The
    // summaries are rebuilt from the whole history in the time-may-go-back form. Later steps back
    // are then observed normally.
    if (!summaries.time_went_back && newest > 0 && history.timepoint(newest) < history.timepoint(newest - 1)) {
        summarise_history(summaries, history);
        return;
    }
    for (auto& summary : summaries.each) {
        if (summary) summary->observe(history, newest);
    }
}

void HistoryTemporalEngine::observe(const TraceEvent& event) {
    if (auto* single = std::get_if<Single>(&history_)) {
        single->events.push_back(event);
        observe_newest(summaries_, History(single->events));
        return;
    }
    auto& partitioned = std::get<Partitioned>(history_);
    // The key is formed from the event's values at the pinned field paths, in pin order.
    std::string key = partition_key(pinned_fields_, event);
    auto it = partitioned.by_key.find(key);
    // A new partition's store is restricted before its first event, so fixed mode trims from the
    // start.
    if (it == partitioned.by_key.end()) {
        it = partitioned.by_key.emplace(key, EventStore{}).first;
        restrict_store(it->second);
    }
    it->second.push_back(event);
    const History history(it->second);
    const std::size_t newest = history.size() - 1;
    // Existing summaries follow the new event. Otherwise summaries start when the size reaches
    // exactly 64 (it grows by one per event, so this happens once) or at the first step back.
    if (auto summaries = partition_summaries_.find(key); summaries != partition_summaries_.end()) {
        observe_newest(summaries->second, history);
    } else if (!monitors_.empty() && (history.size() == SUMMARISED_PARTITION_EVENTS ||
                                      (newest > 0 && history.timepoint(newest) < history.timepoint(newest - 1)))) {
        // Once time goes back, a partition's conditions as written no longer
        // mean what the single history's relativized ones do: only the
        // look-back monitor judges them so, however short the history.
        summarise_history(partition_summaries_[key], history);
    }
    // Set last; `evaluate_monitors` judges the partition named here.
    partitioned.current_key = std::move(key);
}

std::expected<TemporalResults, std::string> HistoryTemporalEngine::evaluate_monitors() const {
    const EventStore* events = nullptr;
    Summaries* summaries = nullptr;
    if (const auto* single = std::get_if<Single>(&history_)) {
        events = &single->events;
        summaries = &summaries_;
    } else {
        const auto& partitioned = std::get<Partitioned>(history_);
        // Before any event is observed there is no current key, so evaluation fails with
        // `NO_EVENT_OBSERVED`.
        if (partitioned.current_key) {
            const auto it = partitioned.by_key.find(*partitioned.current_key);
            if (it != partitioned.by_key.end()) events = &it->second;
            const auto kept = partition_summaries_.find(*partitioned.current_key);
            // A partition without summaries leaves `summaries` null, so every monitor goes to the
            // judge.
            if (kept != partition_summaries_.end()) summaries = &kept->second;
        }
    }
    if (events == nullptr || events->empty()) return std::unexpected(std::string(NO_EVENT_OBSERVED));

    TemporalResults results;
    // The environment of the newest event is built only for monitors to read.
    if (monitors_.empty()) return results;
    const History history(*events);
    const std::size_t newest = history.size() - 1;
    const Bindings bindings = event_bindings(history, newest);
    // One judge serves all monitors without a summary, so work they share is done once.
    Judge judge(history);  // for the monitors without a summary
    for (std::size_t k = 0; k < monitors_.size(); ++k) {
        MonitorSummary* summary =
            summaries != nullptr && k < summaries->each.size() ? summaries->each[k].get() : nullptr;
        const bool holds = summary != nullptr ? summary->holds(history, newest, bindings)
                                      : judge.holds(newest, bindings, monitors_[k].condition);
        // Checked after each monitor. The whole evaluation fails with the key of the monitor at
        // which the work limit was found spent.
        if (judge.exhausted()) return std::unexpected(work_limit_message(monitors_[k].key));
        // A key that appears twice keeps the later monitor's value.
        results.insert_or_assign(monitors_[k].key, holds);
    }
    return results;
}

// Replaces the history with an empty partitioned one, so events observed before are no longer
// kept, and drops every summary.
void HistoryTemporalEngine::set_partitions(std::span<const EventPin> pins) {
    Partitioned partitioned;
    partitioned.pins.assign(pins.begin(), pins.end());
    pinned_fields_.clear();
    // The field paths are kept in pin order, the order `partition_key` reads them.
    for (const auto& pin : partitioned.pins) pinned_fields_.push_back(pin.field_path);
    history_ = std::move(partitioned);
    summaries_ = Summaries{};
    partition_summaries_.clear();
}

}  // namespace kestrum
