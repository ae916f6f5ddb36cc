// The compiled form of a grammar table: a flat array of expression nodes that
// the recogniser walks. Built once per grammar by compile.cc.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "peg/peg.h"

namespace peg {

enum class Op : std::uint8_t {
    literal,     // text = literals[a, a+b)
    byte_class,  // one byte from classes[a] (ASCII alternatives folded together)
    range,       // one character with code point in [a, b]
    any,
    soi,
    eoi,
    call,        // rule a
    sequence,    // kids[a, a+b)
    choice,      // kids[a, a+b)
    optional,    // node a
    star,        // node a
    plus,        // node a
    positive,    // &node a
    negative,    // !node a
};

struct Node {
    Op op;
    std::uint8_t first = 0;  // literal: its first byte, tested before anything else
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // choice: 1 + index into Program::unstartable, or 0 when it has none.
    std::uint32_t unstartable = 0;
};

// For a choice of at most 64 alternatives: per next byte (256 = the end of
// the text), bit i is set when alternative i calls an atomic rule that cannot
// begin there. Such a call fails without running (see CompiledRule::
// first_bytes), so a run of them is taken in one step.
using UnstartableMasks = std::array<std::uint64_t, 257>;

struct CompiledRule {
    std::string name;
    RuleKind kind;
    std::uint32_t body;
    int fail_fast_slot = -1;  // index into the parse's unterminated positions
    // For atomic rules that always consume: the bytes they can begin with
    // (index into Program::classes), or -1 when unknown.
    int first_bytes = -1;
    // Atomic, and no compound-atomic rule below it: a call records and
    // produces nothing inside, so its long matches can be remembered.
    bool remember_long_matches = false;
    bool counts_level = false;  // see GrammarOptions::level_rules
};

struct Program {
    std::vector<CompiledRule> rules;
    std::vector<Node> nodes;
    std::vector<std::uint32_t> kids;
    std::string literals;
    std::vector<std::array<bool, 256>> classes;
    std::vector<UnstartableMasks> unstartable;
    int fail_fast_slots = 0;
    bool remember_long_scans = true;
    std::size_t max_rule_nesting = MAX_RULE_NESTING;
};

Program compile_grammar(std::span<const RuleRow> rows, const GrammarOptions& options);

}  // namespace peg
