// A table-driven PEG recogniser.
//
// A grammar is a table of rows (number, name, kind, definition), each
// definition written in a small expression notation:
//   `rule`  call          "text"  literal        U+0022  one-character literal
//   "a".."z" range        ANY     one character  SOI     start of text
//   e1 e2   sequence      e1 / e2 ordered choice
//   e? e* e+              (greedy, possessive)   &e !e   lookaheads   ( ) grouping
// The table is compiled once into a program of expression nodes; `parse`
// runs it with implicit whitespace/comment skipping between the elements of
// non-atomic rules and returns the match tree, or the rules expected at the
// farthest position reached. Rows 0 to 2 (`EOI`, `WHITESPACE`, `COMMENT`) are
// the same in every grammar and are given below.
//
// Limits: rule calls nest at most `GrammarOptions::max_rule_nesting` deep;
// calls of a grammar's level rules (the rules its language nests through)
// nest at most MAX_NESTING_LEVELS deep; and the parses of one input make at
// most RULE_CALL_BUDGET_BASE + RULE_CALL_BUDGET_PER_BYTE * size rule calls
// together (a `CallBudget`). Past a limit the parse fails with a GrammarError
// whose `limit_message` says which (its lists are then empty and its display
// text shows that message). A parse nested deeper than the caller's stack
// holds (base::CALLER_STACK_BYTES) runs again on a stack of its own
// (base/deep_stack.h), so the nesting accepted does not depend on the
// caller's thread. A rule call costs the same however long the text is: long
// runs of whitespace and comments, and long matches of atomic rules, are
// scanned once per position and then remembered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peg {

enum class RuleKind : std::uint8_t {
    normal,           // produces a match, recorded, runs in the caller's context
    silent,           // as if its definition were written in place
    atomic,           // produces a match; no skipping or matches inside
    compound_atomic,  // no skipping inside, but inner rules produce matches
    silent_atomic,    // no match, not recorded, no skipping inside
};

struct RuleRow {
    std::uint16_t number;
    std::string_view name;
    RuleKind kind;
    std::string_view definition;
};

// The definition text that stands for "the position is the end of the text".
inline constexpr std::string_view END_OF_INPUT = "end of input";

inline constexpr RuleRow EOI_ROW{0, "EOI", RuleKind::normal, END_OF_INPUT};
inline constexpr RuleRow WHITESPACE_ROW{1, "WHITESPACE", RuleKind::silent_atomic,
                                        R"(" " / U+0009 / U+000D / U+000A)"};
