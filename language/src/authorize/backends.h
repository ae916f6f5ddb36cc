// The three pluggable backends an `Authorizer` reaches the policy engine, the
// event history and provider values through, and the two built-in ones it
// installs when its caller supplies none.
//
// `HistoryTemporalEngine` keeps every observed event for its whole life, one
// history or one per partition key, each in a compact `EventStore`: nothing
// is pruned, since once a time point goes back a window may reach any
// earlier event, and a later
// `prepare` may bring monitors that look back over all of them. The monitors
// of the shapes window_summaries.h lists are judged from summaries kept up to
// date in `observe`, at a cost that does not grow with the history (with one
// history per key, once the key's history is long enough to need them); the
// others by the evaluator.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cedar/entities.h"
#include "cedar/policy.h"
#include "cedar/request.h"
#include "cedar/schema.h"
#include "cedarify/lowering.h"
#include "error/error.h"
#include "event_schema/expand.h"
#include "interpreter/history.h"
#include "interpreter/value.h"
#include "authorize/window_summaries.h"

namespace kestrum {

enum class Decision : std::uint8_t { Allow = 0, Deny = 1 };

// What a policy engine answers for one request.
struct EngineResponse {
    std::vector<std::string> reasons;  // ids of the determining policies, in the engine's order
    std::vector<std::string> errors;   // one text per evaluation error
    Decision decision = Decision::Deny;

    bool operator==(const EngineResponse&) const = default;
};

// Monitor key to its value at the newest event, keys in byte order.
using TemporalResults = std::map<std::string, bool, std::less<>>;

// What a provider resolver answers for one call.
struct ProviderResolution {
    struct Resolved {
        Value value;
        bool operator==(const Resolved&) const = default;
    };
    struct Unhandled {
        bool operator==(const Unhandled&) const = default;
    };
    struct Failed {
        std::string error;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Resolved, Unhandled, Failed> outcome;

    bool operator==(const ProviderResolution&) const = default;
};

// One expanded event as a temporal engine is told about it.
struct EventDescriptor {
    std::vector<std::string> action_path;
    std::string action_id;
    std::string kind;
    std::vector<FlatField> fields;  // every leaf, sorted by dotted path
    std::vector<EventPin> pins;
    bool decision = false;

    bool operator==(const EventDescriptor&) const = default;
};

class PolicyEngine {
public:
    virtual ~PolicyEngine() = default;
    // Runs before the first decision; may run again, replacing what it kept.
    virtual std::expected<void, Error> prepare(const cedar::PolicySet& policy_set,
                                               const cedar::Schema& schema) = 0;
    // Never fails: trouble is reported in the response's errors.
    virtual EngineResponse decide(const cedar::Request& request, const cedar::Entities& entities) const = 0;
};

class TemporalEngine {
public:
    virtual ~TemporalEngine() = default;
    virtual std::expected<void, Error> prepare(std::span<const TemporalMonitor> monitors,
                                               const cedar::Schema& schema,
                                               std::span<const EventDescriptor> descriptors) = 0;
    virtual void observe(const TraceEvent& event) = 0;
    // Every monitor judged at the newest event of the current history.
    virtual std::expected<TemporalResults, std::string> evaluate_monitors() const = 0;
    virtual bool supports_partitioning() const = 0;
    // From now on one history per key formed from the pinned fields.
    virtual void set_partitions(std::span<const EventPin> pins) = 0;
    // The event arguments the history keeps, when it keeps fewer than all:
    // a request need carry no others.
    virtual const FieldSelection* fields_kept() const { return nullptr; }
};

class ProviderResolver {
public:
    virtual ~ProviderResolver() = default;
    // `path`: the provider name split at "::"; `args`: the call's values in order.
    virtual ProviderResolution resolve(std::span<const std::string> path, std::span<const Value> args) = 0;
};

// With one history per partition key, the conditions are used as written:
// while time points never decrease, a partition's history then answers as
// the single history answers their relativized forms. Once time goes back it
// does not (`previous` as written is the event just before, relativized the
// last pinned event inside the window), so from then on a partition judges
// the relativized form of each condition without binders, the single
// history's meaning; nullopt for the others and where relativizing fails.
std::vector<std::optional<TemporalCondition>> partition_meanings(std::span<const TemporalMonitor> monitors,
                                                                 std::span<const EventDescriptor> descriptors,
                                                                 std::span<const EventPin> pins);

inline constexpr std::string_view POLICY_ENGINE_NOT_PREPARED = "policy engine was not prepared";
inline constexpr std::string_view NO_EVENT_OBSERVED = "no event observed";

// Decides with the engine's own authorizer over the prepared policy set.
class CedarPolicyEngine final : public PolicyEngine {
public:
    std::expected<void, Error> prepare(const cedar::PolicySet& policy_set, const cedar::Schema& schema) override;
    EngineResponse decide(const cedar::Request& request, const cedar::Entities& entities) const override;

private:
    std::optional<cedar::PolicySet> policy_set_;
};

class HistoryTemporalEngine final : public TemporalEngine {
public:
    // `Fixed`: the owner prepares the engine once and never again, so events
    // observed after that keep only the fields its monitors can read, the
    // newest only the names of its environment they can read, and with no
    // monitors at all only their count; preparing it a second time stops.
    // `MayChange`: every event is kept whole, for monitors yet to come.
    enum class Monitors : std::uint8_t { MayChange, Fixed };

