// The past-time monitor for conditions without binders (see
// look_back_monitor.h).
//
// The condition is compiled into steps in bottom-up order. At every event
// each step's value there is computed from its operands' values there and,
// for a look-back, from what it kept of earlier events. Position j lies in
// the window of position i when j <= i, ts(j) <= ts(i) and
// ts(i) - ts(j) <= W. The meanings kept, with i the newest position:
// - `formerly within W X`: X held at some j in the window of i. Kept: the
//   time points at which X held; asked for one in [ts(i) - W, ts(i)].
// - `previous within W X`: i > 0, i - 1 lies in the window of i and X held
//   at i - 1. Kept: X's value at the position before.
// - `L since within W R`: R held at some j in the window of i and L at
//   every position in (j, i]. Kept: the time points at which R held since
//   L last failed (forgotten where it fails; R's own position counts).
// - relativized `previous` (Π the pin condition, X' = X with Π in front
//   unless anchored): X' held at some j < i in the window and Π at no
//   position of the window strictly between j and i. Kept: per time point
//   the newest position where X' or Π held, tagged X' when X' did. It holds
//   exactly when the newest such position in the window (before i) is
//   tagged X': any position where only Π held is newer than every X' below
//   it, and an X' position newer than every Π position has nothing between.
// - relativized `since`: R' held at some j in the window and L at every
//   position of the window in (j, i] where Π holds. The same, with breaks
//   (Π and not L) for Π and R' for X', position i included: R' wins at its
//   own position, as only the positions after j must keep L.
// While time points never decrease, the newest kept time point is the only
// one that can lie in a later window; once one goes back, every one is kept
// (time_marks.h), and the monitor is built again from the history in that
// mode.
//
// The condition reads the decided request in two ways: event predicates
// compare fields with its terms (the pins, `input.rid: context.input.rid`,
// `callerResource: resource`), and comparisons read it alone
// (`context.input.n > 0`), each one truth value per decision. The value of
// every step at a position is fixed once the position is taken in, given
// those values: they form the key of the state kept.
// - The comparisons' truth values pick a `World`: one set of state per
//   combination that decisions asked for, built from the history when
//   first asked for.
// - Within a world, the terms' values pick a table of state. Predicates
//   that compare fields with terms read a set of terms each (a level).
//   When the levels nest (the pins, then the pins and a request id), a table
//   is kept per level and values of that level's terms carried by some
//   event: a key is served by the table of its deepest level whose values
//   some event carried, or by the table of a key no event carried
//   (`unseen`). A table is made where an event first carries its values,
//   from the table that served them until then, and dropped once its state
//   equals that table's again (the state then evolves alike). When the
//   levels do not nest, a table is kept per whole key a decision asked for,
//   built from the unseen key's state; it takes in every event. A key some
//   earlier event carried a value of would be read from the whole history:
//   it is judged by the evaluator instead, within the work of a few
//   readings (`JUDGED_WORK_PER_EVENT`), and only where that does not
//   suffice is it read and kept.
// - Tables of one level whose values agree on the level below form a group:
//   at an event that none of them carries at its own level, every predicate
//   reads the same for all of them. Within a group, tables of equal state
//   share one `Class`, moved once per event; a table the event carries moves
//   apart, and classes whose states become equal join again. While time
//   points never decrease a mark keeps no position (only the newest counts)
//   and is forgotten once no later window reaches it, so the states of keys
//   whose events lie alike in the windows meet: at time point 0 an event
//   costs the few classes, whatever the number of keys. With advancing
//   time points, keys whose marks differ in time stay apart while their
//   marks lie in the windows. Once time goes back every mark is kept, but
//   states are compared for what later events can read of them (time
//   points, tags, the order of positions: TimeMarks::reads_alike), so keys
//   whose marks fell at the same time points still share a class. Marks are
//   persistent and compared by digests kept as they change, so a key taken
//   apart from its class copies nothing and joins it again at the cost of
//   what it changed, however many marks they share.
// - Look-backs that read no predicate of a group's own level (a relativized
//   `previous pay` in a group of request ids: the pins alone) answer alike
//   for all of its tables: the group keeps and moves them once
//   (`Group::shared`), and its classes keep only the look-backs reading
//   their own level, so that an event of the principal moves one state for
//   those, not one per request id.
// - A relativized `previous` keyed by a request id marks every id at each
//   of the principal's events, where its pin condition holds. Where that
//   condition holds only at events carrying values of its level, the world
//   keeps where it held once per value (`World::pins`, numbered as put) and
//   each key only the marks of its own operand, stamped with the number of
//   pins put up to them: the key's newest mark in the window answers where
//   no pin there is newer (a pin at its own event is not).
// - Once time points went back, an operand true for every key but the few
//   an event carries (`Π && !view{ id }`) would put a mark for every key at
//   every event, and marks kept for good differ per key forever. Where it is
//   the pins and a reading, a relativized `previous` answers by the newest
//   pin before the event, whose operand the world keeps once per pin for a
//   key no event carried (`Uniform::bodies`); each key keeps only the pins
//   at which it read otherwise (`State::flips`). A `formerly` of such an
//   operand, at the deepest level, counts once per value below where it
//   held (`World::tallies`, by time point); each key counts where it missed
//   those and marks where it alone held, so it answers by counts in the
//   window. Either way an event moves only the keys it carries.
// - Once time points went back, a relativized `since` of a key of the
//   deepest level whose right operand reads only the level below (`since`
//   a view of seven by the principal, broken by each key's views of
//   another value) breaks every key but the carried one at each event. Its
//   group keeps once the right operand's marks and the breaks a key no
//   event carried reads, counted by time point in versions kept for good
//   (TimeSums); each key keeps only the events where its breaks differ.
//   It answers where the newest right-operand mark in the window has no
//   break of the key's after it there: the group's breaks in the window
//   since that mark, less or more the key's differences since then. Where
//   the right operand reads the key's own level too but holds only at its
//   events (`since` a view of the key's with `n` 0), its marks are the
//   key's own, put where the key moves anyway (counted_breaks.h).
// - An event at which no look-back's operand of a group can hold, nor a
//   `since` break, whatever the look-backs answer (relativized to the pins,
//   another principal's event), leaves the group's states as they were,
//   `previous` bits aside: their classes are not moved, and a decision
//   reads its answer there from the state (`holds_now`). Groups whose
//   values below the event does not carry read it as the unseen key does;
//   when that changes nothing, only the groups it carries are visited, so
//   an event costs its own keys, whatever the time points.
//   Groups two levels or more below a level the event carries (a request
//   id's group under the principal whose event it is) are not looked up:
//   they read it as a key of the values they share with it. Once time
//   points went back, where those readings change nothing while the keyed
//   `formerly` such groups keep once reads false (`since` within a minute
//   of the key's login), the groups visited beside the carried ones are
//   those whose marks of it reach the event's time point (`World::reaches`,
//   reach_index.h), not every group of the principal's keys.
// - Look-backs that read no keyed predicate answer alike for every key:
//   the world keeps and moves them once per event (`World::shared`), so a
//   new key does not copy them, nor does each class move them.
// - A keyed `since` or relativized look-back whose operand that puts the
//   answering marks reads no keyed predicate (`since` by anyone's event,
//   relativized `previous` of an unpinned event) takes those marks alike
//   for every key: the world puts them once (`Uniform`), and each key keeps
//   only what is its own beside them (where it last cleared, or its other
//   marks, stamped), so such an event, another principal's, is quiet for
//   every key and moves none of them.
// - Once time points went back, a keyed `since` whose right operand reads
//   keyed predicates of a level below the step's, and holds only at events
//   carrying values of that level (`since` over the principal's own events,
//   broken by each request id's), keeps those marks once per value in the
//   world (`World::per_value`), numbered as put, as `Uniform` keeps them for
//   every key; each key below keeps only its cut. While time points never
//   decrease the keys' marks meet anyway (only the newest is kept), but
//   once every mark is kept they differ for each cut: a mark put for every
//   key would move each of them at every event. Where the right operand
//   may hold elsewhere (a look-back: within a minute of the principal's
//   last login), each group keeps those marks once for its tables
//   (`Group::held`), put where it moves what it keeps once; this takes a
//   left operand that breaks only where the keys' own values are carried,
//   so that the table a group is made from has every mark, never cleared.
// - A class with no `previous` bit set whose uniform `since` sees none of
//   the world's marks (each principal's own event broke it) rests apart:
//   until one of those marks is put, an event whose other operands cannot
//   hold for it leaves it as it was and does not visit it, so keys kept
//   apart by their marks in time cost nothing at the events of others.
// - A look-back whose answer another look-back reads answers false where
//   none of its marks lies in the window. Resting classes are filed by the
//   time points their marks reach (`Class::reach`). An event leaves a
//   resting class as it was when those answers read false for it, so the
//   event visits only the classes whose marks reach its time point: once
//   time went back and no mark is forgotten, keys whose marks lie in past
//   windows cost nothing.
#include "authorize/look_back_monitor.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "authorize/counted_breaks.h"
#include "authorize/event_match.h"
#include "authorize/formerly_after_own_events.h"
#include "authorize/look_back_forms.h"
#include "authorize/pinned_forms.h"
#include "authorize/reach_index.h"
#include "authorize/time_counts.h"
#include "authorize/time_marks.h"
#include "authorize/time_sums.h"
#include "authorize/valuation_monitor.h"
#include "base/checked.h"
#include "base/keyed_hash.h"
#include "base/internal_error.h"
#include "interpreter/eval.h"
#include "interpreter/judge.h"