inline constexpr RuleRow COMMENT_ROW{2, "COMMENT", RuleKind::silent_atomic,
                                     R"("//" (!(U+000A / U+000D) ANY)*)"};

// Against hostile grammars and inputs: how deep rule calls may nest.
inline constexpr std::size_t MAX_RULE_NESTING = 1000;
// The same for a grammar that counts its nesting in levels: room for
// MAX_NESTING_LEVELS levels of a dozen rules each.
inline constexpr std::size_t LEVELLED_RULE_NESTING = 20'000;
// How deep a language may nest, counted in calls of its level rules (one per
// parenthesis, bracket, brace or conditional), whatever rules lie between.
inline constexpr std::size_t MAX_NESTING_LEVELS = 1000;
inline constexpr std::uint64_t RULE_CALL_BUDGET_BASE = 1'000'000;
// Real sources need under 50 calls a byte; at about 25 ns a call, a 1 MB
// input is accepted or refused within two seconds.
inline constexpr std::uint64_t RULE_CALL_BUDGET_PER_BYTE = 64;

// The rule calls that the parses of one input may make together: a caller
// that parses pieces of one text (its blocks, its bodies) gives each parse the
// same budget, so that hostile input cannot multiply the work by its pieces.
class CallBudget {
public:
    // RULE_CALL_BUDGET_BASE + RULE_CALL_BUDGET_PER_BYTE * input_size calls.
    explicit CallBudget(std::size_t input_size);
    // Exactly `calls` rule calls.
    static CallBudget of_calls(std::uint64_t calls);
    std::uint64_t limit() const { return limit_; }
    std::uint64_t used() const { return used_; }
    bool exhausted() const { return used_ > limit_; }

private:
    friend class Recogniser;
    friend class Grammar;
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

struct RuleMatch;

// The children of a match, in text order: a contiguous list read like a
// vector. A parse places all the matches under one top-level match in a
// single block that the top-level match's list owns, so that a tree of
// millions of matches costs one allocation and one release; the lists inside
// it refer to that block, so a match taken from a parse lives as long as its
// tree (a copy is deep and stands alone). Lists built by hand own their
// elements.
class MatchList {
public:
    MatchList() = default;
    MatchList(std::vector<RuleMatch> matches);  // NOLINT: built from a vector as a vector would be
    MatchList(const MatchList& other);
    MatchList(MatchList&& other) noexcept;
    MatchList& operator=(const MatchList& other);
    MatchList& operator=(MatchList&& other) noexcept;
    // Inline: releasing a block runs it once for every match in the block.
    ~MatchList() {
        if (data_ != nullptr && storage_ != Storage::borrowed) release();
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const RuleMatch* data() const { return data_; }
    RuleMatch* data() { return data_; }
    const RuleMatch* begin() const { return data_; }
    RuleMatch* begin() { return data_; }
    inline const RuleMatch* end() const;
    inline RuleMatch* end();
    inline std::reverse_iterator<const RuleMatch*> rbegin() const;
    inline std::reverse_iterator<const RuleMatch*> rend() const;
    inline const RuleMatch& operator[](std::size_t i) const;
    // As operator[], refusing a position past the end with std::out_of_range.
    const RuleMatch& at(std::size_t i) const;
    inline RuleMatch& operator[](std::size_t i);
    inline const RuleMatch& front() const;
    inline const RuleMatch& back() const;
    inline RuleMatch& front();
    inline RuleMatch& back();
    void reserve(std::size_t n);
    void push_back(RuleMatch match);

private:
    friend class Recogniser;
    enum class Storage : std::uint8_t {
        owned,     // data_ holds capacity_ slots, size_ of them built
        block,     // data_ starts a block of capacity_ matches: these children, then their descendants
        borrowed,  // data_ points into a block owned elsewhere
    };
    void release() noexcept;

    RuleMatch* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    Storage storage_ = Storage::owned;
};

struct RuleMatch {
    std::uint16_t rule = 0;
    std::size_t start = 0;  // byte offsets, end exclusive
    std::size_t end = 0;
    MatchList children;  // in text order
};

inline const RuleMatch* MatchList::end() const { return data_ + size_; }
inline RuleMatch* MatchList::end() { return data_ + size_; }
inline std::reverse_iterator<const RuleMatch*> MatchList::rbegin() const { return std::reverse_iterator(end()); }
inline std::reverse_iterator<const RuleMatch*> MatchList::rend() const { return std::reverse_iterator(begin()); }
inline const RuleMatch& MatchList::operator[](std::size_t i) const { return data_[i]; }
inline RuleMatch& MatchList::operator[](std::size_t i) { return data_[i]; }
inline const RuleMatch& MatchList::front() const { return data_[0]; }
inline const RuleMatch& MatchList::back() const { return data_[size_ - 1]; }
inline RuleMatch& MatchList::front() { return data_[0]; }
inline RuleMatch& MatchList::back() { return data_[size_ - 1]; }

struct GrammarError {
    std::vector<std::uint16_t> positives;  // ascending, no repeats
    std::vector<std::uint16_t> negatives;
    std::size_t position = 0;  // byte offset of the farthest recorded attempt
    std::size_t line = 1;
    std::size_t column = 1;  // in characters
    std::string line_text;
    // Set (and both lists empty) when the parse hit a nesting or work limit.
    std::string limit_message;
    // Six lines: location, the line with an underline, and the message.
    std::string display_text;
};

struct GrammarOptions {
    // Rules whose failure by running off the end of the text from position p
    // implies that every later attempt of the same rule fails too (a string
    // literal without its closing quote). Later attempts fail at once, which
    // keeps scanning text full of stray quotes linear.
    std::vector<std::uint16_t> fail_fast_after_unterminated;
    // Remember where long skips and long atomic matches end (see above);
    // off only to check the remembering against plain scanning.
    bool remember_long_scans = true;
    // In a choice, fail a run of alternatives that call atomic rules unable
    // to begin at the next byte in one step (same calls counted, same rules
    // recorded); off only to check it against trying them one by one.
    bool skip_unstartable_runs = true;
    // The rules one level of the language's nesting passes through once
    // (`expr` in an expression grammar); their nested calls are held to
    // MAX_NESTING_LEVELS.
    std::vector<std::uint16_t> level_rules;
    std::size_t max_rule_nesting = MAX_RULE_NESTING;
};

struct Program;

class Grammar {
public:
    // Compiles the table. Rows must be numbered 0..n-1 in order with unique
    // names; a malformed table is a programming error and raises
    // base::InternalError.
    explicit Grammar(std::span<const RuleRow> rows, GrammarOptions options = {});
    ~Grammar();
    Grammar(const Grammar&) = delete;
    Grammar& operator=(const Grammar&) = delete;

    // Runs `start_rule` once at offset 0. On success: one match for the start
    // rule (none for a silent one). Safe to call from any number of threads.
    std::expected<std::vector<RuleMatch>, GrammarError> parse(std::uint16_t start_rule,
                                                              std::string_view text) const;
    // The same, drawing its rule calls from `budget`.
    std::expected<std::vector<RuleMatch>, GrammarError> parse(std::uint16_t start_rule, std::string_view text,
                                                              CallBudget& budget) const;

    std::size_t rule_count() const;
    std::string_view rule_name(std::uint16_t rule) const;
    RuleKind rule_kind(std::uint16_t rule) const;

private:
    std::unique_ptr<Program> program_;
};

}  // namespace peg
