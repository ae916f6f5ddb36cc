// Where anchors still to come hold, for a count keyed by the decided
// event's terms once time has gone back: cells, each a range of time
// points and the position from which an anchor there holds. A key's cells
// (a lane) are disjoint, in a treap by first time point that counts the
// cells an anchor has met. The cells no anchor has met yet wait in one
// treap per anchor key, by first time point, each node keeping the latest
// last time point of its subtree: an anchor meets the waiting cells that
// hold its time point, of whichever key, and each cell is met once, as
// anchors come after the cell opened. So an anchor costs a logarithm per
// cell it meets, never one per key.
//
// A look-back asks a lane whether an anchor lies in it inside its window:
// a met cell wholly inside holds one, a cell no anchor has met holds none,
// and at most the two cells across the window's ends are asked of the
// anchors themselves (`newest`, the newest anchor at time points in a
// range). A cell is closed over a range of time points at a position
// (anchors from there on no longer hold); what it kept is handed back, and
// the parts outside the range stay open.
//
// `since` asks for an anchor after a position too: a cell keeps the newest
// anchor seen in it, exact while it waits, a lower bound once met; the lane
// tree keeps the latest of its subtree. A met cell whose anchor is too old
// for the question is asked of the anchors and waits again, with what they
// said, so it is asked again only once another anchor has met it. The trees
// are treaps in one pool each (treaps.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "authorize/treaps.h"

namespace kestrum::summaries {

class OpenCells {
public:
    using Lane = std::uint32_t;     // a key's cells
    using Waiting = std::uint32_t;  // an anchor key's waiting cells; EMPTY when none
    static constexpr Waiting EMPTY = 0;
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    Lane lane() {
        lanes_.push_back(EMPTY);
        return static_cast<Lane>(lanes_.size() - 1);
    }

    // Opens [first, last], free in `lane`, for the anchors from position
    // `from` on; `newest(a, b)` gives the newest anchor at a time point in
    // [a, b], NONE when none.
    template <typename Newest>
    void open(Lane lane, Waiting& waiting, std::int64_t first, std::int64_t last, std::size_t from, Newest& newest) {
        ++moved_;
        place(lane, waiting, first, last, from, seen(newest, first, last, from));
    }

    // Closes the cells of `lane` over [first, last]: `closed(a, b, from)`
    // for each part [a, b] of a met cell inside it.
    template <typename Newest, typename Closed>
    void close(Lane lane, Waiting& waiting, std::int64_t first, std::int64_t last, Newest& newest, Closed closed) {
        auto by_first = [](std::int64_t t) { return [t](const Cell& cell) { return cell.key < t; }; };
        Root before = EMPTY, rest = EMPTY, inside = EMPTY, after = EMPTY;
        cells_.split_where(lanes_[lane], by_first(first), before, rest, pull_cell());
        cells_.split_where(rest, [last](const Cell& cell) { return cell.key <= last; }, inside, after, pull_cell());
        std::vector<Root> hit;
        // The cell before `first` may reach into the range.
        if (const Root edge = rightmost(before); edge != EMPTY && cells_.nodes[edge].last >= first) {
            Root single = EMPTY;
            cells_.split_where(before, by_first(cells_.nodes[edge].key), before, single, pull_cell());
            hit.push_back(single);
        }
        in_order(inside, hit);
        lanes_[lane] = cells_.join(before, after, pull_cell());
        for (const Root n : hit) {
            ++moved_;
            const Cell cell = cells_.nodes[n];
            if (cell.count == 0) unwait(waiting, n);
            // A cell that has seen an anchor (met, or waiting again after
            // `any_after` asked it) hands it back.
            if (cell.seen != 0) closed(std::max(cell.key, first), std::min(cell.last, last), cell.from);
            // What lies outside the range stays open; unseen, it still holds no anchor.
            if (cell.key < first) {
                place(lane, waiting, cell.key, first - 1, cell.from, cell.seen != 0 ? seen(newest, cell.key, first - 1, cell.from) : 0);
            }
            if (cell.last > last) {
                place(lane, waiting, last + 1, cell.last, cell.from, cell.seen != 0 ? seen(newest, last + 1, cell.last, cell.from) : 0);
            }
        }
    }

