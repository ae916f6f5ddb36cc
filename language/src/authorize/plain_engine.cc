#include "authorize/plain_engine.h"

#include "authorize/partition_key.h"
#include "interpreter/bindings.h"
#include "interpreter/reference_eval.h"

namespace kestrum {

std::expected<void, Error> PlainTemporalEngine::prepare(std::span<const TemporalMonitor> monitors,
                                                        const cedar::Schema& /*schema*/,
                                                        std::span<const EventDescriptor> /*descriptors*/) {
    monitors_.assign(monitors.begin(), monitors.end());
    return {};
}

void PlainTemporalEngine::observe(const TraceEvent& event) {
    // One history is the partition of the empty key.
    std::string key = partitioned_ ? partition_key(pinned_fields_, event) : std::string();
    by_key_[key].push_back(event);
    current_key_ = std::move(key);
}

std::expected<TemporalResults, std::string> PlainTemporalEngine::evaluate_monitors() const {
    if (current_size() == 0) return std::unexpected(std::string(NO_EVENT_OBSERVED));
    const std::vector<TraceEvent>& events = by_key_.find(*current_key_)->second;
    const History history(events);
    const std::size_t newest = events.size() - 1;
    const Bindings bindings = event_bindings(history, newest);
    TemporalResults results;
    for (const TemporalMonitor& monitor : monitors_) {
        results.insert_or_assign(monitor.key, reference::eval(history, newest, bindings, monitor.condition));
    }
    return results;
}

void PlainTemporalEngine::set_partitions(std::span<const EventPin> pins) {
    partitioned_ = true;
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
