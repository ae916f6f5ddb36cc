// The recogniser: walks a Program over a text.
//
// Matches are kept as a flat pre-order list (one entry per match, completed
// when the rule succeeds) so that backtracking only truncates the list; the
// tree is built once the parse has succeeded. Failed rule calls are recorded
// at the farthest position reached; entries are never restored by
// backtracking, and rule calls are not memoised (every call runs afresh, which
// the recording relies on). Only what records nothing is remembered: where a
// long implicit skip ends, and where a long match of an atomic rule ends.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/deep_stack.h"
#include "base/internal_error.h"
#include "base/utf8.h"
#include "error.h"
#include "program.h"

namespace peg {
namespace {

// Skips and atomic matches at least this long are remembered by position:
// backtracking over them then costs a look-up instead of a rescan, so the
// cost of a rule call does not grow with the text.
constexpr std::size_t LONG_SCAN = 32;

constexpr std::string_view NESTING_MESSAGE = "nesting too deep: more than {} nested grammar rules";
constexpr std::string_view LEVELS_MESSAGE = "nesting too deep: more than {} nested levels";
constexpr std::string_view STACK_MESSAGE = "nesting too deep: more than {} KiB of stack for nested grammar rules";
constexpr std::string_view BUDGET_MESSAGE = "input too complex: more than {} grammar rule calls";

enum class Skipping : std::uint8_t { non_atomic, compound_atomic, atomic };
enum class Lookahead : std::uint8_t { none, positive, negative };

struct Pending {
    std::uint16_t rule;
    std::uint32_t after;  // index past the last descendant, set on success
    std::size_t start;
    std::size_t end;
};

// The match records of one parse, in pages that never move: a long parse
// grows without copying what it has recorded (a vector would copy it all at
// each doubling), and the tree walk hands each page back once it has read
// past it, so the tree's own allocations reuse that memory.
class PendingList {
public:
    std::size_t size() const { return size_; }

    void push_back(const Pending& entry) {
        if (size_ == capacity_) add_page();
        (*this)[size_] = entry;
        ++size_;
    }

    // Truncation only: backtracking drops the records made since `n`.
    void resize(std::size_t n) { size_ = n; }

    Pending& operator[](std::size_t i) { return pages_[i >> PAGE_BITS][i & (PAGE - 1)]; }
    const Pending& operator[](std::size_t i) const { return pages_[i >> PAGE_BITS][i & (PAGE - 1)]; }

    // Frees the pages wholly before record `i`; they are not read again.
    void release_before(std::size_t i) {
        for (; released_ < (i >> PAGE_BITS); ++released_) pages_[released_].reset();
    }

private:
    // 24 KiB pages: small enough to come from (and go back to) the heap.
    static constexpr std::size_t PAGE_BITS = 10;
    static constexpr std::size_t PAGE = std::size_t{1} << PAGE_BITS;

    [[gnu::noinline]] void add_page() {
        pages_.push_back(std::make_unique_for_overwrite<Pending[]>(PAGE));
        capacity_ += PAGE;
    }

    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t released_ = 0;
    std::vector<std::unique_ptr<Pending[]>> pages_;
};

}  // namespace

class Recogniser {
public:
    // `stack_limit`: the stack the parse may use below its entry.
    Recogniser(const Program& program, std::string_view text, CallBudget& budget, std::size_t stack_limit)
        : p_(program),
          text_(text.data()),
          size_(text.size()),
          calls_(budget.used_),
          budget_(budget.limit_),
          shared_(budget),
          stack_limit_(stack_limit),
          unterminated_(static_cast<std::size_t>(program.fail_fast_slots), SIZE_MAX) {}

    std::expected<std::vector<RuleMatch>, GrammarError> run(std::uint16_t start_rule) {
        stack_base_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (start_rule >= p_.rules.size())
            base::internal_error(fmt::format("start rule {} out of range", start_rule));
        bool ok = call(start_rule);
        shared_.used_ = calls_;
        std::string_view text(text_, size_);
        if (limit_hit_) return std::unexpected(make_grammar_error(p_, text, {}, {}, limit_pos_, limit_message_));
        if (!ok) {
            auto tidy = [](std::vector<std::uint16_t> v) {
                std::sort(v.begin(), v.end());
                v.erase(std::unique(v.begin(), v.end()), v.end());
                return v;
            };
            return std::unexpected(
                make_grammar_error(p_, text, tidy(positives_), tidy(negatives_), attempt_pos_, {}));
        }
        return build_tree();
    }