    // An anchor at time point `t` and `position`, later than every cell's
    // opening: it meets the waiting cells that hold `t`.
    void meet(Waiting& waiting, std::int64_t t, std::size_t position) {
        met_now_.clear();
        stab(waiting, t, met_now_);
        for (const Root n : met_now_) {
            ++moved_;
            const Root cell = waits_.nodes[n].cell;
            unwait(waiting, cell);
            mark(cell, 1, position + 1);
        }
    }

    // Whether an anchor at a time point in [first, last] holds in `lane`.
    template <typename Newest>
    bool any(Lane lane, std::int64_t first, std::int64_t last, Newest& newest) {
        const Root root = lanes_[lane];
        // Met cells beginning inside the window: all wholly inside but the last.
        std::int64_t inside = cells_.counted_between(root, first, last);
        if (const Root n = last_from(root, last); n != EMPTY) {
            const Cell& cell = cells_.nodes[n];
            if (cell.key >= first && cell.last > last && cell.count != 0) {
                ++moved_;
                --inside;
                if (met(newest, cell.key, last, cell.from)) return true;
            }
        }
        if (inside > 0) return true;
        if (first == std::numeric_limits<std::int64_t>::min()) return false;
        if (const Root n = last_from(root, first - 1); n != EMPTY) {
            const Cell& cell = cells_.nodes[n];
            if (cell.last >= first && cell.count != 0) {
                ++moved_;
                return met(newest, first, std::min(cell.last, last), cell.from);
            }
        }
        return false;
    }

    // Whether an anchor at a position after `after` and a time point in
    // [first, last] holds in `lane`.
    template <typename Newest>
    bool any_after(Lane lane, Waiting& waiting, std::int64_t first, std::int64_t last, std::size_t after,
                   Newest& newest) {
        const Root root = lanes_[lane];
        auto holds_in = [&](const Cell& cell, std::int64_t a, std::int64_t b) {
            ++moved_;
            const std::size_t found = newest(a, b);
            return found != NONE && found >= cell.from && found > after;
        };
        // The cells wholly inside the window begin in [first, inner].
        std::int64_t inner = last;
        bool none_inside = false;
        if (const Root n = last_from(root, last); n != EMPTY && cells_.nodes[n].last > last) {
            const Cell& cell = cells_.nodes[n];
            if (cell.key >= first && holds_in(cell, cell.key, last)) return true;
            none_inside = cell.key == std::numeric_limits<std::int64_t>::min();
            if (!none_inside) inner = cell.key - 1;
        }
        if (first > std::numeric_limits<std::int64_t>::min()) {
            if (const Root n = last_from(root, first - 1); n != EMPTY && cells_.nodes[n].last >= first) {
                if (holds_in(cells_.nodes[n], first, std::min(cells_.nodes[n].last, last))) return true;
            }
        }
        if (none_inside || first > inner) return false;
        std::size_t latest = 0;
        cells_.visit_range(root, first, inner, [&](const Cell& c) { latest = std::max(latest, c.seen); },
                           [&](const Cell& c) { latest = std::max(latest, c.latest_seen); });
        if (latest > after + 1) return true;  // `seen` is a position plus one
        // Each met cell inside, its anchor too old, is asked of the anchors
        // and waits again.
        met_now_.clear();
        met_between(root, first, inner, met_now_);
        for (const Root n : met_now_) {
            const Cell cell = cells_.nodes[n];
            if (holds_in(cell, cell.key, cell.last)) return true;
            mark(n, 0, seen(newest, cell.key, cell.last, cell.from));
            wait(waiting, n);
        }
        return false;
    }

