// The built-in backends: the policy engine's own authorizer, and the event
// history judged by the temporal evaluator (one judge for all monitors of a
// decision, so work they share is done once).
#include "authorize/backends.h"

#include "authorize/partition_key.h"
#include "cedar/authorizer.h"
#include "interpreter/bindings.h"
#include "interpreter/eval.h"

namespace kestrum {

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
    monitors_.assign(monitors.begin(), monitors.end());
    return {};
}

void HistoryTemporalEngine::observe(const TraceEvent& event) {
    if (auto* single = std::get_if<Single>(&history_)) {
        single->events.push_back(event);
        return;
    }
    auto& partitioned = std::get<Partitioned>(history_);
    std::string key = partition_key(pinned_fields_, event);
    auto it = partitioned.by_key.find(key);
    if (it == partitioned.by_key.end()) it = partitioned.by_key.emplace(key, std::vector<TraceEvent>{}).first;
    it->second.push_back(event);
    partitioned.current_key = std::move(key);
}

std::expected<TemporalResults, std::string> HistoryTemporalEngine::evaluate_monitors() const {
    const std::vector<TraceEvent>* events = nullptr;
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

    const History history(*events);
    const std::size_t newest = history.size() - 1;
    const Bindings bindings = event_bindings(history, newest);
    TemporalResults results;
    for (auto& [key, holds] : judge_monitors(history, newest, bindings, monitors_)) {
        results.insert_or_assign(std::move(key), holds);
    }
    return results;
}

void HistoryTemporalEngine::set_partitions(std::span<const EventPin> pins) {
    Partitioned partitioned;
    partitioned.pins.assign(pins.begin(), pins.end());
    pinned_fields_.clear();
    for (const auto& pin : partitioned.pins) pinned_fields_.push_back(pin.field_path);
    history_ = std::move(partitioned);
}

}  // namespace kestrum
