/*
 * Keeps every observed event in a plain list per partition key, with a single list under the empty
 * key until partitions are set, and judges each monitor with the reference evaluator over the
 * newest event's partition only. `prepare` copies the monitors and descriptors and computes the
 * relativized meanings only if partitioning is already on. `set_partitions` turns partitioning on,
 * recomputes those meanings and drops every stored history, so calling it discards whatever
 * `observe` has built. `evaluate_monitors` uses a monitor's relativized meaning only when that
 * partition's time points ever went back.
 */
#include "authorize/plain_engine.h"

#include "authorize/partition_key.h"
#include "interpreter/bindings.h"
#include "interpreter/reference_eval.h"

namespace kestrum {

std::expected<void, Error> PlainTemporalEngine::prepare(std::span<const TemporalMonitor> monitors,
                                                        const cedar::Schema& /*schema*/,
                                                        std::span<const EventDescriptor> descriptors) {
    monitors_.assign(monitors.begin(), monitors.end());
    descriptors_.assign(descriptors.begin(), descriptors.end());
    // Left empty when not partitioned, and `evaluate_monitors` then falls back to each monitor's
    // own condition through its bounds check.
    partition_meanings_ = partitioned_ ? partition_meanings(monitors_, descriptors_, pins_)
                                       : std::vector<std::optional<TemporalCondition>>{};
    return {};
}

void PlainTemporalEngine::observe(const TraceEvent& event) {
    // One history is the partition of the empty key.
    std::string key = partitioned_ ? partition_key(pinned_fields_, event) : std::string();
    // The key is remembered so that evaluation reads only the partition the newest event joined.
    by_key_[key].push_back(event);
    current_key_ = std::move(key);
}

std::expected<TemporalResults, std::string> PlainTemporalEngine::evaluate_monitors() const {
    // Zero holds before any `observe` and again right after `set_partitions`, which resets the
    // current key.
    if (current_size() == 0) return std::unexpected(std::string(NO_EVENT_OBSERVED));
    const std::vector<TraceEvent>& events = by_key_.find(*current_key_)->second;
    const History history(events);
    const std::size_t newest = events.size() - 1;
    const Bindings bindings = event_bindings(history, newest);
    bool went_back = false;
    // True if any neighbouring pair decreases anywhere in the partition. For example, time points
    // 5, 7, 6 set it at position 2, and it stays set for every later call.
    for (std::size_t position = 1; position < events.size(); ++position) {
        went_back = went_back || events[position].timepoint < events[position - 1].timepoint;
    }
    TemporalResults results;
    for (std::size_t k = 0; k < monitors_.size(); ++k) {
        // The size check covers the empty meanings vector, and a nullopt meaning keeps the
        // monitor's written condition.
        const bool relativized = went_back && k < partition_meanings_.size() && partition_meanings_[k];
        const TemporalCondition& condition = relativized ? *partition_meanings_[k] : monitors_[k].condition;
        results.insert_or_assign(monitors_[k].key, reference::eval(history, newest, bindings, condition));
    }
    return results;
}

void PlainTemporalEngine::set_partitions(std::span<const EventPin> pins) {
    partitioned_ = true;
    pins_.assign(pins.begin(), pins.end());
    partition_meanings_ = partition_meanings(monitors_, descriptors_, pins_);
    pinned_fields_.clear();
    for (const EventPin& pin : pins) pinned_fields_.push_back(pin.field_path);
    by_key_.clear();
    current_key_.reset();
}

std::size_t PlainTemporalEngine::current_size() const {
    if (!current_key_) return 0;
    const auto it = by_key_.find(*current_key_);
    return it == by_key_.end() ? 0 : it->second.size();
}

}  // namespace kestrum
