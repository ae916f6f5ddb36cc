// The windows a summary reads: the events a predicate matched inside
// `within W`, tallied per key of the fields it compares with the decided
// event's terms (keyed_slots.h), each keeping only what its tally needs
// (window_tallies.h). Windows are trimmed by time, so they hold only while
// time points never decrease; once time has gone back, windows keep every
// time point of a key in order instead (time_point_trees.h) and read the
// window as a range of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "authorize/predicate_keys.h"
#include "authorize/signed_patterns.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"

namespace kestrum::summaries {

class Window {
public:
    virtual ~Window() = default;
    virtual void observe(History history, std::size_t position) = 0;
    // The tally of the key the decided event asks for at the newest event
    // `i`; 0 when no event of that key lies inside the window. A sum is
    // exact here, so that sums of several windows clamp only once.
    virtual __int128 exact_tally(History history, std::size_t i, const Bindings& bindings) = 0;
    // The tally clamped to the 64-bit range, as the aggregate reads it.
    std::int64_t tally(History history, std::size_t i, const Bindings& bindings);
    virtual std::size_t keys_kept() const = 0;
};

using WindowPtr = std::unique_ptr<Window>;

// What a window tallies: its events, the sum of the bound field's Longs, or
// the bound field's distinct values.
enum class TallyKind : std::uint8_t { Count, Sum, Distinct };

// Whether the time points of the events a window takes in never decrease,
// or may go back.
enum class TimeOrder : std::uint8_t { NeverBack, MayGoBack };

// The window of `predicate` within `within`, whose fields may bind only
// `variable` (required when not null); nullptr when the window is not an
// interval or the predicate reads what a window cannot key.
WindowPtr window_of(TallyKind kind, const WithinSpec& within, const TemporalCondition::Predicate& predicate,
                    const std::string* variable, TimeOrder order);

// The window of a pattern already read (predicate_keys.h); nullptr when the
// window is not an interval.
WindowPtr window_of(TallyKind kind, const WithinSpec& within, Pattern pattern, TimeOrder order);

// The window of the union of `disjuncts` (signed_patterns.h), at least one,
// all keyed alike: an event counts for each disjunct it matches, which adds
// nothing to the distinct values an event adds once.
WindowPtr window_of(TallyKind kind, const WithinSpec& within, std::vector<Disjunct> disjuncts, TimeOrder order);

}  // namespace kestrum::summaries
