// The built-in backends: the policy engine's own authorizer, and the event
// history judged from monitor summaries where they apply, else by the
// temporal evaluator (one judge for all monitors of a decision, so work they
// share is done once).
#include "authorize/backends.h"

#include "authorize/partition_key.h"
#include "base/internal_error.h"
#include "cedar/authorizer.h"
#include "interpreter/bindings.h"
#include "interpreter/eval.h"
#include "interpreter/judge.h"

namespace kestrum {

namespace {

constexpr std::string_view FIXED_MONITORS_PREPARED_AGAIN =
    "HistoryTemporalEngine: an engine whose monitors were promised fixed is prepared again";

}  // namespace

std::expected<void, Error> CedarPolicyEngine::prepare(const cedar::PolicySet& policy_set,
                                                      const cedar::Schema& /*schema*/) {
    policy_set_ = policy_set;
    return {};
}

EngineResponse CedarPolicyEngine::decide(const cedar::Request& request, const cedar::Entities& entities) const {
    EngineResponse response;
    if (!policy_set_) {
        response.errors.emplace_back(POLICY_ENGINE_NOT_PREPARED);
        response.decision = Decision::Deny;
        return response;
    }
    cedar::Response answer = cedar::is_authorized(request, *policy_set_, entities);
    response.reasons = std::move(answer.reasons);
    response.errors.reserve(answer.errors.size());
    for (const auto& error : answer.errors) response.errors.push_back(error.to_string());
    response.decision = answer.decision == cedar::Decision::Allow ? Decision::Allow : Decision::Deny;
    return response;
}

std::expected<void, Error> HistoryTemporalEngine::prepare(std::span<const TemporalMonitor> monitors,
                                                          const cedar::Schema& /*schema*/,
                                                          std::span<const EventDescriptor> /*descriptors*/) {
    if (fixed_ && prepared_) base::internal_error(std::string(FIXED_MONITORS_PREPARED_AGAIN));
    prepared_ = true;
    monitors_.assign(monitors.begin(), monitors.end());
    if (fixed_) {
        std::vector<std::string> paths;
        std::vector<std::string> names;
        bool known = true;
        for (const auto& monitor : monitors_) {
            known = known && append_fields_read(monitor.condition, paths) &&
                    append_environment_read(monitor.condition, names);
        }
        if (known) {
            kept_fields_.emplace(paths);
            kept_environment_.emplace(std::move(names));
        }
        if (auto* single = std::get_if<Single>(&history_)) restrict_store(single->events);
        if (auto* partitioned = std::get_if<Partitioned>(&history_)) {
            for (auto& [key, store] : partitioned->by_key) restrict_store(store);
        }
    }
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
    summaries_.clear();
    const auto* single = std::get_if<Single>(&history_);
    if (single == nullptr || !in_time_order_) return;
    bool any = false;
    for (const auto& monitor : monitors_) {
        summaries_.push_back(summarise(monitor.condition));
        any = any || summaries_.back() != nullptr;
    }
    if (!any) {
        summaries_.clear();
        return;
    }
    // Events observed before the monitors were known.
    const History history(single->events);
    for (std::size_t position = 0; position < history.size(); ++position) {
        for (auto& summary : summaries_) {
            if (summary) summary->observe(history, position);
        }
    }
}

void HistoryTemporalEngine::observe(const TraceEvent& event) {
    if (auto* single = std::get_if<Single>(&history_)) {
        if (!single->events.empty() && event.timepoint < single->events.newest().timepoint) {
            in_time_order_ = false;
            summaries_.clear();
        }
        single->events.push_back(event);
        const History history(single->events);
        for (auto& summary : summaries_) {
            if (summary) summary->observe(history, history.size() - 1);
        }
        return;
    }
    auto& partitioned = std::get<Partitioned>(history_);
    std::string key = partition_key(pinned_fields_, event);
    auto it = partitioned.by_key.find(key);
    if (it == partitioned.by_key.end()) {
        it = partitioned.by_key.emplace(key, EventStore{}).first;
        restrict_store(it->second);
    }
    it->second.push_back(event);
    partitioned.current_key = std::move(key);
}

std::expected<TemporalResults, std::string> HistoryTemporalEngine::evaluate_monitors() const {
    const EventStore* events = nullptr;
    if (const auto* single = std::get_if<Single>(&history_)) {
        events = &single->events;
    } else {
        const auto& partitioned = std::get<Partitioned>(history_);
        if (partitioned.current_key) {
            const auto it = partitioned.by_key.find(*partitioned.current_key);
            if (it != partitioned.by_key.end()) events = &it->second;
        }
    }
    if (events == nullptr || events->empty()) return std::unexpected(std::string(NO_EVENT_OBSERVED));

    TemporalResults results;
    // The environment of the newest event is built only for monitors to read.
    if (monitors_.empty()) return results;
    const History history(*events);
    const std::size_t newest = history.size() - 1;
    const Bindings bindings = event_bindings(history, newest);
    Judge judge(history);  // for the monitors without a summary
    for (std::size_t k = 0; k < monitors_.size(); ++k) {
        const bool summarised = !summaries_.empty() && summaries_[k];
        const bool holds = summarised ? summaries_[k]->holds(history, newest, bindings)
                                      : judge.holds(newest, bindings, monitors_[k].condition);
        if (judge.exhausted()) return std::unexpected(work_limit_message(monitors_[k].key));
        results.insert_or_assign(monitors_[k].key, holds);
    }
    return results;
}

void HistoryTemporalEngine::set_partitions(std::span<const EventPin> pins) {
    Partitioned partitioned;
    partitioned.pins.assign(pins.begin(), pins.end());
    pinned_fields_.clear();
    for (const auto& pin : partitioned.pins) pinned_fields_.push_back(pin.field_path);
    history_ = std::move(partitioned);
    summaries_.clear();
}

}  // namespace kestrum