    // The cells opened, closed (what stays open of them beside), met and
    // asked of the anchors.
    std::size_t moved() const { return moved_; }

private:
    using Root = std::uint32_t;
    struct Cell : CountedNode {  // `key`: the first time point; `count`: 1 once met
        std::int64_t last = 0;
        std::size_t from = 0;
        // The newest anchor seen at its time points from `from` on, plus
        // one (0: none): exact while it waits, at least that once met; and
        // the latest of the subtree.
        std::size_t seen = 0, latest_seen = 0;
        Lane lane = 0;
        Root wait = EMPTY;  // its node in the waiting tree, while unmet
    };
    struct Wait {
        std::int64_t key = 0;  // the cell's first time point
        std::int64_t last = 0;
        std::int64_t latest = 0;  // the latest `last` of the subtree
        Root cell = EMPTY;
        Root left = EMPTY;
        Root right = EMPTY;
        std::uint32_t priority = 0;
    };

    // What a node totals over its subtree, from its children's.
    struct PullCell {
        Treaps<Cell>* cells;
        void operator()(Root n) const {
            cells->pull_count(n);
            Cell& node = cells->nodes[n];
            node.latest_seen = node.seen;
            for (const Root child : {node.left, node.right}) {
                if (child != EMPTY) node.latest_seen = std::max(node.latest_seen, cells->nodes[child].latest_seen);
            }
        }
    };
    struct PullWait {
        Treaps<Wait>* waits;
        void operator()(Root n) const {
            Wait& node = waits->nodes[n];
            node.latest = node.last;
            for (const Root child : {node.left, node.right}) {
                if (child != EMPTY) node.latest = std::max(node.latest, waits->nodes[child].latest);
            }
        }
    };
    PullCell pull_cell() { return {&cells_}; }
    PullWait pull_wait() { return {&waits_}; }

    // Waiting cells are ordered by first time point, then by cell.
    struct WaitsBefore {
        std::int64_t key;
        Root cell;
        bool operator()(const Wait& node) const { return node.key < key || (node.key == key && node.cell < cell); }
    };
    WaitsBefore waits_before(Root w) const { return {waits_.nodes[w].key, waits_.nodes[w].cell}; }

    template <typename Newest>
    static bool met(Newest& newest, std::int64_t first, std::int64_t last, std::size_t from) {
        return seen(newest, first, last, from) != 0;
    }

    // The newest anchor at time points in [first, last] from `from` on, plus one; 0 when none.
    template <typename Newest>
    static std::size_t seen(Newest& newest, std::int64_t first, std::int64_t last, std::size_t from) {
        const std::size_t found = newest(first, last);
        return found != NONE && found >= from ? found + 1 : 0;
    }

    // A new cell, met when an anchor has been `seen` in it.
    void place(Lane lane, Waiting& waiting, std::int64_t first, std::int64_t last, std::size_t from, std::size_t seen) {
        const Root x = cells_.make(first);
        Cell& cell = cells_.nodes[x];
        cell.last = last;
        cell.from = from;
        cell.lane = lane;
        cell.count = cell.subtree_count = seen != 0 ? 1 : 0;
        cell.seen = cell.latest_seen = seen;
        Root before = EMPTY, after = EMPTY;
        cells_.split_where(lanes_[lane], [first](const Cell& c) { return c.key < first; }, before, after, pull_cell());
        lanes_[lane] = cells_.join(cells_.join(before, x, pull_cell()), after, pull_cell());
        if (seen == 0) wait(waiting, x);
    }

