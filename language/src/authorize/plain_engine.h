// The temporal engine by definition: whole events in plain lists (one, or
// one per partition key once partitioned) and every monitor judged by the
// plain evaluator (reference_eval.h). Its cost grows with the history; it is
// what the default engine's summaries and memos are checked and measured
// against. A partition whose time points went back judges each condition
// without binders by its relativized form (see `partition_meanings`).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "authorize/backends.h"

namespace kestrum {

class PlainTemporalEngine final : public TemporalEngine {
public:
    std::expected<void, Error> prepare(std::span<const TemporalMonitor> monitors, const cedar::Schema& schema,
                                       std::span<const EventDescriptor> descriptors) override;
    void observe(const TraceEvent& event) override;
    std::expected<TemporalResults, std::string> evaluate_monitors() const override;
    bool supports_partitioning() const override { return true; }
    void set_partitions(std::span<const EventPin> pins) override;

    // Events of the current history (the newest event's partition).
    std::size_t current_size() const;
    const std::vector<TemporalMonitor>& monitors() const { return monitors_; }

private:
    std::vector<TemporalMonitor> monitors_;
    std::vector<EventDescriptor> descriptors_;
    std::vector<std::optional<TemporalCondition>> partition_meanings_;
    bool partitioned_ = false;
    std::vector<EventPin> pins_;
    std::vector<std::vector<std::string>> pinned_fields_;
    std::map<std::string, std::vector<TraceEvent>, std::less<>> by_key_;
    std::optional<std::string> current_key_;
};

}  // namespace kestrum