    // The parse stopped at the stack limit before any other limit.
    bool ran_out_of_stack() const { return out_of_stack_; }

private:
    void hit_limit(std::string message) {
        if (limit_hit_) return;
        limit_hit_ = true;
        limit_pos_ = pos_;
        limit_message_ = std::move(message);
    }

    std::size_t attempts_at(std::size_t p) const {
        return attempt_pos_ == p ? positives_.size() + negatives_.size() : 0;
    }

    [[gnu::noinline]] void track(std::uint16_t rule, std::size_t p, std::size_t pos_index, std::size_t neg_index) {
        const std::size_t before = pos_index + neg_index;
        const std::size_t after = attempts_at(p);
        if (after == before + 1) return;  // the one inner entry stands for this rule
        if (p == attempt_pos_) {
            positives_.resize(pos_index);
            negatives_.resize(neg_index);
        } else if (p > attempt_pos_) {
            positives_.clear();
            negatives_.clear();
            attempt_pos_ = p;
        }
        if (p == attempt_pos_) (look_ == Lookahead::negative ? negatives_ : positives_).push_back(rule);
    }

    // The implicit skip: WHITESPACE* (COMMENT WHITESPACE*)*, inlined.
    void skip() {
        if (!p_.remember_long_scans) return scan_skip();
        if (!remembered_at_.empty() && remembered_at_[pos_]) {
            if (auto found = remembered_.find(key(SKIP, pos_)); found != remembered_.end()) {
                pos_ = found->second.end;
                return;
            }
        }
        const std::size_t from = pos_;
        scan_skip();
        if (pos_ - from >= LONG_SCAN) remember(SKIP, from, pos_, false);
    }