    void wait(Waiting& waiting, Root x) {
        Root w = EMPTY;
        if (spare_waits_.empty()) {
            w = waits_.make(cells_.nodes[x].key);
        } else {
            // A node `unwait` let go, its priority kept: the pool grows with
            // the cells waiting at once, not with how often they wait.
            w = spare_waits_.back();
            spare_waits_.pop_back();
            waits_.nodes[w] = Wait{.key = cells_.nodes[x].key, .priority = waits_.nodes[w].priority};
        }
        Wait& node = waits_.nodes[w];
        node.last = node.latest = cells_.nodes[x].last;
        node.cell = x;
        cells_.nodes[x].wait = w;
        Root before = EMPTY, after = EMPTY;
        waits_.split_where(waiting, waits_before(w), before, after, pull_wait());
        waiting = waits_.join(waits_.join(before, w, pull_wait()), after, pull_wait());
    }

    void unwait(Waiting& waiting, Root cell) {
        const Root w = cells_.nodes[cell].wait;
        Root before = EMPTY, rest = EMPTY, single = EMPTY, after = EMPTY;
        waits_.split_where(waiting, waits_before(w), before, rest, pull_wait());
        // The cell's node is the first of `rest`.
        waits_.split_where(rest, [cell](const Wait& node) { return node.cell == cell; }, single, after, pull_wait());
        waiting = waits_.join(before, after, pull_wait());
        cells_.nodes[cell].wait = EMPTY;
        spare_waits_.push_back(w);
    }

    // The waiting cells that hold `t`.
    void stab(Root n, std::int64_t t, std::vector<Root>& out) const {
        if (n == EMPTY || waits_.nodes[n].latest < t) return;
        const Wait& node = waits_.nodes[n];
        stab(node.left, t, out);
        if (node.key > t) return;
        if (node.last >= t) out.push_back(n);
        stab(node.right, t, out);
    }

    // Sets whether the cell `x` is met and what it has seen, bringing its
    // lane's path to it up to date.
    void mark(Root x, std::int64_t met, std::size_t seen) {
        const std::int64_t first = cells_.nodes[x].key;
        path_.clear();
        for (Root n = lanes_[cells_.nodes[x].lane]; n != EMPTY;) {
            path_.push_back(n);
            if (n == x) break;
            n = first < cells_.nodes[n].key ? cells_.nodes[n].left : cells_.nodes[n].right;
        }
        cells_.nodes[x].count = met;
        cells_.nodes[x].seen = seen;
        auto pull = pull_cell();
        for (auto it = path_.rbegin(); it != path_.rend(); ++it) pull(*it);
    }

    // The met cells of the tree at `n` beginning in [first, last].
    void met_between(Root n, std::int64_t first, std::int64_t last, std::vector<Root>& out) const {
        if (n == EMPTY || cells_.nodes[n].subtree_count == 0) return;
        const Cell& cell = cells_.nodes[n];
        if (cell.key >= first) met_between(cell.left, first, last, out);
        if (cell.key >= first && cell.key <= last && cell.count != 0) out.push_back(n);
        if (cell.key <= last) met_between(cell.right, first, last, out);
    }

    // The cell of the tree at `n` with the latest first time point not after `t`.
    Root last_from(Root n, std::int64_t t) const {
        Root found = EMPTY;
        while (n != EMPTY) {
            if (cells_.nodes[n].key <= t) {
                found = n;
                n = cells_.nodes[n].right;
            } else {
                n = cells_.nodes[n].left;
            }
        }
        return found;
    }

    Root rightmost(Root n) const {
        while (n != EMPTY && cells_.nodes[n].right != EMPTY) n = cells_.nodes[n].right;
        return n;
    }

    void in_order(Root n, std::vector<Root>& out) const {
        if (n == EMPTY) return;
        in_order(cells_.nodes[n].left, out);
        out.push_back(n);
        in_order(cells_.nodes[n].right, out);
    }

    Treaps<Cell> cells_;
    Treaps<Wait> waits_;
    std::vector<Root> lanes_;
    std::vector<Root> spare_waits_;
    std::vector<Root> met_now_, path_;
    std::size_t moved_ = 0;
};

}  // namespace kestrum::summaries