namespace kestrum {
namespace {

using C = TemporalCondition;

using look_back_forms::Form;
using look_back_forms::Op;

// Tags of the marks of the relativized forms: what held at the position.
constexpr std::uint8_t HELD = 1;   // X' of `previous`, R' of `since`
constexpr std::uint8_t OTHER = 2;  // Π alone, or a break

// A truth value read ahead of the event's own reading: 0, 1 or UNKNOWN.
constexpr std::int8_t UNKNOWN = -1;

// `!a`, `a && b` or `a || b` of values that may be unknown (b unread for `!`).
std::int8_t known_connective(Op op, std::int8_t a, std::int8_t b) {
    if (op == Op::Not) return a == UNKNOWN ? UNKNOWN : static_cast<std::int8_t>(1 - a);
    const std::int8_t absorbing = op == Op::And ? 0 : 1;
    if (a == absorbing || b == absorbing) return absorbing;
    return a == UNKNOWN || b == UNKNOWN ? UNKNOWN : static_cast<std::int8_t>(1 - absorbing);
}

struct Keyed {
    const std::string* path;
    std::size_t term;  // into the monitor's terms
};

struct Step {
    Op op = Op::Event;
    std::size_t a = 0, b = 0;  // operands; `since`: the breaks in a, the right operand in b
    std::int64_t length = 0;
    // Event:
    const C::Predicate* predicate = nullptr;
    FieldConstants constants;
    std::vector<const std::string*> present;
    std::vector<Keyed> keyed;
    std::size_t level = 0;  // of the keyed terms
    // Decided: its comparison.
    const C::Compare* compare = nullptr;
    std::size_t bit = 0;
    // Look-backs: their marks, or for `previous` the operand's last value;
    // a uniform one its `Uniform` and cut.
    std::size_t slot = 0;
    // A look-back keyed by its breaks or pins alone, whose operand that puts
    // the marks that answer (`held`) reads no keyed predicate: those marks
    // are the world's (`Uniform`). A key keeps where it last cleared
    // (`since`), or its own marks of the other tag beside them (`own`).
    bool uniform = false;
    std::size_t own = 0;
    // A keyed look-back whose answer another look-back reads, with marks of
    // the key's own: its number among those (see Class::reach), else NONE.
    std::size_t timed = NONE;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    // A relativized `previous` whose pin condition (b) holds only at events
    // carrying values of its level, `pin_level` (the principal's own
    // events): its number among those (see World::pins), else NONE.
    std::size_t pin = NONE;
    std::size_t pin_level = 0;
    // Its operand is the pin condition and a reading of the event (Π && X,
    // not anchored): the newest pin before the event answers, by whether X
    // held there. Once time points went back, each key keeps only the pins
    // at which X read otherwise for it than for a key no event carried
    // (State::flips): a negated keyed X marks every key at nearly every pin.
    bool pin_bodies = false;
    // A `since` whose right operand holds only at events carrying values of
    // its level, `value_level`, below the step's own: its number among those
    // (see World::per_value), else NONE. Its cut, where a group above that
    // level keeps it so once time points went back, is `cuts[value_cut]`.
    std::size_t per_value = NONE;
    std::size_t value_level = 0;
    std::size_t value_cut = 0;
    bool by_group = false;  // its marks kept per group (Group::held), not per value in the world
    bool body_pinned = false;  // a relativized `previous` whose operand is Π && X
    // A `formerly` of a key of the deepest level whose operand is a reading
    // `A && X`, A holding only at events carrying values of the level below
    // (`tally_level`: the pins, the principal's own events): its number
    // among those (see World::tallies), else NONE.
    std::size_t tally = NONE;
    std::size_t tally_level = 0;
    // A relativized `since` of a key of the deepest level whose operands
    // read no look-back and whose right operand reads only the level below
    // (`counted_level`: the pins), or reads the key's own and holds only at
    // events carrying its values (`own_held`: its marks the key's own, not
    // the group's): its number among those (see counted_breaks.h), else NONE.
    std::size_t counted = NONE;
    std::size_t counted_level = 0;
    bool own_held = false;
};

// Once time points went back: per `formerly` counted so (Step::tally) and
// value of the level below its own, how many times its operand held for a
// key no event carried at its level, by time point, and the position it
// held at last.
struct Tally {
    TimeCounts held;
    std::size_t at = static_cast<std::size_t>(-1);
};

// The marks tagged HELD of a uniform look-back, put once per event for every
// key and numbered in the order put. A key's marks are stamped with the
// number put before them, so that the newer of a key's mark and the world's
// one is known: the world's when its number is at or above the stamp. Each
// question takes the newer of the newest in the window on either side: a
// mark overwritten at its time point by the other side is older than the one
// that overwrote it, so it never wins, and the sides need not be merged.
// For `since` a key's cut (the number put before it last cleared) says which
// of the world's marks are its own: those at or above it.
struct Uniform {
    TimeMarks marks;  // positions are the numbers put
    std::vector<std::size_t> positions;  // of the puts, kept by pins once time points went back
    // Per pin, once time points went back: whether the operand of a
    // `previous` keeping pin bodies held there for a key carried at no level
    // above the pins' (Step::pin_bodies).
    std::vector<bool> bodies;
    std::size_t puts = 0;
    std::size_t at = static_cast<std::size_t>(-1);  // the position taken in last
    std::size_t before = 0;                         // puts before it
    std::optional<std::size_t> prior;               // the newest in its window before its put
};

// What a key keeps: per look-back its marks, per `previous` its operand's
// value at the position before, and whether the condition held at the
// newest position.
struct State {
    std::vector<TimeMarks> marks;
    std::vector<std::uint8_t> before;
    // Per uniform look-back: the cut of `since`, or while time points never
    // decrease the stamp of the key's own newest mark.
    std::vector<std::size_t> cuts;
    // Per relativized `previous` whose pins are kept apart (Pins): the stamp
    // of the key's own newest mark, while time points never decrease.
    std::vector<std::size_t> stamps;
    // Per relativized `previous` keeping pin bodies (Step::pin_bodies): the
    // numbers of the pins at which its operand read otherwise for the key
    // than the pins' bodies say, ascending.
    std::vector<std::vector<std::size_t>> flips;
    // Per `formerly` counted (Step::tally): the time points of the events at
    // which its operand held for a key no event carried but not for this
    // one. Its marks keep where it held for this one alone.
    std::vector<TimeCounts> misses;
    // Per `since` kept per value: the position at which the key's own marks
    // were last cleared, what its cut becomes where it is kept so.
    std::vector<std::size_t> cleared;
    // Per `since` counted (Step::counted): where the key's breaks differ from its group's.
    std::vector<BreakDiffs> diffs;
    bool holds = false;  // when moved at the newest position
    static constexpr std::size_t COMPARED_FLIPS = 64;
    // A copy whose marks in the slots `left_out` says are left empty.
    State leaving(const std::vector<bool>& left_out) const {
        State copy;
        copy.marks.resize(marks.size());
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (!left_out[k]) copy.marks[k] = marks[k];
        }
        copy.before = before;
        copy.cuts = cuts;
        copy.stamps = stamps;
        copy.flips = flips;
        copy.misses = misses;
        copy.cleared = cleared;
        copy.diffs = diffs;
        copy.holds = holds;
        return copy;
    }
    // Whether both answer alike at every later event, their cuts settled.
    // `stamped`: per marks slot, whether its positions are stamps, read
    // against marks kept elsewhere, so that they must agree too.
    bool reads_alike(const State& other, const std::vector<bool>& stamped) const {
        if (before != other.before || cuts != other.cuts || stamps != other.stamps) return false;
        for (std::size_t k = 0; k < flips.size(); ++k) {
            // Long ones are taken to differ: their keys stay apart, which costs time, not answers.
            const auto& mine = flips[k];
            const auto& theirs = other.flips[k];
            if (mine.size() != theirs.size()) return false;
            if (!mine.empty() && (mine.size() > COMPARED_FLIPS || mine != theirs)) return false;
        }
        for (std::size_t k = 0; k < misses.size(); ++k) {
            const TimeCounts& mine = misses[k];
            if (mine.size() != other.misses[k].size()) return false;
            if (mine.size() != 0 && (mine.size() > COMPARED_FLIPS || !(mine == other.misses[k]))) return false;
        }
        for (std::size_t k = 0; k < diffs.size(); ++k) {
            const auto& mine = diffs[k].positions;
            if (mine.size() != other.diffs[k].positions.size()) return false;
            if (!mine.empty() && (mine.size() > COMPARED_FLIPS || diffs[k] != other.diffs[k])) return false;
        }
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (!(stamped[k] ? marks[k].same_marks(other.marks[k]) : marks[k].reads_alike(other.marks[k]))) return false;
        }
        return true;
    }
};

struct Table;

// State digests are keyed hashes already: a table of them takes them as they are.
struct DigestHash {
    std::size_t operator()(std::uint64_t digest) const { return static_cast<std::size_t>(digest); }
};

// Keys of one group whose states are equal: their state is kept and moved
// once for all of them. A class that an event leaves as it was is not
// moved, and its `holds` is then read again when asked (`holds_now`).
struct Class {
    State state;
    std::vector<Table*> members;
    std::size_t moved_at = NEVER;
    static constexpr std::size_t NEVER = static_cast<std::size_t>(-1);
    // Among its group's resting classes: every uniform `since` of it sees no
    // mark of the world's and no `previous` bit is set, so that an event
    // whose uniform operands all fail leaves it as it was.
    bool resting = false;
    std::list<Class>::iterator self;  // in its group's list
    // Per timed look-back, the time points at which its marks may answer:
    // from the earliest kept to the latest plus the window. Outside them it
    // answers false, so a resting class is not visited at an event whose
    // other readings leave it as it was.
    struct Reach {
        std::int64_t from = 0, to = 0;
        std::multimap<std::int64_t, Class*>::iterator at;  // in its group's `reaching`, by `to`
        bool kept = false;
    };
    std::vector<Reach> reach;
};

// The tables of one level whose values agree on the level below: at an event
// that none of them carries at its own level, the predicates read the same
// for all of them, so equal states stay equal.
struct Group {
    std::size_t level = 0;
    std::vector<std::optional<std::string>> below;  // the values of the level below
    // The look-backs reading no predicate of the group's own level, alike
    // for every table of it: kept once, with their values at `shared_at`.
    State shared;
    std::vector<bool> shared_values;
    std::size_t shared_at = Class::NEVER;
    std::list<Class> classes;
    std::list<Class> resting;  // apart, so that events they sleep through do not visit them
    // The world's uniform `since` marks put when its resting classes were
    // last checked: every mark put since is one they see.
    std::size_t rested_at_marks = 0;
    static constexpr std::size_t UNCHECKED = static_cast<std::size_t>(-1);
    // Per timed look-back, its classes by the last time point their marks reach.
    std::vector<std::multimap<std::int64_t, Class*>> reaching;
    // Per relativized `previous` kept apart from its pins, the world's pins
    // of the group's values.
    std::vector<Uniform*> pins;
    // Per `since` kept per value, the world's marks of the group's values,
    // or where kept by group, its own marks in `held`.
    std::vector<Uniform*> per_value;
    std::vector<Uniform> held;
    // Per `formerly` counted, the world's tally of the group's values.
    std::vector<Tally*> tallies;
    // Per `since` counted, what the group keeps once.
    std::vector<Breaks> breaks;
};

struct Table {
    std::vector<std::optional<std::string>> values;  // per term; none: no event carries it
    Group* group = nullptr;
    Class* kind = nullptr;
    std::size_t member = 0;  // in its class's members
};

struct World {
    std::vector<bool> bits;  // per comparison
    Group unseen_group;
    Table unseen;
    State unseen_before;  // the unseen key's state before the newest event, when levels do not nest
    // The look-backs that read no keyed predicate, alike for every key: kept
    // once, with their values at the newest event.
    State shared;
    std::vector<bool> shared_values;
    std::vector<Uniform> uniform;  // per uniform look-back
    // The positions where the pin condition of a relativized `previous` held,
    // per value of its level: numbered as they were put, the positions in
    // `positions` once time points went back. Never dropped: what each key
    // of that value reads its own marks against.
    std::unordered_map<std::string, Uniform, base::TextHash> pins;
    // Once time points went back: the marks of the right operand of a `since`
    // kept per value, by step and value of its level, numbered as put, their
    // positions in `positions`. Never dropped: what each key's cut reads.
    std::unordered_map<std::string, Uniform, base::TextHash> per_value;
    std::unordered_map<std::string, Tally, base::TextHash> tallies;  // by step and value, as per_value
    std::unordered_map<std::string, Table, base::TextHash> tables;  // by level and values
    std::unordered_map<std::string, Group, base::TextHash> groups;  // by level and the values below
    // Once time points went back, per `formerly` kept once by groups
    // (reached_steps_): the time points each group's marks of it reach.
    std::vector<ReachIndex> reaches;
    std::size_t scan_at = 0;
};

class LookBackMonitor final : public MonitorSummary {
public:
    static std::unique_ptr<LookBackMonitor> read(const C& condition, bool judge_new_keys) {
        auto monitor = std::unique_ptr<LookBackMonitor>(new LookBackMonitor());
        if (!monitor->add(condition)) return nullptr;
        monitor->finish();
        if (!monitor->nested_ && judge_new_keys) monitor->judged_ = condition;
        return monitor;
    }

    void observe(History history, std::size_t position) override {
        const std::int64_t now = history.timepoint(position);
        if (position > 0 && now < newest_time_ && !ordered_) {
            ordered_ = true;
            rebuild(history, position);
            return;
        }
        newest_time_ = position == 0 ? now : std::max(newest_time_, now);
        for (auto& world : worlds_) take_in(history, position, *world);
    }

    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        std::vector<bool> bits(bit_count_);
        for (const Step& step : steps_) {
            if (step.op != Op::Decided) continue;
            auto left = resolve_term(bindings, step.compare->left);
            auto right = resolve_term(bindings, step.compare->right);
            bits[step.bit] = left && right && compare_values(*left, step.compare->op, *right);
        }
        World* world = nullptr;
        for (auto& w : worlds_) {
            if (w->bits == bits) world = w.get();
        }
        if (world == nullptr) world = &new_world(history, i, std::move(bits));

        std::vector<std::optional<std::string>> values(terms_.size());
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            // A term that names nothing matches no event: as a value no event carries.
            if (auto value = resolve_term(bindings, *terms_[t])) {
                values[t].emplace();
                append_equality_key(*values[t], *value);
            }
        }
        if (nested_) return holds_now(history, i, *world, serving(*world, values, levels_.size()));
        const std::string id = whole_key(values);
        auto it = world->tables.find(id);
        if (it == world->tables.end()) {
            // A key some earlier event carried a value of would be read from
            // the whole history: the evaluator judges it first.
            const std::pair<bool, bool> seen = carried(values, i);
            if (seen.second) {
                if (const auto judged = judged_answer(history, i, bindings)) return *judged;
            }
            it = world->tables.emplace(id, Table{}).first;
            it->second.values = std::move(values);
            Group& whole = world->groups[std::string()];
            whole.below.assign(terms_.size(), std::nullopt);
            place(whole, it->second, first_state(history, i, *world, it->second.values, seen));
            it->second.kind->moved_at = i;
        }
        return holds_now(history, i, *world, it->second);
    }

    std::size_t keys_kept() const override {
        std::size_t kept = 0;
        for (const auto& world : worlds_) kept += world->tables.size();
        return kept;
    }
    std::size_t key_slots_moved() const override { return key_slots_moved_; }