    void scan_skip() {
        for (;;) {
            while (pos_ < size_) {
                char c = text_[pos_];
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
                ++pos_;
            }
            if (pos_ + 1 < size_ && text_[pos_] == '/' && text_[pos_ + 1] == '/') {
                pos_ += 2;
                while (pos_ < size_ && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
            } else {
                return;
            }
        }
    }

    [[gnu::noinline, gnu::cold]] void exceed_budget() {
        hit_limit(fmt::format(fmt::runtime(BUDGET_MESSAGE), budget_));
    }

    [[gnu::noinline, gnu::cold]] void exceed_nesting() {
        hit_limit(fmt::format(fmt::runtime(NESTING_MESSAGE), p_.max_rule_nesting));
    }

    [[gnu::noinline, gnu::cold]] void exceed_levels() {
        hit_limit(fmt::format(fmt::runtime(LEVELS_MESSAGE), MAX_NESTING_LEVELS));
    }

    // On a caller's stack the parse is run again on a stack of its own; there,
    // only reachable where frames are far larger than in optimised builds.
    [[gnu::noinline, gnu::cold]] void exceed_stack() {
        out_of_stack_ = !limit_hit_;
        hit_limit(fmt::format(fmt::runtime(STACK_MESSAGE), stack_limit_ / 1024));
    }

    // Decides which limit stopped the parse (rarely reached, kept out of line).
    [[gnu::noinline, gnu::cold]] bool over_limit(std::uintptr_t stack_used) {
        if (limit_hit_) return true;
        if (calls_ > budget_) {
            exceed_budget();
        } else if (depth_ >= p_.max_rule_nesting) {
            exceed_nesting();
        } else if (stack_used > stack_limit_) {
            exceed_stack();
        } else {
            return false;
        }
        return true;
    }

    [[gnu::noinline]] bool call(std::uint16_t r) {
        const std::uintptr_t stack_used =
            stack_base_ - reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        ++calls_;
        if ((limit_hit_ | (calls_ > budget_) | (depth_ >= p_.max_rule_nesting) | (stack_used > stack_limit_)) &&
            over_limit(stack_used))
            return false;
        const CompiledRule& rule = p_.rules[r];
        if (rule.counts_level && levels_ >= MAX_NESTING_LEVELS) {
            exceed_levels();
            return false;
        }
        ++depth_;
        levels_ += rule.counts_level;
        bool ok;
        if (rule.kind == RuleKind::silent) {
            ok = eval(rule.body);
        } else if (rule.kind == RuleKind::silent_atomic) {
            const Skipping saved = skipping_;
            skipping_ = Skipping::atomic;
            ok = eval(rule.body);
            skipping_ = saved;
        } else {
            ok = tracked_call(r, rule);
        }
        --depth_;
        levels_ -= rule.counts_level;
        return ok && !limit_hit_;
    }

    // An atomic rule called where its first byte cannot stand: the call fails
    // exactly as running it would (no match, nothing recorded inside it, so
    // the rule itself is recorded), without running the definition.
    [[gnu::noinline]] bool cannot_start(std::uint16_t r) {
        ++calls_;
        const std::size_t p = pos_;
        if (skipping_ != Skipping::atomic && look_ != Lookahead::negative && p >= attempt_pos_) {
            // track() with nothing added during the call: the lists are kept
            // at p (emptied when p is farther) and the rule is appended.
            if (p > attempt_pos_) {
                positives_.clear();
                negatives_.clear();
                attempt_pos_ = p;
            }
            positives_.push_back(r);
        }
        return false;
    }

    // The key of a remembered scan: the rule (or SKIP) and the position.
    static constexpr std::uint32_t SKIP = 0xFFFF;
    static std::uint64_t key(std::uint32_t rule, std::size_t at) {
        return (static_cast<std::uint64_t>(at) << 16) | rule;
    }

    [[gnu::noinline]] void remember(std::uint32_t rule, std::size_t from, std::size_t end, bool reached_end) {
        if (remembered_at_.empty()) remembered_at_.assign(size_ + 1, false);
        remembered_at_[from] = true;
        remembered_.emplace(key(rule, from), Remembered{end, reached_end});
    }

    // A rule's definition; for an atomic rule that may be remembered, a long
    // match already made here is looked up instead of scanned again.
    bool run_body(std::uint16_t r, const CompiledRule& rule, std::size_t p) {
        if (!rule.remember_long_matches) return eval(rule.body);
        if (!remembered_at_.empty() && remembered_at_[p]) {
            if (auto found = remembered_.find(key(r, p)); found != remembered_.end()) {
                pos_ = found->second.end;
                reached_end_ = reached_end_ || found->second.reached_end;
                return true;
            }
        }
        const bool saved = reached_end_;
        reached_end_ = false;
        const bool ok = eval(rule.body);
        if (ok && pos_ - p >= LONG_SCAN && !limit_hit_) remember(r, p, pos_, reached_end_);
        reached_end_ = reached_end_ || saved;
        return ok;
    }

    // A call that produces a match and takes part in recording.
    [[gnu::always_inline]] bool tracked_call(std::uint16_t r, const CompiledRule& rule) {
        const Skipping caller = skipping_;
        if (rule.kind == RuleKind::compound_atomic) skipping_ = Skipping::compound_atomic;
        const Skipping context = skipping_;  // the context the call itself is made in
        const std::size_t p = pos_;
        // Lengths of the attempt lists at p when the call began (0 elsewhere).
        std::size_t pos_index = 0, neg_index = 0;
        if (context != Skipping::atomic && p == attempt_pos_) {
            pos_index = positives_.size();
            neg_index = negatives_.size();
        }
        const auto index = static_cast<std::uint32_t>(pending_.size());
        const bool produce = look_ == Lookahead::none && context != Skipping::atomic;
        if (produce) pending_.push_back({r, 0, p, 0});
        if (rule.kind == RuleKind::atomic) skipping_ = Skipping::atomic;

        const bool ok = rule.fail_fast_slot >= 0 ? fail_fast_eval(r, rule, p) : run_body(r, rule, p);
        skipping_ = caller;

        // The lookahead context is back to what it was when the call began.
        const bool tracking = context != Skipping::atomic;
        if (ok) {
            if (tracking && look_ == Lookahead::negative && p >= attempt_pos_) track(r, p, pos_index, neg_index);
            if (produce) {
                pending_[index].end = pos_;
                pending_[index].after = static_cast<std::uint32_t>(pending_.size());
            }
        } else {
            // Behind the farthest position a record changes nothing.
            if (tracking && look_ != Lookahead::negative && p >= attempt_pos_) track(r, p, pos_index, neg_index);
            if (look_ == Lookahead::none && tracking) pending_.resize(index);
            pos_ = p;
        }
        return ok;
    }

    [[gnu::noinline]] bool fail_fast_eval(std::uint16_t r, const CompiledRule& rule, std::size_t p) {
        std::size_t& from = unterminated_[static_cast<std::size_t>(rule.fail_fast_slot)];
        if (p >= from) return false;
        bool saved = reached_end_;
        reached_end_ = false;
        bool ok = run_body(r, rule, p);
        if (!ok && reached_end_) from = p;
        reached_end_ = reached_end_ || saved;
        return ok;
    }

    // The dispatcher is inlined into each compound step and every compound
    // step is a function of its own: a nesting level then costs only a few
    // small frames, which keeps deep nesting within a small stack.
    [[gnu::always_inline]] bool eval(std::uint32_t id) {
        const Node& n = p_.nodes[id];
        switch (n.op) {
        case Op::byte_class:
            if (pos_ < size_ && p_.classes[n.a][static_cast<unsigned char>(text_[pos_])]) {
                ++pos_;
                return true;
            }
            return terminal(n);
        case Op::literal:
            if (pos_ < size_ && static_cast<unsigned char>(text_[pos_]) == n.first) {
                if (n.b == 1) {
                    ++pos_;
                    return true;
                }
                return terminal(n);
            }
            if (size_ - pos_ < n.b) reached_end_ = true;
            return false;
        case Op::range:
        case Op::any:
        case Op::soi:
        case Op::eoi: return terminal(n);
        case Op::call: {
            const CompiledRule& rule = p_.rules[n.a];
            if (rule.first_bytes >= 0 &&
                (pos_ >= size_ || !p_.classes[static_cast<std::size_t>(rule.first_bytes)]
                                              [static_cast<unsigned char>(text_[pos_])]) &&
                !limit_hit_ && calls_ < budget_ && depth_ < p_.max_rule_nesting) {
                return cannot_start(static_cast<std::uint16_t>(n.a));
            }
            return call(static_cast<std::uint16_t>(n.a));
        }
        case Op::sequence: return sequence(n);
        case Op::choice: return choice(n);
        case Op::optional: return optional(n);
        case Op::star: return repeat(n.a, false);
        case Op::plus: return repeat(n.a, true);
        case Op::positive:
        case Op::negative: return lookahead(n);
        }
        return false;
    }

    [[gnu::noinline]] bool terminal(const Node& n) {
        switch (n.op) {
        case Op::byte_class:
            if (pos_ < size_ && p_.classes[n.a][static_cast<unsigned char>(text_[pos_])]) {
                ++pos_;
                return true;
            }
            if (pos_ >= size_) reached_end_ = true;
            return false;
        case Op::literal:
            if (size_ - pos_ >= n.b && std::memcmp(text_ + pos_, p_.literals.data() + n.a, n.b) == 0) {
                pos_ += n.b;
                return true;
            }
            if (size_ - pos_ < n.b) reached_end_ = true;
            return false;
        case Op::range: {
            if (pos_ >= size_) {
                reached_end_ = true;
                return false;
            }
            auto d = base::decode_utf8(std::string_view(text_, size_), pos_);
            if (!d || d->code_point < n.a || d->code_point > n.b) return false;
            pos_ += d->length;
            return true;
        }
        case Op::any:
            if (pos_ >= size_) {
                reached_end_ = true;
                return false;
            }
            pos_ += char_length(pos_);
            return true;
        case Op::soi: return pos_ == 0;
        case Op::eoi: return pos_ == size_;
        default: return false;
        }
    }

    [[gnu::noinline]] bool choice(const Node& n) {
        const std::uint64_t unstartable =
            n.unstartable == 0
                ? 0
                : p_.unstartable[n.unstartable - 1][pos_ < size_ ? static_cast<unsigned char>(text_[pos_]) : 256];
        for (std::uint32_t i = 0; i < n.b;) {
            if ((unstartable >> i) & 1) {
                // Each of these calls would take the cannot_start path, which
                // changes neither the limits' inputs nor the position, so the
                // run goes as one step exactly when every call in it would.
                const auto run = static_cast<std::uint32_t>(std::countr_one(unstartable >> i));
                if (!limit_hit_ && calls_ + run <= budget_ && depth_ < p_.max_rule_nesting) {
                    cannot_start_run(n.a + i, run);
                    i += run;
                    continue;
                }
            }
            if (eval(p_.kids[n.a + i])) return true;
            ++i;
        }
        return false;
    }

    // `run` calls, from kids[first] on, that fail as cannot_start fails them.
    [[gnu::noinline]] void cannot_start_run(std::uint32_t first, std::uint32_t run) {
        calls_ += run;
        const std::size_t p = pos_;
        if (skipping_ == Skipping::atomic || look_ == Lookahead::negative || p < attempt_pos_) return;
        if (p > attempt_pos_) {
            positives_.clear();
            negatives_.clear();
            attempt_pos_ = p;
        }
        for (std::uint32_t i = first; i < first + run; ++i)
            positives_.push_back(static_cast<std::uint16_t>(p_.nodes[p_.kids[i]].a));
    }

    [[gnu::noinline]] bool optional(const Node& n) {
        eval(n.a);
        return true;
    }

    [[gnu::noinline]] bool sequence(const Node& n) {
        const std::size_t p = pos_;
        const std::size_t q = pending_.size();
        for (std::uint32_t i = 0; i < n.b; ++i) {
            if (i > 0 && skipping_ == Skipping::non_atomic) skip();
            if (!eval(p_.kids[n.a + i])) {
                pos_ = p;
                pending_.resize(q);
                return false;
            }
        }
        return true;
    }

    // e+ is e e*: between the first step and the rest lies a sequence skip,
    // which stays consumed even when no further step matches.
    [[gnu::noinline]] bool repeat(std::uint32_t kid, bool at_least_once) {
        if (!eval(kid)) return !at_least_once;
        if (at_least_once && skipping_ == Skipping::non_atomic) {
            skip();
            const std::size_t p = pos_;
            if (!eval(kid) || pos_ == p) return true;
        }
        for (;;) {
            const std::size_t p = pos_;
            const std::size_t q = pending_.size();
            if (skipping_ == Skipping::non_atomic) skip();
            if (!eval(kid)) {
                pos_ = p;
                pending_.resize(q);
                return true;
            }
            if (pos_ == p) return true;  // an empty step would repeat forever
        }
    }

    [[gnu::noinline]] bool lookahead(const Node& n) {
        const Lookahead saved = look_;
        if (n.op == Op::positive) {
            look_ = saved == Lookahead::negative ? Lookahead::negative : Lookahead::positive;
        } else {
            look_ = saved == Lookahead::negative ? Lookahead::positive : Lookahead::negative;
        }
        const std::size_t p = pos_;
        bool ok = eval(n.a);
        pos_ = p;
        look_ = saved;
        if (limit_hit_) return false;
        return n.op == Op::positive ? ok : !ok;
    }

    std::size_t char_length(std::size_t at) const {
        std::size_t len = base::utf8_sequence_length(static_cast<unsigned char>(text_[at]));
        if (len == 0 || at + len > size_) return 1;
        return len;
    }

    // Number of sibling matches among the records [from, to): each sibling's
    // `after` jumps over its descendants.
    std::size_t siblings(std::uint32_t from, std::uint32_t to) const {
        std::size_t n = 0;
        for (std::uint32_t j = from; j < to; j = pending_[j].after) ++n;
        return n;
    }

    // How deep the records [0, total) nest: each one's `after` closes it.
    std::size_t record_nesting(std::uint32_t total) const {
        std::vector<std::uint32_t> open_ends;
        std::size_t deepest = 0;
        for (std::uint32_t j = 0; j < total; ++j) {
            while (!open_ends.empty() && open_ends.back() <= j) open_ends.pop_back();
            open_ends.push_back(pending_[j].after);
            deepest = std::max(deepest, open_ends.size());
        }
        return deepest;
    }

    // The matches under each top-level match go into one block (see
    // `MatchList`): each match's children take the next free run of slots
    // when the match is placed, so siblings are contiguous. The walk keeps
    // its own stack, as deep as the match nesting; it is reserved first, so
    // that nothing can fail while a block is only partly built.
    std::vector<RuleMatch> build_tree() {
        const auto total = static_cast<std::uint32_t>(pending_.size());
        std::vector<RuleMatch> top;
        top.reserve(siblings(0, total));
        struct Open {
            RuleMatch* slot;  // where the next sibling goes
            std::uint32_t next;
            std::uint32_t end;
        };
        std::vector<Open> open;
        open.reserve(record_nesting(total) + 1);
        for (std::uint32_t i = 0; i < total;) {
            pending_.release_before(i);
            const Pending root = pending_[i];
            RuleMatch& m = top.emplace_back(RuleMatch{root.rule, root.start, root.end, {}});
            if (root.after > i + 1) {
                const std::uint32_t descendants = root.after - i - 1;
                const auto children = static_cast<std::uint32_t>(siblings(i + 1, root.after));
                MatchList& list = m.children;
                list.data_ = std::allocator<RuleMatch>().allocate(descendants);
                list.size_ = children;
                list.capacity_ = descendants;
                list.storage_ = MatchList::Storage::block;
                RuleMatch* free_slot = list.data_ + children;
                open.push_back({list.data_, i + 1, root.after});
                while (!open.empty()) {
                    Open& o = open.back();
                    if (o.next >= o.end) {
                        open.pop_back();
                        continue;
                    }
                    const std::uint32_t j = o.next;
                    pending_.release_before(j);
                    const Pending& e = pending_[j];
                    o.next = e.after;
                    RuleMatch* placed = std::construct_at(o.slot++, RuleMatch{e.rule, e.start, e.end, {}});
                    if (e.after > j + 1) {
                        const auto count = static_cast<std::uint32_t>(siblings(j + 1, e.after));
                        placed->children.data_ = free_slot;
                        placed->children.size_ = count;
                        placed->children.storage_ = MatchList::Storage::borrowed;
                        open.push_back({free_slot, j + 1, e.after});
                        free_slot += count;
                    }
                }
            }
            i = root.after;
        }
        return top;
    }

    const Program& p_;
    const char* text_;
    std::size_t size_;
    std::size_t pos_ = 0;
    Skipping skipping_ = Skipping::non_atomic;
    Lookahead look_ = Lookahead::none;
    PendingList pending_;
    std::size_t attempt_pos_ = 0;
    std::vector<std::uint16_t> positives_;
    std::vector<std::uint16_t> negatives_;
    std::size_t depth_ = 0;
    std::size_t levels_ = 0;
    std::uintptr_t stack_base_ = 0;
    std::uint64_t calls_;
    std::uint64_t budget_;
    CallBudget& shared_;
    std::size_t stack_limit_;
    bool out_of_stack_ = false;
    struct Remembered {
        std::size_t end;
        bool reached_end;
    };
    std::vector<bool> remembered_at_;  // sized on the first long scan
    std::unordered_map<std::uint64_t, Remembered> remembered_;
    bool limit_hit_ = false;
    std::size_t limit_pos_ = 0;
    std::string limit_message_;
    bool reached_end_ = false;
    std::vector<std::size_t> unterminated_;
};

CallBudget::CallBudget(std::size_t input_size)
    : limit_(RULE_CALL_BUDGET_BASE + RULE_CALL_BUDGET_PER_BYTE * static_cast<std::uint64_t>(input_size)) {}

CallBudget CallBudget::of_calls(std::uint64_t calls) {
    CallBudget budget(0);
    budget.limit_ = calls;
    return budget;
}

Grammar::Grammar(std::span<const RuleRow> rows, GrammarOptions options)
    : program_(std::make_unique<Program>(compile_grammar(rows, options))) {}

Grammar::~Grammar() = default;

std::expected<std::vector<RuleMatch>, GrammarError> Grammar::parse(std::uint16_t start_rule,
                                                                   std::string_view text) const {
    CallBudget budget(text.size());
    return parse(start_rule, text, budget);
}

std::expected<std::vector<RuleMatch>, GrammarError> Grammar::parse(std::uint16_t start_rule, std::string_view text,
                                                                   CallBudget& budget) const {
    using Result = std::expected<std::vector<RuleMatch>, GrammarError>;
    const std::uint64_t used_before = budget.used_;
    std::optional<Result> in_place_result;
    {
        Recogniser in_place(*program_, text, budget, base::usable_stack_bytes());
        in_place_result = in_place.run(start_rule);
        if (!in_place.ran_out_of_stack() || base::on_deep_stack()) return std::move(*in_place_result);
    }
    // Nested deeper than the caller's stack holds: the same parse, as if the
    // first had not run, on a stack of its own. Without one, the caller's
    // stack limit stands.
    const std::uint64_t used_in_place = budget.used_;
    budget.used_ = used_before;
    std::optional<Result> deep;
    if (!base::run_on_deep_stack(
            [&] { deep = Recogniser(*program_, text, budget, base::usable_stack_bytes()).run(start_rule); })) {
        budget.used_ = used_in_place;
        return std::move(*in_place_result);
    }
    return std::move(*deep);
}

std::size_t Grammar::rule_count() const { return program_->rules.size(); }

std::string_view Grammar::rule_name(std::uint16_t rule) const {
    if (rule >= program_->rules.size()) base::internal_error(fmt::format("rule {} out of range", rule));
    return program_->rules[rule].name;
}

RuleKind Grammar::rule_kind(std::uint16_t rule) const {
    if (rule >= program_->rules.size()) base::internal_error(fmt::format("rule {} out of range", rule));
    return program_->rules[rule].kind;
}

}  // namespace peg