    explicit HistoryTemporalEngine(Monitors monitors = Monitors::MayChange) : fixed_(monitors == Monitors::Fixed) {}

    // One history, or one per partition key once `set_partitions` ran.
    // Events before the newest of their store keep only what look-backs
    // read: action, kind, fields and time point.
    struct Single {
        EventStore events;  // observation order
    };
    struct Partitioned {
        std::vector<EventPin> pins;
        std::optional<std::string> current_key;  // key of the last observed event
        std::map<std::string, EventStore, std::less<>> by_key;
    };
    using EventHistory = std::variant<Single, Partitioned>;

    std::expected<void, Error> prepare(std::span<const TemporalMonitor> monitors, const cedar::Schema& schema,
                                       std::span<const EventDescriptor> descriptors) override;
    void observe(const TraceEvent& event) override;
    std::expected<TemporalResults, std::string> evaluate_monitors() const override;
    bool supports_partitioning() const override { return true; }
    void set_partitions(std::span<const EventPin> pins) override;
    const FieldSelection* fields_kept() const override { return kept_fields_ ? &*kept_fields_ : nullptr; }

    const std::vector<TemporalMonitor>& monitors() const { return monitors_; }
    const EventHistory& history() const { return history_; }

    // A partition's monitors are summarised once its history holds this many
    // events: until then the evaluator's scans are short, and summaries for
    // each of many small partitions would cost more than their histories.
    static constexpr std::size_t SUMMARISED_PARTITION_EVENTS = 64;

private:
    // Per monitor, its summary kept up to date as events arrive, or nullptr
    // when the evaluator judges it. Most summaries trim their windows by
    // time: once a time point goes back in the history, they are made again
    // to keep every time point (window_summaries.h), their look-backs judged
    // by the look-back monitor (look_back_monitor.h); a partition's
    // look-backs relativized to it are the monitor's, and what no summary
    // reads is the evaluator's.
    struct Summaries {
        std::vector<std::unique_ptr<MonitorSummary>> each;
        bool time_went_back = false;
    };
    void summarise_monitors();
    void summarise_history(Summaries& summaries, History history) const;
    void observe_newest(Summaries& summaries, History history) const;
    // With fixed monitors, what each store keeps of an event.
    void restrict_store(EventStore& store) const;

    std::vector<TemporalMonitor> monitors_;
    std::vector<EventDescriptor> descriptors_;
    EventHistory history_ = Single{};
    // One history's summaries, or those of each partition long enough.
    mutable Summaries summaries_;
    mutable std::map<std::string, Summaries, std::less<>> partition_summaries_;
    // The field paths of the partition pins, kept beside them for the keys.
    std::vector<std::vector<std::string>> pinned_fields_;
    // With one history per key: per monitor, what it means there once time
    // went back (see `partition_meanings`).
    std::vector<std::optional<TemporalCondition>> partition_meanings_;
    bool fixed_ = false;
    bool prepared_ = false;
    // With fixed monitors once prepared: the event fields and the names of
    // the decided event's environment they can read (all the history keeps
    // of later events), or none when some monitor's reads are not known.
    std::optional<FieldSelection> kept_fields_;
    std::optional<EnvironmentSelection> kept_environment_;
};

}  // namespace kestrum