private:
    LookBackMonitor() = default;

    std::size_t push(Step step) {
        steps_.push_back(std::move(step));
        return steps_.size() - 1;
    }
    std::size_t push(Op op, std::size_t a, std::size_t b = 0, std::int64_t length = 0) {
        Step step;
        step.op = op;
        step.a = a;
        step.b = b;
        step.length = length;
        return push(std::move(step));
    }

    // Lays out `root` and every sub-condition, operands first.
    bool add(const C& root) {
        return look_back_forms::lay_out_operands_first(
            root, [&](const C* condition, const Form& form, const std::vector<std::size_t>& d) {
                return lay_out(condition, form, d);
            });
    }

    // The step of `condition`, whose operands' steps are `d`.
    std::optional<std::size_t> lay_out(const C* condition, const Form& form, const std::vector<std::size_t>& d) {
        switch (form.op) {
            case Op::Event: return event_step(std::get<C::Predicate>(condition->kind));
            case Op::Decided: {
                Step step;
                step.op = Op::Decided;
                step.compare = &std::get<C::Compare>(condition->kind);
                step.bit = bit_count_++;
                return push(std::move(step));
            }
            case Op::Not: return push(Op::Not, d[0]);
            case Op::And:
            case Op::Or: return push(form.op, d[0], d[1]);
            case Op::PinnedPrevious: {
                const std::size_t k = push(form.op, d[0], d[1], form.length);
                const auto* body = std::get_if<C::And>(&form.operands[0]->kind);
                steps_[k].body_pinned = body != nullptr && *body->left == *form.operands[1];
                return k;
            }
            case Op::Once:
            case Op::Previous: return push(form.op, d[0], 0, form.length);
            case Op::Since: return push(Op::Since, push(Op::Not, d[0]), d[1], form.length);
            case Op::PinnedSince: {
                const std::size_t breaks = push(Op::And, d[0], push(Op::Not, d[1]));
                return push(Op::PinnedSince, breaks, d[2], form.length);
            }
        }
        return std::nullopt;
    }

    std::optional<std::size_t> event_step(const C::Predicate& predicate) {
        // The pin condition stands in every relativized look-back: each
        // predicate is read once per event and key, however often it stands.
        for (std::size_t k : event_steps_) {
            const C::Predicate& known = *steps_[k].predicate;
            if (known.action_path == predicate.action_path && known.action_id == predicate.action_id &&
                known.event_kind == predicate.event_kind && known.args == predicate.args) {
                return k;
            }
        }
        Step step;
        step.op = Op::Event;
        step.predicate = &predicate;
        FieldReading fields;
        if (!read_fields(predicate, terms_, fields)) return std::nullopt;
        step.constants = std::move(fields.constants);
        step.present = std::move(fields.present);
        for (const auto& [path, term] : fields.keyed) step.keyed.push_back(Keyed{path, term});
        if (!step.keyed.empty()) {
            auto known = std::find(levels_.begin(), levels_.end(), fields.level);
            step.level = static_cast<std::size_t>(known - levels_.begin());
            if (known == levels_.end()) levels_.push_back(std::move(fields.level));
        }
        event_steps_.push_back(steps_.size());
        return push(std::move(step));
    }

    // Orders the levels from the fewest terms up and lays out the state.
    void finish() {
        std::vector<std::size_t> order(levels_.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return levels_[a].size() < levels_[b].size(); });
        std::vector<std::size_t> rank(levels_.size());
        std::vector<std::vector<std::size_t>> sorted;
        for (std::size_t k = 0; k < order.size(); ++k) {
            rank[order[k]] = k;
            sorted.push_back(levels_[order[k]]);
        }
        levels_ = std::move(sorted);
        nested_ = true;
        for (std::size_t k = 1; k < levels_.size(); ++k) {
            nested_ = nested_ && std::includes(levels_[k].begin(), levels_[k].end(), levels_[k - 1].begin(),
                                               levels_[k - 1].end());
        }
        for (Step& step : steps_) {
            if (step.op == Op::Event && !step.keyed.empty()) step.level = rank[step.level];
        }
        std::vector<bool> looks(steps_.size(), false);
        std::vector<bool> keyed(steps_.size(), false);
        // The deepest level of the keyed predicates a step reads.
        std::vector<std::size_t> depth(steps_.size(), 0);
        per_class_.assign(steps_.size(), false);
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            switch (step.op) {
                case Op::Event:
                    keyed[k] = !step.keyed.empty();
                    depth[k] = keyed[k] ? step.level : 0;
                    break;
                case Op::Decided: break;
                case Op::Not:
                case Op::Once:
                case Op::Previous:
                    looks[k] = looks[step.a] || step.op != Op::Not;
                    keyed[k] = keyed[step.a];
                    depth[k] = depth[step.a];
                    break;
                case Op::And:
                case Op::Or:
                    looks[k] = looks[step.a] || looks[step.b];
                    keyed[k] = keyed[step.a] || keyed[step.b];
                    depth[k] = std::max(depth[step.a], depth[step.b]);
                    break;
                case Op::PinnedPrevious:
                case Op::Since:
                case Op::PinnedSince:
                    looks[k] = true;
                    keyed[k] = keyed[step.a] || keyed[step.b];
                    depth[k] = std::max(depth[step.a], depth[step.b]);
                    break;
            }
            if (!looks[k]) {
                reading_steps_.push_back(k);
                continue;
            }
            looking_steps_.push_back(k);
            (keyed[k] ? keyed_steps_ : shared_steps_).push_back(k);
            per_class_[k] = keyed[k];
            keyed_previous_ = keyed_previous_ || (keyed[k] && step.op == Op::Previous);
        }
        // A group of level g keeps once what its tables read of the levels
        // below g (the whole key of a table nests those levels' values, and
        // the group's tables agree on them); each class keeps the rest.
        const std::size_t group_levels = nested_ ? std::max<std::size_t>(levels_.size(), 1) : 1;
        group_steps_.assign(group_levels, {});
        class_steps_.assign(group_levels, {});
        for (std::size_t level = 0; level < group_levels; ++level) {
            for (std::size_t k : keyed_steps_) (depth[k] < level ? group_steps_ : class_steps_)[level].push_back(k);
        }
        depth_ = std::move(depth);
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            step.uniform = marks_of(step.op) && step.op != Op::Once && keyed[k] && !keyed[held(step)];
            if (step.uniform) {
                step.slot = uniform_count_++;
                if (step.op != Op::Since) step.own = marks_count_++;
                uniform_steps_.push_back(k);
            } else if (step.op == Op::Previous) {
                step.slot = before_count_++;
            } else if (marks_of(step.op)) {
                step.slot = marks_count_++;
            }
        }
        // Which answers look-backs read, through `!`, `&&` and `||`.
        std::vector<bool> read(steps_.size(), false);
        for (std::size_t k = steps_.size(); k-- > 0;) {
            const Step& step = steps_[k];
            switch (step.op) {
                case Op::Event:
                case Op::Decided: break;
                case Op::Not: read[step.a] = read[step.a] || read[k]; break;
                case Op::And:
                case Op::Or:
                    read[step.a] = read[step.a] || read[k];
                    read[step.b] = read[step.b] || read[k];
                    break;
                case Op::Once:
                case Op::Previous: read[step.a] = true; break;
                case Op::PinnedPrevious:
                case Op::Since:
                case Op::PinnedSince:
                    read[step.a] = true;
                    read[step.b] = true;
                    break;
            }
        }
        timed_steps_.assign(group_levels, {});
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            if (!read[k] || !keyed[k] || !marks_of(step.op) || step.uniform) continue;
            step.timed = timed_count_++;
            for (std::size_t level = 0; level < group_levels; ++level) {
                if (depth_[k] >= level) timed_steps_[level].push_back(k);
            }
        }
        assumed_.assign(timed_count_, false);
        // A keyed `formerly` whose answer a look-back reads, kept once by the
        // groups of a level above its own: where it reads false a group is
        // left as it was by many events, found by the reach of its marks.
        for (std::size_t k : looking_steps_) {
            if (steps_[k].op == Op::Once && steps_[k].timed != Step::NONE && depth_[k] + 1 < group_levels) {
                reached_steps_.push_back(k);
            }
        }
        // A relativized `previous` whose pin condition reads no look-back and
        // holds at no event that carries none of its level's values: in a
        // group below that level every key reads the same pins, so the world
        // keeps them once per value (World::pins) and each key only the marks
        // of its own operand.
        stamped_.assign(marks_count_, false);
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            if (step.uniform && step.op != Op::Since) stamped_[step.own] = true;
            if (!nested_ || step.op != Op::PinnedPrevious || step.uniform || !keyed[step.b] || looks[step.b] ||
                !false_below(step.b, 0)) {
                continue;
            }
            step.pin = pin_count_++;
            step.pin_level = depth_[step.b];
            step.pin_bodies = step.body_pinned && !looks[step.a] && step.timed == Step::NONE;
            stamped_[step.slot] = true;
            pin_steps_.push_back(k);
        }
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            if (!nested_ || step.op != Op::Since || step.uniform || !keyed[step.b] || depth_[step.b] >= depth_[k]) {
                continue;
            }
            const bool carried = !looks[step.b] && false_below(step.b, 0);
            if (!carried && !false_below(step.a, depth_[k])) continue;
            step.per_value = per_value_count_++;
            step.value_level = depth_[step.b];
            step.value_cut = uniform_count_ + step.per_value;
            step.by_group = !carried;
            per_value_steps_.push_back(k);
        }
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            if (!nested_ || step.op != Op::Once || !keyed[k] || looks[step.a] || step.timed != Step::NONE ||
                steps_[step.a].op != Op::And) {
                continue;
            }
            const std::size_t gate = steps_[step.a].a;
            if (!keyed[gate] || !false_below(gate, 0) || depth_[k] != depth_[gate] + 1 ||
                levels_.size() != depth_[k] + 1) {
                continue;
            }
            step.tally = tally_count_++;
            step.tally_level = depth_[gate];
            tally_steps_.push_back(k);
        }
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            Step& step = steps_[k];
            if (!nested_ || step.op != Op::PinnedSince || step.uniform || step.timed != Step::NONE ||
                looks[step.a] || looks[step.b] || !keyed[step.b] || depth_[k] == 0 ||
                levels_.size() != depth_[k] + 1) {
                continue;
            }
            const bool own_held = depth_[k] == depth_[step.b] && false_below(step.b, depth_[k]);
            if (depth_[k] != depth_[step.b] + 1 && !own_held) continue;
            step.counted = counted_count_++;
            step.counted_level = depth_[k] - 1;
            step.own_held = own_held;
            // A key's own marks are read against its group's breaks by position.
            if (own_held) stamped_[step.slot] = true;
            counted_steps_.push_back(k);
        }
        known_.assign(steps_.size(), 0);
        values_.assign(steps_.size(), false);
        keys_.assign(steps_.size(), {});
        matched_.assign(steps_.size(), false);
    }

    // The state of a key first asked for at `i`, whose levels do not nest:
    // the unseen key's, unless an event before carried one of its values,
    // when the whole history is read again.
    // `seen`: what `carried` says of its values.
    State first_state(History history, std::size_t i, World& world, const std::vector<std::optional<std::string>>& values,
                      std::pair<bool, bool> seen) {
        const auto [now, before] = seen;
        State state;
        if (!now && !before) {
            state = world.unseen.kind->state;
            state.holds = holds_now(history, i, world, world.unseen);
            return state;
        }
        if (!before) {
            state = world.unseen_before;
        } else {
            // A key some earlier event carried a value of: read from the
            // whole history, once; from now on it takes in every event.
            // The uniform marks are put again alongside, numbered as the
            // world numbered them, so that the cuts read the world's.
            state = fresh();
            std::vector<Uniform> uniform(uniform_count_);
            for (std::size_t p = 0; p <= i; ++p) {
                read_event(history, p);
                read_for(values, world);
                advance(history, p, state, looking_steps_, uniform);
            }
            // What the world keeps once for every key is not kept again.
            forget_steps(state, shared_steps_);
            return state;
        }
        read_event(history, i);
        read_for(values, world);
        advance(history, i, state, keyed_steps_, world.uniform);
        return state;
    }

    // Whether the event at `i` carried one of the values of a key whose
    // levels do not nest, and whether an event before it did.
    std::pair<bool, bool> carried(const std::vector<std::optional<std::string>>& values, std::size_t i) const {
        bool now = false;
        bool before = false;
        for (std::size_t level = 0; level < levels_.size(); ++level) {
            const bool whole = std::all_of(levels_[level].begin(), levels_[level].end(),
                                           [&](std::size_t t) { return values[t].has_value(); });
            if (!whole) continue;
            auto seen = last_carried_.find(level_key(level, values));
            if (seen == last_carried_.end()) continue;
            now = now || seen->second.newest == i;
            before = before || seen->second.newest < i || seen->second.earlier;
        }
        return {now, before};
    }

    // Where levels do not nest: the evaluator's answer for a key no table
    // keeps, unless judging it costs more than reading the history for it
    // once (then a table is kept for the key instead).
    std::optional<bool> judged_answer(History history, std::size_t i, const Bindings& bindings) const {
        if (!judged_) return std::nullopt;
        const std::uint64_t per_event = std::max<std::uint64_t>(steps_.size(), 1) * JUDGED_WORK_PER_EVENT;
        const std::uint64_t events = i + 1;
        const std::uint64_t work =
            events > JUDGE_WORK_LIMIT / per_event ? JUDGE_WORK_LIMIT : std::max(JUDGED_WORK_LEAST, events * per_event);
        Judge judge(history, work);
        const bool holds = judge.holds(i, bindings, *judged_);
        if (judge.exhausted()) return std::nullopt;
        return holds;
    }

    State fresh() const {
        State state;
        state.marks.resize(marks_count_);
        state.before.assign(before_count_, 0);
        state.cuts.assign(uniform_count_ + per_value_count_, 0);
        state.stamps.assign(pin_count_, 0);
        state.flips.assign(pin_count_, {});
        state.misses.assign(tally_count_, {});
        state.cleared.assign(per_value_count_, 0);
        state.diffs.assign(counted_count_, {});
        return state;
    }

    World& new_world(History history, std::size_t i, std::vector<bool> bits) {
        World& world = *worlds_.emplace_back(std::make_unique<World>());
        world.bits = std::move(bits);
        world.unseen_group.below.assign(terms_.size(), std::nullopt);
        place(world.unseen_group, world.unseen, fresh());
        world.shared = fresh();
        world.shared_values.assign(steps_.size(), false);
        world.uniform.assign(uniform_count_, Uniform{});
        for (std::size_t p = 0; p <= i; ++p) take_in(history, p, world);
        return world;
    }

    // Every world built again from the history, keeping every time point.
    void rebuild(History history, std::size_t newest) {
        sums_.clear();
        for (auto& world : worlds_) {
            world->shared = fresh();
            world->uniform.assign(uniform_count_, Uniform{});
            world->pins.clear();
            world->per_value.clear();
            world->tallies.clear();
            world->reaches.clear();
            world->unseen.kind->state = fresh();
            world->unseen.kind->moved_at = Class::NEVER;
            reindex(world->unseen_group, *world->unseen.kind);
            // The world's marks are put again from none: every resting class
            // is checked against them anew.
            world->unseen_group.rested_at_marks = Group::UNCHECKED;
            for (auto& [id, group] : world->groups) group.rested_at_marks = Group::UNCHECKED;
            if (nested_) {
                world->tables.clear();
                world->groups.clear();
            } else {
                for (auto& [id, table] : world->tables) {
                    table.kind->state = fresh();
                    table.kind->moved_at = Class::NEVER;
                    reindex(*table.group, *table.kind);
                }
            }
        }
        newest_time_ = history.timepoint(0);
        for (std::size_t p = 0; p <= newest; ++p) {
            newest_time_ = std::max(newest_time_, history.timepoint(p));
            for (auto& world : worlds_) take_in(history, p, *world);
        }
    }

    // Puts `table` into `group` with `state`, in a class of its own.
    void place(Group& group, Table& table, State state) {
        Class& kind = group.classes.emplace_front();
        kind.self = group.classes.begin();
        kind.state = std::move(state);
        kind.members.push_back(&table);
        table.group = &group;
        table.kind = &kind;
        table.member = 0;
        reindex(group, kind);
    }

    // Takes `table` out of its class, dropped once empty.
    void leave(Table& table) {
        Class& kind = *table.kind;
        Table* last = kind.members.back();
        kind.members[table.member] = last;
        last->member = table.member;
        kind.members.pop_back();
        if (kind.members.empty()) drop(*table.group, kind);
        table.kind = nullptr;
    }

    // Drops `kind`, whose tables have left it, from `group`.
    void drop(Group& group, Class& kind) {
        for (Class::Reach& reach : kind.reach) {
            if (reach.kept) group.reaching[&reach - kind.reach.data()].erase(reach.at);
        }
        (kind.resting ? group.resting : group.classes).erase(kind.self);
    }

    // Files `kind` in its group's `reaching` by what its timed look-backs'
    // marks reach now.
    void reindex(Group& group, Class& kind) {
        if (timed_count_ == 0) return;
        group.reaching.resize(timed_count_);
        kind.reach.resize(timed_count_);
        for (std::size_t k : timed_steps_[group.level]) {
            const Step& step = steps_[k];
            Class::Reach& reach = kind.reach[step.timed];
            auto span = kind.state.marks[step.slot].span();
            if (admits_nothing(step.length)) span.reset();
            std::int64_t to = 0;
            if (span) to = window_end(span->second, step.length);
            auto& reaching = group.reaching[step.timed];
            if (!span) {
                if (reach.kept) reaching.erase(reach.at);
                reach.kept = false;
                continue;
            }
            reach.from = span->first;
            if (reach.kept && reach.to == to) continue;
            reach.to = to;
            if (!reach.kept) {
                reach.at = reaching.emplace(to, &kind);
                reach.kept = true;
                continue;
            }
            // Filed again under its new time point, without a new node.
            auto node = reaching.extract(reach.at);
            node.key() = to;
            reach.at = reaching.insert(std::move(node));
        }
    }

    // Puts `kind` among the resting classes of `group`, or back among the others.
    static void rest(Group& group, Class& kind, bool resting) {
        if (kind.resting == resting) return;
        if (resting) {
            group.resting.splice(group.resting.end(), group.classes, kind.self);
        } else {
            group.classes.splice(group.classes.begin(), group.resting, kind.self);
        }
        kind.resting = resting;
    }

    // Wakes the resting classes of `group` once the world has put a uniform
    // `since` mark after their cuts: each of them sees it, so an event whose
    // other operands hold moves them again. Checked where the group is
    // visited, as an unvisited group's event is quiet for every class.
    void wake(Group& group, const World& world) const {
        std::size_t marks = 0;
        for (std::size_t k : uniform_steps_) {
            if (steps_[k].op == Op::Since) marks += world.uniform[steps_[k].slot].puts;
        }
        for (std::size_t k : per_value_steps_) {
            if (per_value_in(steps_[k], group.level)) marks += group.per_value[steps_[k].per_value]->puts;
        }
        if (marks == group.rested_at_marks) return;
        group.rested_at_marks = marks;
        for (Class& kind : group.resting) kind.resting = false;
        group.classes.splice(group.classes.begin(), group.resting);
    }

    // Whether `state` may rest (see Class::resting).
    bool may_rest(const State& state, const World& world, const Group& group) const {
        if (std::any_of(state.before.begin(), state.before.end(), [](std::uint8_t bit) { return bit != 0; })) {
            return false;
        }
        for (std::size_t k : uniform_steps_) {
            const Step& step = steps_[k];
            if (step.op != Op::Since) continue;
            const auto newest = newest_number(world.uniform[step.slot]);
            if (newest && *newest >= state.cuts[step.slot]) return false;
        }
        for (std::size_t k : per_value_steps_) {
            const Step& step = steps_[k];
            if (!per_value_in(step, group.level)) continue;
            const auto newest = newest_number(*group.per_value[step.per_value]);
            if (newest && *newest >= state.cuts[step.value_cut]) return false;
        }
        return true;
    }

    // `table` alone in its class, so that its state may move apart.
    void alone(Table& table) {
        if (table.kind->members.size() == 1) return;
        State state = table.kind->state;
        Group& group = *table.group;
        leave(table);
        place(group, table, std::move(state));
    }

    // Joins the classes of `group` moved at the event whose states became
    // equal.
    void merge_equal(Group& group, const std::vector<Class*>& moved, const World& world, std::size_t position) {
        if (moved.size() < 2) return;
        by_digest_.clear();
        for (Class* kind : moved) {
            settle_cuts(kind->state, world, group);
            settle_pins(kind->state, group, position);
            const std::uint64_t digest = digest_of(kind->state);
            auto [first, last] = by_digest_.equal_range(digest);
            Class* same = nullptr;
            std::size_t compared = 0;
            for (auto found = first; found != last && same == nullptr && compared < MAX_CHAIN_COMPARISONS;
                 ++found, ++compared) {
                if (found->second->state.holds == kind->state.holds && found->second->state.reads_alike(kind->state, stamped_)) {
                    same = found->second;
                }
            }
            if (same == nullptr) {
                by_digest_.emplace(digest, kind);
                continue;
            }
            for (Table* table : kind->members) {
                table->kind = same;
                table->member = same->members.size();
                same->members.push_back(table);
            }
            drop(group, *kind);
        }
    }

    // Keyed, as a trace chooses the time points and positions it is made of.
    static std::uint64_t digest_of(const State& state) {
        base::KeyedHasher hasher;
        hasher.add(state.holds ? 1U : 0U);
        for (const TimeMarks& marks : state.marks) hasher.add(marks.digest());
        for (std::uint8_t before : state.before) hasher.add(before);
        for (std::size_t cut : state.cuts) hasher.add(cut);
        for (std::size_t stamp : state.stamps) hasher.add(stamp);
        for (const auto& flips : state.flips) hasher.add(flips.size()).add(flips.empty() ? 0 : flips.back());
        for (const TimeCounts& misses : state.misses) hasher.add(misses.size());
        for (const BreakDiffs& diffs : state.diffs) {
            hasher.add(diffs.positions.size()).add(diffs.positions.empty() ? 0 : diffs.positions.back());
        }
        return hasher.finish();
    }

    // Reads what the event predicates see of the event at `position`: whether
    // each matches, but for its keyed fields, and the values of those.
    void read_event(History history, std::size_t position) {
        if (read_at_ == position) return;
        read_at_ = position;
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            if (step.op != Op::Event) continue;
            matched_[k] = matches(step, history, position);
            if (nested_ || step.keyed.empty() || !matched_[k]) continue;
            std::vector<std::optional<std::string>> values(terms_.size());
            for (std::size_t t : levels_[step.level]) values[t] = keys_[k][t];
            auto [carried, first] = last_carried_.try_emplace(level_key(step.level, values), Carried{position, false});
            if (!first && carried->second.newest != position) carried->second = Carried{position, true};
        }
    }

    bool matches(const Step& step, History history, std::size_t position) {
        const std::size_t k = static_cast<std::size_t>(&step - steps_.data());
        if (!event_fits(*step.predicate, step.constants, step.present, history, position)) return false;
        std::vector<std::string>& keys = keys_[k];
        keys.assign(terms_.size(), std::string());
        std::vector<bool> seen(terms_.size(), false);
        for (const Keyed& keyed : step.keyed) {
            const Value* field = history.field(position, *keyed.path);
            if (field == nullptr) return false;
            std::string key;
            append_equality_key(key, *field);
            // Two fields compared with one term must agree with each other.
            if (seen[keyed.term] && keys[keyed.term] != key) return false;
            seen[keyed.term] = true;
            keys[keyed.term] = std::move(key);
        }
        return true;
    }

    std::string level_key(std::size_t level, const std::vector<std::optional<std::string>>& values) const {
        std::string id = level_tag(level);
        for (std::size_t t : levels_[level]) id += *values[t];
        return id;
    }

    // Opens the key of a table or group of `level`: of one width, so that
    // the values after it are read alike whatever the number of levels.
    static std::string level_tag(std::size_t level) {
        return std::string(reinterpret_cast<const char*>(&level), sizeof level);
    }

    static std::string whole_key(const std::vector<std::optional<std::string>>& values) {
        std::string id;
        for (const auto& value : values) {
            id += value ? '1' : '0';
            if (value) id += *value;
        }
        return id;
    }

    // The table serving `values` among the levels below `below`.
    Table& serving(World& world, const std::vector<std::optional<std::string>>& values, std::size_t below) {
        for (std::size_t level = below; level-- > 0;) {
            const bool carried = std::all_of(levels_[level].begin(), levels_[level].end(),
                                             [&](std::size_t t) { return values[t].has_value(); });
            if (!carried) continue;
            auto it = world.tables.find(level_key(level, values));
            if (it != world.tables.end()) return it->second;
        }
        return world.unseen;
    }

    // The group of the tables of `level` that agree with `values` below it.
    Group& group_of(World& world, std::size_t level, const std::vector<std::optional<std::string>>& values) {
        std::vector<std::optional<std::string>> below(terms_.size());
        if (level > 0) {
            for (std::size_t t : levels_[level - 1]) below[t] = values[t];
        }
        std::string id = level_tag(level) + whole_key(below);
        Group& group = world.groups[id];
        if (group.below.empty()) {
            group.level = level;
            group.below = std::move(below);
        }
        return group;
    }

    void take_in(History history, std::size_t position, World& world) {
        read_event(history, position);
        if (!shared_steps_.empty() || !uniform_steps_.empty()) read_for(world.unseen_group.below, world);
        if (!shared_steps_.empty()) {
            advance(history, position, world.shared, shared_steps_, world.uniform);
            for (std::size_t k : shared_steps_) world.shared_values[k] = values_[k];
        }
        for (std::size_t k : uniform_steps_) {
            const Step& step = steps_[k];
            Uniform& uniform = world.uniform[step.slot];
            take_uniform(uniform, history.timepoint(position), position, values_[held(step)], step.length);
            if (!ordered_) uniform.marks.forget_before(history.timepoint(position), step.length);
        }
        if (pin_count_ != 0) put_pins(history, position, world);
        if (ordered_ && tally_count_ != 0) put_tallies(history, position, world);
        if (ordered_ && per_value_count_ != 0) {
            put_per_value(history, position, world, per_value_steps_, &Step::per_value, &Step::value_level,
                          world.per_value);
        }
        own_.clear();
        if (nested_) {
            for (std::size_t k = 0; k < steps_.size(); ++k) {
                const Step& step = steps_[k];
                if (step.op != Op::Event || step.keyed.empty() || !matched_[k]) continue;
                std::vector<std::optional<std::string>> values(terms_.size());
                for (std::size_t t : levels_[step.level]) values[t] = keys_[k][t];
                const std::string id = level_key(step.level, values);
                auto it = world.tables.find(id);
                if (it == world.tables.end()) {
                    const Table& from = serving(world, values, step.level);
                    Group& group = group_of(world, step.level, values);
                    find_pins(world, group);
                    // A group without tables reads the levels below as the
                    // table serving it; a group with tables keeps them already.
                    const bool group_made = group.classes.empty() && group.resting.empty();
                    if (group_made) {
                        fill_held(group, from);
                        fill_breaks(group, from);
                    }
                    State state = started(from, group, position, group_made);
                    if (group_made) {
                        group.shared = state;
                        group.shared_at = Class::NEVER;
                        reach_marks(world, group);
                        forget_steps(state, group_steps_[group.level]);
                    }
                    it = world.tables.emplace(id, Table{}).first;
                    it->second.values = std::move(values);
                    place(group, it->second, std::move(state));
                }
                if (std::find(own_.begin(), own_.end(), &it->second) == own_.end()) own_.push_back(&it->second);
            }
        } else {
            for (auto& [id, table] : world.tables) own_.push_back(&table);
        }
        // The keys the event carries move apart, each reading it with its own values.
        for (Table* table : own_) {
            alone(*table);
            move_shared(history, position, *table->group, world);
            read_for(table->values, world);
            read_group(*table->group);
            advance(history, position, table->kind->state, class_steps_[table->group->level], world.uniform, table->group);
            table->kind->moved_at = position;
            reindex(*table->group, *table->kind);
            rest(*table->group, *table->kind, false);
            ++key_slots_moved_;
        }
        // Every other class reads it as its group does; where no look-back's
        // operand can hold, only the classes whose `previous` bits turn.
        auto move_group = [&](Group& group) {
            move_shared(history, position, group, world);
            wake(group, world);
            const bool still = quiet(false, group);
            if (still && !keyed_previous_) return true;
            const std::int64_t now = history.timepoint(position);
            moved_.clear();
            auto move = [&](Class& kind) {
                if (kind.moved_at == position) return;
                if (still && std::all_of(kind.state.before.begin(), kind.state.before.end(),
                                         [](std::uint8_t bit) { return bit == 0; })) {
                    return;
                }
                advance(history, position, kind.state, class_steps_[group.level], world.uniform, &group);
                kind.moved_at = position;
                if (&group != &world.unseen_group) ++key_slots_moved_;
                moved_.push_back(&kind);
            };
            for (Class& kind : group.classes) {
                // A key the event carries, moved apart already, may join another.
                if (kind.moved_at == position && !still) moved_.push_back(&kind);
                move(kind);
            }
            // Resting classes, no `previous` bit set, are left as they were
            // unless some uniform operand holds, or the marks of a look-back
            // whose answer the event reads reach its time point.
            if (!still && !waking(group)) {
                for (Class& kind : group.resting) move(kind);
            } else if (!still && !group.reaching.empty()) {
                woken_.clear();
                for (std::size_t t : waking_) {
                    const auto& reaching = group.reaching[t];
                    for (auto it = reaching.lower_bound(now); it != reaching.end(); ++it) {
                        const Class& kind = *it->second;
                        if (kind.resting && kind.reach[t].from <= now) woken_.push_back(it->second);
                    }
                }
                for (Class* kind : woken_) move(*kind);
            }
            for (Class* kind : moved_) {
                reindex(group, *kind);
                rest(group, *kind, may_rest(kind->state, world, group));
            }
            if (nested_ && !still) merge_equal(group, moved_, world, position);
            return still;
        };
        if (!nested_) world.unseen_before = world.unseen.kind->state;
        const bool unseen_still = move_group(world.unseen_group);
        // A group whose values below the event does not carry reads it as
        // the unseen key does: when that leaves every state as it was, only
        // the groups the event carries are visited.
        if (unseen_still && !keyed_previous_ && nested_ && carried_groups(world)) {
            for (Group* group : carried_) move_group(*group);
        } else if (unseen_still && reached_groups(history.timepoint(position), world)) {
            for (Group* group : carried_) move_group(*group);
        } else {
            for (auto& [id, group] : world.groups) move_group(group);
        }
        if (world.tables.size() >= world.scan_at) drop_served_alike(history, position, world);
    }

    // The groups whose values below some event step carries, at the event
    // read last; false when groups two levels or more below a carried level
    // could read it too, which are not looked up.
    bool carried_groups(World& world) {
        carried_.clear();
        for (std::size_t k : event_steps_) {
            const Step& step = steps_[k];
            if (step.keyed.empty() || !matched_[k]) continue;
            if (step.level + 2 < levels_.size()) return false;
            for (std::size_t level = 1; level <= step.level + 1 && level < levels_.size(); ++level) {
                std::vector<std::optional<std::string>> below(terms_.size());
                for (std::size_t t : levels_[level - 1]) below[t] = keys_[k][t];
                auto it = world.groups.find(level_tag(level) + whole_key(below));
                if (it != world.groups.end() && std::find(carried_.begin(), carried_.end(), &it->second) == carried_.end()) {
                    carried_.push_back(&it->second);
                }
            }
        }
        return true;
    }

    // Once time points went back, where the unseen key's reading leaves
    // every state as it was but groups two levels or more below a level the
    // event carries are not looked up: puts in carried_ the groups to visit,
    // or answers false where they cannot be told so. A group agreeing with
    // the event's values on the levels below some m, and no further, reads
    // it as a key carrying those alone would. Where each such reading leaves
    // every state as it was once the `formerly` those groups keep read
    // false, only the groups whose marks of one reach the event's time
    // point are visited beside those looked up: a principal's event costs
    // the few keys whose `formerly` holds then, not every key it has.
    bool reached_groups(std::int64_t now, World& world) {
        if (!ordered_ || keyed_previous_ || !nested_ || reached_steps_.empty()) return false;
        std::vector<std::optional<std::string>> values(terms_.size());
        std::size_t deepest = 0;
        carried_.clear();
        for (std::size_t k : event_steps_) {
            const Step& step = steps_[k];
            if (step.keyed.empty() || !matched_[k]) continue;
            // Predicates reading different fields for one term read it apart.
            for (std::size_t t : levels_[step.level]) {
                if (values[t] && *values[t] != keys_[k][t]) return false;
                values[t] = keys_[k][t];
            }
            deepest = std::max(deepest, step.level);
            for (std::size_t level = 1; level <= step.level + 1 && level < levels_.size(); ++level) {
                std::vector<std::optional<std::string>> below(terms_.size());
                for (std::size_t t : levels_[level - 1]) below[t] = keys_[k][t];
                auto it = world.groups.find(level_tag(level) + whole_key(below));
                if (it != world.groups.end()) carried_.push_back(&it->second);
            }
        }
        // Groups agreeing below m and not at m are of a level above m.
        for (std::size_t m = 1; m <= deepest + 1 && m + 1 < levels_.size(); ++m) {
            std::vector<std::optional<std::string>> prefix(terms_.size());
            for (std::size_t t : levels_[m - 1]) prefix[t] = values[t];
            read_for(prefix, world);
            std::fill(assumed_.begin(), assumed_.end(), false);
            for (std::size_t k : reached_steps_) {
                if (depth_[k] <= m) assumed_[steps_[k].timed] = true;
            }
            if (!quiet(false, world.unseen_group, true)) return false;
        }
        reached_.clear();
        for (const ReachIndex& reach : world.reaches) reach.holding(now, reached_);
        for (ReachIndex::Owner owner : reached_) carried_.push_back(static_cast<Group*>(const_cast<void*>(owner)));
        std::ranges::sort(carried_);
        carried_.erase(std::unique(carried_.begin(), carried_.end()), carried_.end());
        return true;
    }

    // Files the marks of the `formerly` that `group`, made now, keeps once
    // among its reaches (World::reaches).
    void reach_marks(World& world, Group& group) {
        if (!ordered_) return;
        world.reaches.resize(reached_steps_.size());
        for (std::size_t r = 0; r < reached_steps_.size(); ++r) {
            const Step& step = steps_[reached_steps_[r]];
            if (depth_[reached_steps_[r]] >= group.level) continue;
            world.reaches[r].forget(&group);  // what it kept before its tables were dropped
            for (const TimeMarks::Mark& mark : group.shared.marks[step.slot].kept()) {
                world.reaches[r].add(&group, mark.time, step.length);
            }
        }
    }

    // Files the mark the `formerly` kept once by `group` put at the event
    // just moved, if any.
    void reach_put(std::int64_t now, World& world, Group& group) {
        if (!ordered_) return;
        world.reaches.resize(reached_steps_.size());
        for (std::size_t r = 0; r < reached_steps_.size(); ++r) {
            const std::size_t k = reached_steps_[r];
            if (depth_[k] < group.level && values_[steps_[k].a]) world.reaches[r].add(&group, now, steps_[k].length);
        }
    }

    bool assumed(const Step& step) const { return step.timed != Step::NONE && assumed_[step.timed]; }

    // The timed look-backs whose reach wakes a resting class of `level` at
    // the event read last (waking_), or false where the event may move a
    // resting class whatever its marks reach. As few as found: each is left
    // out where the others read false suffice to keep the event quiet.
    bool waking(const Group& group) {
        const std::size_t level = group.level;
        const std::vector<std::size_t>& timed = timed_steps_[level];
        for (std::size_t k : timed) assumed_[steps_[k].timed] = true;
        if (!quiet(true, group)) return false;
        waking_.clear();
        for (std::size_t k : timed) {
            const std::size_t t = steps_[k].timed;
            if (timed.size() > TIMED_TRIED) {
                waking_.push_back(t);
                continue;
            }
            assumed_[t] = false;
            if (!quiet(true, group)) {
                assumed_[t] = true;
                waking_.push_back(t);
            }
        }
        return true;
    }

    // Whether the event, as read_for read it, leaves every state as it was:
    // no look-back's operand, nor a `since` break, can hold there, whatever
    // the look-backs answer. `previous` bits still turn to 0.
    // `resting`: for classes that rest, whose uniform `since` sees no mark
    // but one the event puts.
    // `assuming`: the timed `formerly` assumed (assumed_) read false, resting or not.
    bool quiet(bool resting, const Group& group, bool assuming = false) {
        const std::size_t level = group.level;
        auto known = [&](std::size_t k) -> std::int8_t {
            return per_class_[k] && depth_[k] >= level ? known_[k] : (values_[k] ? 1 : 0);
        };
        for (std::size_t k : class_steps_[level]) {
            const Step& step = steps_[k];
            switch (step.op) {
                case Op::Not:
                case Op::And:
                case Op::Or: known_[k] = known_connective(step.op, known(step.a), known(step.b)); break;
                case Op::Once:
                case Op::Previous:
                    if (step.op == Op::Once && keeps_tally(step, level)) {
                        // A key's state changes only where its group reads
                        // the operand otherwise than the world's tally.
                        if (known(step.a) != (group.tallies[step.tally]->at == read_at_ ? 1 : 0)) return false;
                        known_[k] = UNKNOWN;
                        break;
                    }
                    if (known(step.a) != 0) return false;
                    known_[k] = (resting && step.op == Op::Previous) || ((resting || assuming) && assumed(step)) ? 0 : UNKNOWN;
                    break;
                case Op::PinnedPrevious:
                case Op::PinnedSince:
                    if (step.op == Op::PinnedSince && counts_breaks(step, level)) {
                        // Read as the group reads it, a key's breaks are the
                        // group's: its state is as it was.
                        known_[k] = UNKNOWN;
                        break;
                    }
                    if (step.uniform) {
                        // The key puts a mark of its own only where the held
                        // operand fails and the other holds.
                        const std::size_t other = step.op == Op::PinnedPrevious ? step.b : step.a;
                        if (known(held(step)) != 1 && known(other) != 0) return false;
                        known_[k] = UNKNOWN;
                        break;
                    }
                    if (shares_pins(step, level) && keeps_bodies(step)) {
                        // A key flips a pin only where its group reads the
                        // operand otherwise than the pins' bodies.
                        const Uniform& pins = *group.pins[step.pin];
                        if (pins.at == read_at_ && known(step.a) != (pins.bodies[pins.puts - 1] ? 1 : 0)) return false;
                        known_[k] = UNKNOWN;
                        break;
                    }
                    if (shares_pins(step, level)) {
                        // Its pins are the world's: only its operand marks the key.
                        if (known(step.a) != 0) return false;
                        known_[k] = resting && assumed(step) ? 0 : UNKNOWN;
                        break;
                    }
                    [[fallthrough]];
                case Op::Since:
                    if (step.op == Op::Since && (step.uniform || per_value_in(step, level))) {
                        // Its right operand puts the world's mark, not the key's;
                        // put now, that mark answers.
                        if (known(step.a) != 0) return false;
                        if (known(step.b) == 1) {
                            known_[k] = admits_nothing(step.length) ? UNKNOWN : 1;
                        } else {
                            known_[k] = resting ? 0 : UNKNOWN;
                        }
                        break;
                    }
                    [[fallthrough]];
                default:  // the relativized forms and `since`: both operands put or clear marks
                    if (known(step.a) != 0 || known(step.b) != 0) return false;
                    known_[k] = resting && assumed(step) ? 0 : UNKNOWN;
                    break;
            }
        }
        return true;
    }

    // Whether the condition holds at the newest position `i` for the keys of
    // `table`. A class not moved there was left as it was by the event, so
    // moving it now only reads its answer.
    bool holds_now(History history, std::size_t i, World& world, Table& table) {
        Class& kind = *table.kind;
        if (kind.moved_at != i) {
            move_shared(history, i, *table.group, world);
            advance(history, i, kind.state, class_steps_[table.group->level], world.uniform, table.group);
            kind.moved_at = i;
        }
        return kind.state.holds;
    }

    // Drops the tables whose state equals that of the table that would
    // serve their keys without them.
    void drop_served_alike(History history, std::size_t position, World& world) {
        // The serving states rewritten as a group keeps them, once per scan:
        // one serves many.
        std::map<std::pair<const Table*, const Group*>, State> rewritten;
        for (auto it = world.tables.begin(); it != world.tables.end();) {
            Table& table = it->second;
            Table& other = nested_ ? serving(world, table.values, table.group->level) : world.unseen;
            if (!kept_alike(table.group->level, other.group->level)) {
                ++it;
                continue;
            }
            forget_unreachable(history.timepoint(position), table.kind->state, keyed_steps_);
            forget_unreachable(history.timepoint(position), other.kind->state, keyed_steps_);
            settle_cuts(table.kind->state, world, *table.group);
            settle_pins(table.kind->state, *table.group, position);
            settle_cuts(other.kind->state, world, *other.group);
            settle_pins(other.kind->state, *other.group, position);
            State mine_kept, theirs_kept;
            const State& mine = whole(table, mine_kept, world, position);
            const State* theirs = &whole(other, theirs_kept, world, position);
            if (pin_count_ != 0 && other.group->level != table.group->level) {
                // As the table's group keeps it.
                auto [found, made] = rewritten.try_emplace({&other, table.group});
                if (made) {
                    found->second = *theirs;
                    to_level(found->second, other.group->level, *table.group, position, true);
                    settle_pins(found->second, *table.group, position);
                }
                theirs = &found->second;
            }
            if (!mine.reads_alike(*theirs, stamped_) ||
                holds_now(history, position, world, table) != holds_now(history, position, world, other)) {
                ++it;
                continue;
            }
            Group* group = table.group;
            leave(table);
            it = world.tables.erase(it);
            if (group->classes.empty() && group->resting.empty() && nested_) {
                for (ReachIndex& reach : world.reaches) reach.forget(group);
                world.groups.erase(level_tag(group->level) + whole_key(group->below));
            }
        }
        world.scan_at = std::max<std::size_t>(FIRST_SCAN_SIZE, 2 * world.tables.size());
    }

    // Whether the reading step `root` is false for a key at every event
    // that carries none of its values of level `level` and above (0: of any
    // level its keyed predicates compare with).
    bool false_below(std::size_t root, std::size_t level) const {
        std::vector<std::int8_t> known(root + 1, UNKNOWN);
        for (std::size_t k = 0; k <= root; ++k) {
            const Step& step = steps_[k];
            switch (step.op) {
                case Op::Event: known[k] = !step.keyed.empty() && step.level >= level ? 0 : UNKNOWN; break;
                case Op::Not:
                case Op::And:
                case Op::Or: known[k] = known_connective(step.op, known[step.a], known[step.b]); break;
                default: known[k] = UNKNOWN; break;
            }
        }
        return known[root] == 0;
    }

    // Whether `step` keeps its pins' bodies (Step::pin_bodies), which it does
    // once time points went back.
    bool keeps_bodies(const Step& step) const { return ordered_ && step.pin_bodies; }

    // Whether a group of `level` keeps the pins of `step` apart, in the world.
    static bool shares_pins(const Step& step, std::size_t level) {
        return step.pin != Step::NONE && level > step.pin_level;
    }

    std::string per_value_key(std::size_t number, std::size_t level,
                              const std::vector<std::optional<std::string>>& values) const {
        return std::to_string(number) + '/' + level_key(level, values);
    }

    // Puts the pins the event at `position` carries: per relativized
    // `previous` and value of its pins' level that some predicate matched
    // there, where the pin condition holds for it.
    void put_pins(History history, std::size_t position, World& world) {
        put_per_value(history, position, world, pin_steps_, &Step::pin, &Step::pin_level, world.pins);
    }

    // Counts, per `formerly` counted and value of the level below its own
    // that some predicate matched at the event at `position`, the event
    // where its operand holds for that value.
    void put_tallies(History history, std::size_t position, World& world) {
        each_carried_value(world, tally_steps_, &Step::tally, &Step::tally_level, [&](const Step& step, const std::string& id) {
            if (!values_[step.a]) return;
            Tally& tally = world.tallies[id];
            tally.held.add(history.timepoint(position));
            tally.at = position;
        });
    }

    // Whether a group of `level` counts `formerly` step by the world's tally
    // and its keys' misses.
    bool keeps_tally(const Step& step, std::size_t level) const {
        return ordered_ && step.tally != Step::NONE && level == step.tally_level + 1;
    }

    // Puts, per step of `steps` and value of its level (`level`) that some
    // predicate matched at the event at `position`, the step's mark in
    // `kept` where its operand b holds for that value.
    void put_per_value(History history, std::size_t position, World& world, const std::vector<std::size_t>& steps,
                       std::size_t Step::*number, std::size_t Step::*level,
                       std::unordered_map<std::string, Uniform, base::TextHash>& kept) {
        const std::int64_t now = history.timepoint(position);
        each_carried_value(world, steps, number, level, [&](const Step& step, const std::string& id) {
            if (!values_[step.b]) return;
            Uniform& marks = kept[id];
            take_uniform(marks, now, position, true, step.length);
            if (ordered_) marks.positions.push_back(position);
            if (ordered_ && step.pin_bodies) marks.bodies.push_back(values_[step.a]);
        });
    }

    // Calls `put(step, id)` once per step of `steps` and value of its level
    // (`level`) that some predicate matched at the event read last, with
    // values_ read for that value; `id` names the step (by `number`) and
    // the value.
    template <typename Put>
    void each_carried_value(World& world, const std::vector<std::size_t>& steps, std::size_t Step::*number,
                            std::size_t Step::*level, Put put) {
        for (std::size_t k : steps) {
            const Step& step = steps_[k];
            pinned_.clear();
            for (std::size_t e : event_steps_) {
                const Step& carrying = steps_[e];
                if (carrying.keyed.empty() || !matched_[e] || carrying.level < step.*level) continue;
                std::vector<std::optional<std::string>> values(terms_.size());
                for (std::size_t t : levels_[step.*level]) values[t] = keys_[e][t];
                std::string id = per_value_key(step.*number, step.*level, values);
                if (std::find(pinned_.begin(), pinned_.end(), id) != pinned_.end()) continue;
                read_for(values, world);
                put(step, id);
                pinned_.push_back(std::move(id));
            }
        }
    }

    // Points `group` at the world's pins and marks kept per value of its values.
    void find_pins(World& world, Group& group) const {
        if (group.pins.size() != pin_count_) {
            group.pins.assign(pin_count_, nullptr);
            for (std::size_t k : pin_steps_) {
                const Step& step = steps_[k];
                if (shares_pins(step, group.level)) {
                    group.pins[step.pin] = &world.pins[per_value_key(step.pin, step.pin_level, group.below)];
                }
            }
        }
        if (ordered_ && group.tallies.size() != tally_count_) {
            group.tallies.assign(tally_count_, nullptr);
            for (std::size_t k : tally_steps_) {
                const Step& step = steps_[k];
                if (keeps_tally(step, group.level)) {
                    group.tallies[step.tally] = &world.tallies[per_value_key(step.tally, step.tally_level, group.below)];
                }
            }
        }
        if (ordered_ && group.breaks.size() != counted_count_) group.breaks.resize(counted_count_);
        if (group.per_value.size() == per_value_count_ || !ordered_) return;
        group.per_value.assign(per_value_count_, nullptr);
        group.held.resize(per_value_count_);
        for (std::size_t k : per_value_steps_) {
            const Step& step = steps_[k];
            if (group.level <= step.value_level) continue;
            group.per_value[step.per_value] =
                step.by_group ? &group.held[step.per_value]
                              : &world.per_value[per_value_key(step.per_value, step.value_level, group.below)];
        }
    }

    // Whether a group of `level` keeps `since` step by its cut against the
    // world's marks of its value (World::per_value).
    bool per_value_in(const Step& step, std::size_t level) const {
        return ordered_ && step.per_value != Step::NONE && level > step.value_level;
    }

    // Whether groups of both levels keep every `since` alike, by marks, by cut or by count.
    bool kept_alike(std::size_t level, std::size_t other) const {
        return std::all_of(per_value_steps_.begin(), per_value_steps_.end(),
                           [&](std::size_t k) {
                               return per_value_in(steps_[k], level) == per_value_in(steps_[k], other);
                           }) &&
               std::all_of(counted_steps_.begin(), counted_steps_.end(), [&](std::size_t k) {
                   return counts_breaks(steps_[k], level) == counts_breaks(steps_[k], other);
               });
    }

    // Whether a group of `level` keeps relativized `since` `step` by its
    // breaks counted (Group::breaks) and its keys' differences.
    bool counts_breaks(const Step& step, std::size_t level) const {
        return ordered_ && step.counted != Step::NONE && level == step.counted_level + 1;
    }

    // Puts what `group` keeps once for its counted `since` at the event,
    // as values_ reads it for a key none of its events carried.
    void put_breaks(History history, std::size_t position, Group& group) {
        if (!ordered_) return;
        for (std::size_t k : counted_steps_) {
            const Step& step = steps_[k];
            if (!counts_breaks(step, group.level)) continue;
            Breaks& breaks = group.breaks[step.counted];
            if (breaks.at == position) continue;
            breaks.at = position;
            breaks.broke = false;
            const std::int64_t now = history.timepoint(position);
            if (values_[step.b]) {
                breaks.hold(now, position, HELD);
            } else if (values_[step.a]) {
                breaks.break_at(sums_, now, position);
                breaks.broke = true;
            }
        }
    }

    // Fills what a group made from `from` keeps once for its counted
    // `since`: the marks `from` kept, as a key of no event of the group's
    // level read them.
    void fill_breaks(Group& group, const Table& from) {
        for (std::size_t k : counted_steps_) {
            const Step& step = steps_[k];
            if (!counts_breaks(step, group.level)) continue;
            Breaks& breaks = group.breaks[step.counted];
            breaks = Breaks{};
            std::vector<TimeMarks::Mark> kept = from.kind->state.marks[step.slot].kept();
            std::ranges::sort(kept, {}, &TimeMarks::Mark::position);
            for (const TimeMarks::Mark& mark : kept) {
                if (mark.tag == HELD) {
                    breaks.hold(mark.time, mark.position, HELD);
                } else {
                    breaks.break_at(sums_, mark.time, mark.position);
                }
            }
        }
    }

    // Whether `group` keeps the marks of relativized `previous` `step` as
    // each key's own beside its pins, where a group of level `from` keeps
    // them whole.
    static bool owns_pinned(const Step& step, std::size_t from, const Group& group) {
        return !shares_pins(step, from) && shares_pins(step, group.level);
    }

    // Rewrites `state`, kept for a group of level `from`, as `group` keeps
    // it: the marks of a relativized `previous` kept with its pins become the
    // key's own marks, stamped with the number of pins put up to them.
    // `taken_in`: whether `state` took in the event at `position`.
    void to_level(State& state, std::size_t from, const Group& group, std::size_t position, bool taken_in) const {
        for (std::size_t k : pin_steps_) {
            if (!owns_pinned(steps_[k], from, group)) continue;
            const TimeMarks whole = std::move(state.marks[steps_[k].slot]);
            put_own_pinned(state, whole, steps_[k], group, position, taken_in);
        }
    }

    // Puts into `state` the key's own marks of relativized `previous` `step`
    // and their stamp, from the marks `whole` kept with its pins. A table
    // made at `position` copies the state from before it (not `taken_in`).
    void put_own_pinned(State& state, const TimeMarks& whole, const Step& step, const Group& group,
                        std::size_t position, bool taken_in) const {
        const Uniform& pins = *group.pins[step.pin];
        TimeMarks own;
        std::size_t stamp = 0;
        state.flips[step.pin].clear();
        if (keeps_bodies(step)) {
            // A key at the pins' level or below reads the operand as the
            // pins' bodies do: it flips none.
        } else if (!ordered_) {
            // The newest mark only: a mark of the operand's with no pin after it.
            const auto newest = whole.newest();
            if (newest && newest->tag == HELD) {
                stamp = !taken_in && pins.at == position ? pins.before : pins.puts;
                own.put(newest->time, stamp, HELD, false);
            }
        } else if (whole.count_of(HELD) != 0) {
            std::vector<TimeMarks::Mark> kept = whole.kept();
            std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
            for (const TimeMarks::Mark& mark : kept) {
                if (mark.tag != HELD) continue;
                const auto up_to = std::upper_bound(pins.positions.begin(), pins.positions.end(), mark.position);
                own.put(mark.time, static_cast<std::size_t>(up_to - pins.positions.begin()), HELD, true);
            }
        }
        state.marks[step.slot] = std::move(own);
        state.stamps[step.pin] = stamp;
    }

    // While time points never decrease, a key's own mark with a pin after it
    // never answers again: forgotten, so that keys compare equal. At the
    // event at `position` its own pin does not count yet: that event reads
    // the pins before it.
    void settle_pins(State& state, const Group& group, std::size_t position) const {
        if (ordered_) return;
        for (std::size_t k : pin_steps_) {
            const Step& step = steps_[k];
            if (!shares_pins(step, group.level) || group.pins.size() != pin_count_) continue;
            const Uniform& pins = *group.pins[step.pin];
            TimeMarks& own = state.marks[step.slot];
            const std::size_t before = pins.at == position ? pins.before : pins.puts;
            if (own.empty() || before > state.stamps[step.pin]) {
                own.clear();
                state.stamps[step.pin] = 0;
            }
        }
    }

    // Moves what `group` keeps once over the event at `position`, once, and
    // leaves in values_ what its tables read there alike.
    void move_shared(History history, std::size_t position, Group& group, World& world) {
        read_event(history, position);
        find_pins(world, group);
        read_for(group.below, world);
        const std::vector<std::size_t>& steps = group_steps_[group.level];
        if (!steps.empty()) {
            if (group.shared_at != position) {
                advance(history, position, group.shared, steps, world.uniform, &group);
                group.shared_values.resize(steps_.size());
                for (std::size_t k : steps) group.shared_values[k] = values_[k];
                group.shared_at = position;
                reach_put(history.timepoint(position), world, group);
                ++key_slots_moved_;  // what the group keeps once for its keys
            }
            read_group(group);
        }
        put_held(history, position, group);
        put_breaks(history, position, group);
    }

    // Puts the marks `group` keeps once for its tables' `since` (Group::held)
    // where their right operands hold at the event, as values_ reads them.
    // A group is visited at every event where one may hold: where the
    // unseen key's reading leaves that unsure, every group is.
    void put_held(History history, std::size_t position, Group& group) {
        if (!ordered_) return;
        for (std::size_t k : per_value_steps_) {
            const Step& step = steps_[k];
            if (!step.by_group || !per_value_in(step, group.level)) continue;
            Uniform& held = group.held[step.per_value];
            if (held.at == position || !values_[step.b]) continue;
            take_uniform(held, history.timepoint(position), position, true, step.length);
            held.positions.push_back(position);
        }
    }

    // Fills the marks a group made from `from` keeps once for its tables'
    // `since`: those `from` kept, every mark its right operand put for
    // these values, as its left operand never broke there.
    void fill_held(Group& group, const Table& from) const {
        for (std::size_t k : per_value_steps_) {
            const Step& step = steps_[k];
            if (!step.by_group || !per_value_in(step, group.level)) continue;
            Uniform& held = group.held[step.per_value];
            if (per_value_in(step, from.group->level)) {
                held = from.group->held[step.per_value];
                continue;
            }
            held = Uniform{};
            const State& state = depth_[k] < from.group->level ? from.group->shared : from.kind->state;
            std::vector<TimeMarks::Mark> kept = state.marks[step.slot].kept();
            std::ranges::sort(kept, {}, &TimeMarks::Mark::position);
            for (const TimeMarks::Mark& mark : kept) {
                held.marks.put(mark.time, held.puts++, HELD, true);
                held.positions.push_back(mark.position);
            }
        }
    }

    // Puts into values_ what the tables of `group` read alike at the event
    // moved last.
    void read_group(const Group& group) {
        for (std::size_t k : group_steps_[group.level]) values_[k] = group.shared_values[k];
    }

    // The whole state of `table`: its class's, with what its group keeps
    // once. The marks of the slots `left_out` says are left empty.
    State assembled(const Table& table, const std::vector<bool>& left_out = {}) const {
        const State& mine = table.kind->state;
        State state = left_out.empty() ? mine : mine.leaving(left_out);
        const Group& group = *table.group;
        auto copy_marks = [&](std::size_t slot) {
            if (left_out.empty() || !left_out[slot]) state.marks[slot] = group.shared.marks[slot];
        };
        for (std::size_t k : group_steps_[group.level]) {
            const Step& step = steps_[k];
            if (step.op == Op::Previous) {
                state.before[step.slot] = group.shared.before[step.slot];
            } else if (step.uniform) {
                state.cuts[step.slot] = group.shared.cuts[step.slot];
                if (step.op != Op::Since) copy_marks(step.own);
            } else if (marks_of(step.op)) {
                copy_marks(step.slot);
                if (step.pin != Step::NONE) {
                    state.stamps[step.pin] = group.shared.stamps[step.pin];
                    state.flips[step.pin] = group.shared.flips[step.pin];
                }
                if (step.per_value != Step::NONE) {
                    state.cuts[step.value_cut] = group.shared.cuts[step.value_cut];
                    state.cleared[step.per_value] = group.shared.cleared[step.per_value];
                }
            }
        }
        return state;
    }

    // The state a table of `group` made at `position` starts from: what
    // `from`, the table serving its key until then, keeps, as `group` keeps
    // it. `whole`: with what the group keeps once too, for a group made
    // anew. Marks rewritten or kept by the group are not copied: a key's
    // first event costs what its own marks hold, not the history's.
    State started(const Table& from, const Group& group, std::size_t position, bool whole) const {
        std::vector<bool> left_out(marks_count_, false);
        if (!whole) {
            for (std::size_t k : group_steps_[group.level]) {
                const Step& step = steps_[k];
                if (step.uniform && step.op != Op::Since) left_out[step.own] = true;
                if (!step.uniform && marks_of(step.op)) left_out[step.slot] = true;
            }
        }
        for (std::size_t k : tally_steps_) {
            // A key at the level below reads the operand as the tally does.
            const Step& step = steps_[k];
            if (keeps_tally(step, group.level) && from.group->level <= step.tally_level) left_out[step.slot] = true;
        }
        for (std::size_t k : counted_steps_) {
            // The group keeps its marks; a key made of a level below differs in none of its breaks yet.
            if (counts_breaks(steps_[k], group.level) && !counts_breaks(steps_[k], from.group->level)) {
                left_out[steps_[k].slot] = true;
            }
        }
        std::vector<std::size_t> owned;
        for (std::size_t k : pin_steps_) {
            const Step& step = steps_[k];
            if (!owns_pinned(step, from.group->level, group) || left_out[step.slot]) continue;
            owned.push_back(k);
            left_out[step.slot] = true;
        }
        State state = assembled(from, left_out);
        if (!whole) forget_steps(state, group_steps_[group.level]);
        // A relativized `previous` reads its pin condition, so it is at least
        // as deep as its pins' level: `from`, at or below that level, keeps
        // its marks in its class, never once in its group.
        for (std::size_t k : owned) {
            put_own_pinned(state, from.kind->state.marks[steps_[k].slot], steps_[k], group, position, false);
        }
        // A `since` that `from` keeps by marks and `group` by its cut: the
        // key's marks are the world's put since it last cleared them.
        for (std::size_t k : per_value_steps_) {
            const Step& step = steps_[k];
            if (!per_value_in(step, group.level) || per_value_in(step, from.group->level)) continue;
            if (!whole && depth_[k] < group.level) continue;  // the group's, forgotten above
            const Uniform& marks = *group.per_value[step.per_value];
            TimeMarks& own = state.marks[step.slot];
            std::size_t cut = marks.at == position ? marks.before : marks.puts;
            if (!own.empty()) {
                const auto since = std::lower_bound(marks.positions.begin(), marks.positions.end(),
                                                    state.cleared[step.per_value]);
                cut = static_cast<std::size_t>(since - marks.positions.begin());
            }
            state.cuts[step.value_cut] = cut;
            own.clear();
        }
        return state;
    }

    // The whole state of `table`, its class's where its group keeps nothing
    // once, else assembled in `kept`.
    const State& whole(const Table& table, State& kept, const World& world, std::size_t position) const {
        if (group_steps_[table.group->level].empty()) return table.kind->state;
        kept = assembled(table);
        settle_cuts(kept, world, *table.group);
        settle_pins(kept, *table.group, position);
        return kept;
    }

    // Clears what `steps` keep in `state`: kept elsewhere, once.
    static void forget_steps(State& state, const std::vector<Step>& all, const std::vector<std::size_t>& steps) {
        for (std::size_t k : steps) {
            const Step& step = all[k];
            if (step.op == Op::Previous) {
                state.before[step.slot] = 0;
            } else if (step.uniform) {
                state.cuts[step.slot] = 0;
                if (step.op != Op::Since) state.marks[step.own].clear();
            } else if (marks_of(step.op)) {
                state.marks[step.slot].clear();
                if (step.tally != Step::NONE) state.misses[step.tally] = TimeCounts();
                if (step.pin != Step::NONE) {
                    state.stamps[step.pin] = 0;
                    state.flips[step.pin].clear();
                }
                if (step.per_value != Step::NONE) state.cuts[step.value_cut] = state.cleared[step.per_value] = 0;
                if (step.counted != Step::NONE) state.diffs[step.counted] = BreakDiffs{};
            }
        }
    }
    void forget_steps(State& state, const std::vector<std::size_t>& steps) const { forget_steps(state, steps_, steps); }

    // What each step that reads no look-back takes at the event for a key
    // whose values are `values`: the same for every class of a group.
    void read_for(const std::vector<std::optional<std::string>>& values, const World& world) {
        for (std::size_t k : reading_steps_) {
            const Step& step = steps_[k];
            bool value = false;
            switch (step.op) {
                case Op::Event:
                    value = matched_[k];
                    for (const Keyed& keyed : step.keyed) {
                        const auto& mine = values[keyed.term];
                        value = value && mine && *mine == keys_[k][keyed.term];
                    }
                    break;
                case Op::Decided: value = world.bits[step.bit]; break;
                case Op::Not: value = !values_[step.a]; break;
                case Op::And: value = values_[step.a] && values_[step.b]; break;
                case Op::Or: value = values_[step.a] || values_[step.b]; break;
                default: base::internal_error("LookBackMonitor: a look-back among the steps read once per group");
            }
            values_[k] = value;
        }
        for (std::size_t k : shared_steps_) values_[k] = world.shared_values[k];
    }

    // Moves `state` over the event, whose reading read_for took, by `steps`
    // (looking steps, in step order).
    // `group`: the group whose tables `state` serves, where its pins are
    // kept apart.
    void advance(History history, std::size_t position, State& state, const std::vector<std::size_t>& steps,
                 std::vector<Uniform>& uniform, const Group* group = nullptr) {
        const std::int64_t now = history.timepoint(position);
        for (std::size_t k : steps) {
            const Step& step = steps_[k];
            bool value = false;
            switch (step.op) {
                case Op::Event:
                case Op::Decided: base::internal_error("LookBackMonitor: a reading among the steps moved per class");
                case Op::Not: value = !values_[step.a]; break;
                case Op::And: value = values_[step.a] && values_[step.b]; break;
                case Op::Or: value = values_[step.a] || values_[step.b]; break;
                case Op::Once: {
                    TimeMarks& marks = state.marks[step.slot];
                    if (group != nullptr && keeps_tally(step, group->level)) {
                        // Where the operand held for a key no event carried,
                        // counted once, less where it did not for this key,
                        // or where it held for this key alone (its marks).
                        const Tally& tally = *group->tallies[step.tally];
                        const bool counted = tally.at == position;
                        TimeCounts& misses = state.misses[step.tally];
                        if (values_[step.a] && !counted) marks.put(now, position, HELD, ordered_);
                        if (!values_[step.a] && counted) misses.add(now);
                        value = marks.newest_within(now, step.length).has_value() ||
                                tally.held.within(now, step.length) > misses.within(now, step.length);
                        break;
                    }
                    if (values_[step.a]) marks.put(now, position, HELD, ordered_);
                    value = marks.newest_within(now, step.length).has_value();
                    break;
                }
                case Op::Previous: {
                    std::uint8_t& before = state.before[step.slot];
                    value = position > 0 && before != 0 && in_window(history, position, position - 1, step.length);
                    before = values_[step.a] ? 1 : 0;
                    break;
                }
                case Op::PinnedPrevious: {
                    if (step.uniform) {
                        Uniform& marks = uniform[step.slot];
                        take_uniform(marks, now, position, values_[step.a], step.length);
                        value = held_newest(marks.prior, state, step, now);
                        if (!values_[step.a] && values_[step.b]) put_own(state, step, marks, now);
                        break;
                    }
                    if (group != nullptr && shares_pins(step, group->level) && keeps_bodies(step)) {
                        // The newest pin in the window before the event
                        // answers, by whether the operand held there for
                        // the key: as its body, unless the key flipped it.
                        const Uniform& pins = *group->pins[step.pin];
                        const auto pin = pins.at == position ? pins.prior : newest_number(pins, now, step.length);
                        std::vector<std::size_t>& flips = state.flips[step.pin];
                        value = pin && pins.bodies[*pin] != std::ranges::binary_search(flips, *pin);
                        if (pins.at == position && values_[step.a] != pins.bodies[pins.puts - 1] &&
                            (flips.empty() || flips.back() != pins.puts - 1)) {
                            flips.push_back(pins.puts - 1);
                        }
                        break;
                    }
                    if (group != nullptr && shares_pins(step, group->level)) {
                        // The newest in the window of the key's own marks and
                        // the pins: the key's where its stamp is above the pin's
                        // number (a pin at its own event comes first).
                        const Uniform& pins = *group->pins[step.pin];
                        const auto pin = pins.at == position ? pins.prior : newest_number(pins, now, step.length);
                        TimeMarks& own = state.marks[step.slot];
                        const auto mine = own.newest_within(now, step.length);
                        const std::size_t stamp = ordered_ ? (mine ? mine->position : 0) : state.stamps[step.pin];
                        value = mine && (!pin || *pin < stamp);
                        if (values_[step.a]) {
                            own.put(now, pins.puts, HELD, ordered_);
                            state.stamps[step.pin] = pins.puts;
                        }
                        break;
                    }
                    TimeMarks& marks = state.marks[step.slot];
                    const auto newest = marks.newest_within(now, step.length);
                    value = newest && newest->tag == HELD;
                    if (values_[step.a]) {
                        marks.put(now, position, HELD, ordered_);
                    } else if (values_[step.b]) {
                        marks.put(now, position, OTHER, ordered_);
                    }
                    break;
                }
                case Op::Since: {
                    if (step.uniform) {
                        Uniform& marks = uniform[step.slot];
                        take_uniform(marks, now, position, values_[step.b], step.length);
                        if (values_[step.a]) state.cuts[step.slot] = marks.before;
                        value = reaches(marks, state.cuts[step.slot], now, step.length);
                        break;
                    }
                    if (group != nullptr && per_value_in(step, group->level)) {
                        // The world put the event's mark for the key's value, if any.
                        const Uniform& marks = *group->per_value[step.per_value];
                        std::size_t& cut = state.cuts[step.value_cut];
                        if (values_[step.a]) cut = marks.at == position ? marks.before : marks.puts;
                        value = reaches(marks, cut, now, step.length);
                        break;
                    }
                    TimeMarks& marks = state.marks[step.slot];
                    if (values_[step.a]) {
                        marks.clear();
                        if (step.per_value != Step::NONE) state.cleared[step.per_value] = position;
                    }
                    if (values_[step.b]) marks.put(now, position, HELD, ordered_);
                    value = marks.newest_within(now, step.length).has_value();
                    break;
                }
                case Op::PinnedSince: {
                    if (group != nullptr && counts_breaks(step, group->level)) {
                        // The group put its mark; the key notes where its own break differs.
                        const Breaks& breaks = group->breaks[step.counted];
                        const bool broke = !values_[step.b] && values_[step.a];
                        if (broke != (breaks.at == position && breaks.broke)) {
                            state.diffs[step.counted].differ(sums_, now, position, broke ? 1 : -1);
                        }
                        // Its own right-operand marks, where the group keeps none.
                        TimeMarks& own = state.marks[step.slot];
                        if (step.own_held && values_[step.b]) own.put(now, position, HELD, true);
                        value = counted_holds(sums_, breaks, state.diffs[step.counted], own, now, step.length);
                        break;
                    }
                    if (step.uniform) {
                        Uniform& marks = uniform[step.slot];
                        take_uniform(marks, now, position, values_[step.b], step.length);
                        if (!values_[step.b] && values_[step.a]) put_own(state, step, marks, now);
                        value = held_newest(newest_number(marks, now, step.length), state, step, now);
                        break;
                    }
                    TimeMarks& marks = state.marks[step.slot];
                    if (values_[step.b]) {
                        marks.put(now, position, HELD, ordered_);
                    } else if (values_[step.a]) {
                        marks.put(now, position, OTHER, ordered_);
                    }
                    const auto newest = marks.newest_within(now, step.length);
                    value = newest && newest->tag == HELD;
                    break;
                }
            }
            values_[k] = value;
        }
        state.holds = values_.back();
        forget_unreachable(now, state, steps);
    }

    // Puts the uniform mark of the event at `position`, once however many
    // keys move over it.
    void take_uniform(Uniform& uniform, std::int64_t now, std::size_t position, bool held, std::int64_t length) const {
        if (uniform.at == position) return;
        uniform.at = position;
        uniform.before = uniform.puts;
        uniform.prior = newest_number(uniform, now, length);
        if (held) uniform.marks.put(now, uniform.puts++, HELD, ordered_);
    }

    // The number of the world's newest mark in the window.
    std::optional<std::size_t> newest_number(const Uniform& uniform, std::int64_t now, std::int64_t length) const {
        return number_of(uniform, uniform.marks.newest_within(now, length));
    }

    // The number of the world's newest mark at any time point.
    std::optional<std::size_t> newest_number(const Uniform& uniform) const {
        return number_of(uniform, uniform.marks.newest());
    }

    std::optional<std::size_t> number_of(const Uniform& uniform, std::optional<TimeMarks::Mark> mark) const {
        if (!mark) return std::nullopt;
        // While time points never decrease only the newest mark is kept, the last put.
        return ordered_ ? mark->position : uniform.puts - 1;
    }

    // Whether a key whose cut is `cut` has a uniform mark in the window.
    bool reaches(const Uniform& uniform, std::size_t cut, std::int64_t now, std::int64_t length) const {
        const auto newest = newest_number(uniform, now, length);
        return newest && *newest >= cut;
    }

    // Whether the newest mark in the window is the world's, its number
    // `world`, rather than one of the key's own.
    bool held_newest(std::optional<std::size_t> world, const State& state, const Step& step, std::int64_t now) const {
        if (!world) return false;
        const auto own = state.marks[step.own].newest_within(now, step.length);
        return !own || *world >= (ordered_ ? own->position : state.cuts[step.slot]);
    }

    // Puts the key's own mark (OTHER) of a uniform look-back, stamped.
    void put_own(State& state, const Step& step, const Uniform& uniform, std::int64_t now) const {
        state.marks[step.own].put(now, uniform.before, OTHER, ordered_);
        state.cuts[step.slot] = uniform.before;
    }

    // The operand whose marks answer a look-back: tagged HELD.
    static std::size_t held(const Step& step) { return step.op == Op::PinnedPrevious ? step.a : step.b; }

    // Rewrites the cuts of `state` to what they read now, so that keys whose
    // cuts differ but keep the same marks compare equal: a cut above every
    // kept mark keeps none (as the cut after the last put), and while time
    // points never decrease one at or below the last put keeps it.
    void settle_cuts(State& state, const World& world, const Group& group) const {
        for (std::size_t k : per_value_steps_) {
            const Step& step = steps_[k];
            if (!per_value_in(step, group.level)) continue;
            const Uniform& marks = *group.per_value[step.per_value];
            std::size_t& cut = state.cuts[step.value_cut];
            const auto newest = newest_number(marks);
            if (!newest || *newest < cut) cut = marks.puts;
        }
        for (std::size_t k : uniform_steps_) {
            const Step& step = steps_[k];
            const Uniform& uniform = world.uniform[step.slot];
            std::size_t& cut = state.cuts[step.slot];
            if (step.op != Op::Since) {
                // While time points never decrease, a key's own mark older than
                // some mark of the world's never wins again; `previous` reads
                // the newest event without its put.
                if (ordered_) continue;
                TimeMarks& own = state.marks[step.own];
                if (own.empty() || cut < (step.op == Op::PinnedPrevious ? uniform.before : uniform.puts)) {
                    own.clear();
                    cut = 0;
                }
                continue;
            }
            const auto newest = newest_number(uniform);
            if (!newest || *newest < cut) {
                cut = uniform.puts;
            } else if (!ordered_) {
                cut = 0;
            }
        }
    }

    // Forgets the marks no later window reaches, so that a key whose events
    // have left every window is served alike again and dropped.
    void forget_unreachable(std::int64_t now, State& state, const std::vector<std::size_t>& steps) const {
        if (ordered_) return;
        for (std::size_t k : steps) {
            const Step& step = steps_[k];
            if (step.uniform && step.op != Op::Since) {
                state.marks[step.own].forget_before(now, step.length);
            } else if (marks_of(step.op) && !step.uniform) {
                state.marks[step.slot].forget_before(now, step.length);
            }
        }
    }

    static bool marks_of(Op op) {
        return op == Op::Once || op == Op::Since || op == Op::PinnedPrevious || op == Op::PinnedSince;
    }

    // Where levels do not nest, the evaluator may spend this many steps per
    // event of the history and step of the monitor on a key no table keeps:
    // beyond it, reading the history once for the key costs less.
    static constexpr std::uint64_t JUDGED_WORK_PER_EVENT = 4;
    // ... and at least this many, what judging costs however short the history.
    static constexpr std::uint64_t JUDGED_WORK_LEAST = 1'000;
    // Timed look-backs beyond this many are all taken to wake resting
    // classes: finding the few needed costs a reading of the condition each.
    static constexpr std::size_t TIMED_TRIED = 8;
    // Tables this few are not scanned: what they keep is small anyway.
    static constexpr std::size_t FIRST_SCAN_SIZE = 4;
    // Classes of one digest compared with a class moved at an event, at
    // most: past them it stays apart, which costs time, not answers, so
    // that states a trace made to share digests cost a bounded comparison
    // each.
    static constexpr std::size_t MAX_CHAIN_COMPARISONS = 8;

    std::vector<Step> steps_;  // operands before the steps that read them; the condition last
    std::vector<std::size_t> event_steps_;          // one per predicate, however often it stands
    std::vector<const Term*> terms_;                // of the decided request, compared with fields
    std::vector<std::vector<std::size_t>> levels_;  // the sets of terms predicates read, fewest first
    bool nested_ = true;                            // each level holds the one below
    std::optional<C> judged_;                       // where levels do not nest: what the evaluator judges
    std::size_t bit_count_ = 0;
    std::size_t marks_count_ = 0;
    std::size_t before_count_ = 0;
    std::size_t uniform_count_ = 0;
    std::vector<std::size_t> uniform_steps_;
    std::vector<Class*> moved_;
    std::vector<std::unique_ptr<World>> worlds_;  // apart, as tables point into them
    bool ordered_ = false;  // time points went back: every mark kept
    std::int64_t newest_time_ = 0;
    // The event read last, per event step: whether it matched, and its keyed fields' values.
    std::size_t read_at_ = static_cast<std::size_t>(-1);
    std::vector<bool> matched_;
    // When levels do not nest: per level and values, the newest position carrying them.
    struct Carried {
        std::size_t newest;
        bool earlier;  // carried at an earlier position too
    };
    std::unordered_map<std::string, Carried, base::TextHash> last_carried_;
    std::vector<std::vector<std::string>> keys_;
    // The steps that read no look-back, of one value for every class of a
    // group at an event; and the others, in step order both.
    std::vector<std::size_t> reading_steps_;
    std::vector<std::size_t> looking_steps_;
    // Of the looking steps, those that read no keyed predicate, moved once
    // per world, and the others, moved per class.
    std::vector<std::size_t> shared_steps_;
    std::vector<std::size_t> keyed_steps_;
    std::vector<bool> per_class_;      // per step: among the keyed looking steps
    std::vector<std::size_t> depth_;   // per step: the deepest level of the keyed predicates it reads
    // Per group level, of the keyed looking steps: those the group keeps
    // once and those each class keeps.
    std::vector<std::vector<std::size_t>> group_steps_;
    std::vector<std::vector<std::size_t>> class_steps_;
    // Per group level, the timed look-backs its classes keep (Step::timed).
    std::vector<std::vector<std::size_t>> timed_steps_;
    std::size_t timed_count_ = 0;
    std::vector<bool> assumed_;        // per timed look-back: quiet() reads it false for resting classes
    std::vector<std::size_t> waking_;  // the timed look-backs whose reach wakes a resting class at the event
    std::vector<Class*> woken_;
    // The relativized `previous` steps whose pins are kept apart (Step::pin).
    std::vector<std::size_t> pin_steps_;
    std::size_t pin_count_ = 0;
    // The `since` steps kept per value once time points went back (Step::per_value).
    std::vector<std::size_t> per_value_steps_;
    std::size_t per_value_count_ = 0;
    // The `formerly` steps counted once time points went back (Step::tally).
    std::vector<std::size_t> tally_steps_;
    std::size_t tally_count_ = 0;
    // The relativized `since` steps counted once time points went back
    // (Step::counted), and the versions of their breaks' sums.
    std::vector<std::size_t> counted_steps_;
    std::size_t counted_count_ = 0;
    TimeSums sums_;
    std::vector<bool> stamped_;        // per marks slot: positions that are stamps (State::reads_alike)
    std::vector<std::string> pinned_;  // the pins put at the event, per step
    bool keyed_previous_ = false;      // some `previous` among them: its bits turn at quiet events
    std::vector<std::int8_t> known_;   // per looking step, as quiet() reads it: 0, 1 or unknown
    std::vector<Group*> carried_;      // the groups the event being taken in carries
    // The timed `formerly` steps groups above their level keep (World::reaches).
    std::vector<std::size_t> reached_steps_;
    std::vector<ReachIndex::Owner> reached_;
    std::vector<bool> values_;   // per step, at the position being taken in
    std::vector<Table*> own_;    // the tables the event being taken in carries the values of
    std::unordered_multimap<std::uint64_t, Class*, DigestHash> by_digest_;
    std::size_t key_slots_moved_ = 0;
};

}  // namespace

std::unique_ptr<MonitorSummary> judge_look_backs(const TemporalCondition& condition, bool judge_new_keys) {
    // A keyed `formerly` under a `formerly` of the world's events keeps per
    // key only its own events (formerly_after_own_events.h). Where the levels
    // do not nest, state is kept per valuation instead (valuation_monitor.h);
    // the tables above stay for tests that ask for them.
    if (judge_new_keys) {
        if (auto own = judge_formerly_after_own_events(condition)) return own;
        if (auto per_valuation = judge_per_valuation(condition)) return per_valuation;
    }
    return LookBackMonitor::read(condition, judge_new_keys);
}

std::unique_ptr<MonitorSummary> judge_look_backs_by_tables(const TemporalCondition& condition) {
    return LookBackMonitor::read(condition, true);
}

}  // namespace kestrum
