// Turns a grammar table into a Program: each row's definition text is read
// with a small recursive-descent reader and emitted as expression nodes.
// Choices made only of one-byte ASCII literals and ranges fold into a byte
// class, which is what identifier and keyword-boundary tests reduce to.
#include <cctype>
#include <map>
#include <vector>
#include <optional>

#include <fmt/format.h>

#include "base/internal_error.h"
#include "base/utf8.h"
#include "program.h"

namespace peg {
namespace {

// Expression tree as read from the notation, before emission.
struct Expr {
    // Which fields are read depends on op: text for a literal, lo and hi for a range, rule for a
    // call, kids for everything else.
    Op op;
    std::string text;        // literal
    char32_t lo = 0, hi = 0; // range
    std::string rule;        // call
    // The alternatives of a choice, the items of a sequence, or the single operand of a prefix or
    // postfix operator.
    std::vector<Expr> kids;
};

// Reads one definition by recursive descent, from loosest to tightest binding: choice, sequence,
// prefixed, postfixed, primary. Any malformed text ends in fail, which raises base::internal_error
// and never returns.
class NotationReader {
public:
    NotationReader(std::string_view rule, std::string_view text) : rule_(rule), text_(text) {}

    // A definition must be consumed entirely. In "a )" the sequence stops at the ')', choice
    // returns, and the leftover ')' is reported as "unexpected text".
    Expr read() {
        Expr e = choice();
        skip_blanks();
        if (pos_ != text_.size()) fail("unexpected text");
        return e;
    }

private:
    [[noreturn]] void fail(std::string_view what) {
        base::internal_error(fmt::format("grammar rule `{}`: {} at offset {} of definition `{}`",
                                         rule_, what, pos_, text_));
    }
    // Only spaces count as blanks. A tab or newline in a definition reaches primary and fails as
    // "unexpected character".
    void skip_blanks() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }
    // Skips blanks before comparing, so pos_ moves past spaces even when the answer is false.
    bool peek(std::string_view s) {
        skip_blanks();
        return text_.substr(pos_, s.size()) == s;
    }
    bool eat(std::string_view s) {
        if (!peek(s)) return false;
        pos_ += s.size();
        return true;
    }

    Expr choice() {
        std::vector<Expr> alts;
        alts.push_back(sequence());
        while (eat("/")) alts.push_back(sequence());
        // A lone alternative is returned unwrapped, so "a" reads as a literal rather than as a
        // one-alternative choice.
        if (alts.size() == 1) return std::move(alts[0]);
        return Expr{Op::choice, {}, 0, 0, {}, std::move(alts)};
    }
    Expr sequence() {
        std::vector<Expr> items;
        for (;;) {
            skip_blanks();
            // '/' and ')' are left for choice and primary to consume. Hitting one at once, as in
            // "a / " or "()", is an empty sequence and fails.
            if (pos_ == text_.size() || peek("/") || peek(")")) break;
            items.push_back(prefixed());
        }
        if (items.empty()) fail("empty sequence");
        if (items.size() == 1) return std::move(items[0]);
        return Expr{Op::sequence, {}, 0, 0, {}, std::move(items)};
    }
    Expr prefixed() {
        // Prefixes nest and bind looser than postfixes: "!&x" reads as negative(positive(x)), and
        // "!a*" as negative(star(a)).
        if (eat("&")) return Expr{Op::positive, {}, 0, 0, {}, {prefixed()}};
        if (eat("!")) return Expr{Op::negative, {}, 0, 0, {}, {prefixed()}};
        return postfixed();
    }
    Expr postfixed() {
        Expr e = primary();
        for (;;) {
            // A '?', '*' or '+' binds only when written directly after its operand.
            if (pos_ >= text_.size()) break;
            char c = text_[pos_];
            Op op;
            if (c == '?') op = Op::optional;
            else if (c == '*') op = Op::star;
            else if (c == '+') op = Op::plus;
            else break;
            ++pos_;
            e = Expr{op, {}, 0, 0, {}, {std::move(e)}};
        }
        return e;
    }
    // Expects pos_ on the opening quote. There are no escapes: the literal ends at the next '"',
    // so a quote character must be written with U+ notation.
    std::string quoted() {
        ++pos_;  // opening quote
        std::size_t end = text_.find('"', pos_);
        if (end == std::string_view::npos) fail("unterminated literal");
        std::string s(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return s;
    }
    std::optional<std::string> single_char() {
        // U+XXXX outside quotes.
        if (!eat("U+")) return std::nullopt;
        std::size_t start = pos_;
        while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ == start) fail("bad code point");
        char32_t cp = static_cast<char32_t>(std::stoul(std::string(text_.substr(start, pos_ - start)), nullptr, 16));
        std::string s;
        base::append_utf8(s, cp);
        return s;
    }
    // Returns 0xFFFFFFFF unless s decodes as exactly one UTF-8 character. That covers empty
    // bounds, bounds of several characters and undecodable bytes.
    static char32_t only_char(const std::string& s) {
        auto d = base::decode_utf8(s, 0);
        if (!d || d->length != s.size()) return 0xFFFFFFFF;
        return d->code_point;
    }
    Expr primary() {
        skip_blanks();
        if (pos_ >= text_.size()) fail("missing operand");
        char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            Expr e = choice();
            if (!eat(")")) fail("missing ')'");
            return e;
        }
        if (c == '`') {
            std::size_t end = text_.find('`', pos_ + 1);
            if (end == std::string_view::npos) fail("unterminated rule name");
            Expr e{Op::call, {}, 0, 0, std::string(text_.substr(pos_ + 1, end - pos_ - 1)), {}};
            pos_ = end + 1;
            return e;
        }
        if (c == '"') {
            std::string s = quoted();
            // A range needs two quoted one-character bounds with lo <= hi. `"z".."a"` fails as
            // "bad range".
            if (eat("..")) {
                skip_blanks();
                if (pos_ >= text_.size() || text_[pos_] != '"') fail("range needs a quoted upper bound");
                std::string hi = quoted();
                char32_t lo_cp = only_char(s), hi_cp = only_char(hi);
                if (lo_cp == 0xFFFFFFFF || hi_cp == 0xFFFFFFFF || lo_cp > hi_cp) fail("bad range");
                return Expr{Op::range, {}, lo_cp, hi_cp, {}, {}};
            }
            // Only reached for a non-range, so `""` fails here, while an empty range bound fails
            // through only_char.
            if (s.empty()) fail("empty literal");
            return Expr{Op::literal, std::move(s), 0, 0, {}, {}};
        }
        if (auto s = single_char()) return Expr{Op::literal, std::move(*s), 0, 0, {}, {}};
        if (eat("ANY")) return Expr{Op::any, {}, 0, 0, {}, {}};
        if (eat("SOI")) return Expr{Op::soi, {}, 0, 0, {}, {}};
        fail("unexpected character");
    }

    std::string_view rule_;
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Appends nodes to the Program and returns each node's index. Children are emitted before their
// parent. A node's fields depend on its op: the literal's first byte, pool offset and length; a
// range's code points; a call's rule number; a child index; or a first index and count into kids.
class Emitter {
public:
    Emitter(Program& program, const std::map<std::string, std::uint16_t, std::less<>>& numbers,
            std::string_view rule)
        : p_(program), numbers_(numbers), rule_(rule) {}

    std::uint32_t emit(const Expr& e) {
        // Folding is tried before the switch. For example `"a".."z" / "_"` becomes one byte_class
        // node with 27 bytes set, instead of a choice over a range and a literal.
        if (auto cls = as_byte_class(e)) {
            p_.classes.push_back(*cls);
            return add({Op::byte_class, 0, static_cast<std::uint32_t>(p_.classes.size() - 1), 0});
        }
        switch (e.op) {
        case Op::literal: {
            // All literal texts share one pool. The node keeps the offset and length, plus the
            // first byte for quick rejection; the reader guarantees that the text is non-empty.
            auto at = static_cast<std::uint32_t>(p_.literals.size());
            p_.literals += e.text;
            return add({Op::literal, static_cast<std::uint8_t>(e.text[0]), at, static_cast<std::uint32_t>(e.text.size())});
        }
        case Op::range: return add({Op::range, 0, e.lo, e.hi});
        case Op::any:
        case Op::soi: return add({e.op, 0, 0, 0});
        case Op::call: {
            // Names resolve against every row of the table, which compile_grammar numbers before
            // emitting any definition. Forward references and recursion therefore resolve.
            auto it = numbers_.find(e.rule);
            if (it == numbers_.end())
                base::internal_error(fmt::format("grammar rule `{}` calls unknown rule `{}`", rule_, e.rule));
            return add({Op::call, 0, it->second, 0});
        }
        case Op::sequence:
        case Op::choice: {
            // The children are emitted first because their own emission also appends to p_.kids.
            // Only afterwards are this node's ids appended, so they stay contiguous.
            std::vector<std::uint32_t> ids;
            for (const Expr& k : e.kids) ids.push_back(emit(k));
            auto first = static_cast<std::uint32_t>(p_.kids.size());
            p_.kids.insert(p_.kids.end(), ids.begin(), ids.end());
            return add({e.op, 0, first, static_cast<std::uint32_t>(ids.size())});
        }
        // The one-operand operators: optional, star, plus, positive and negative.
        default: {
            std::uint32_t kid = emit(e.kids[0]);
            return add({e.op, 0, kid, 0});
        }
        }
    }

private:
    std::uint32_t add(Node n) {
        p_.nodes.push_back(n);
        return static_cast<std::uint32_t>(p_.nodes.size() - 1);
    }
    // Succeeds only for one-byte literals below 0x80, ranges whose upper bound is below 0x80, and
    // choices made entirely of these, at any depth of grouping. A single other member refuses the
    // whole fold.
    static bool add_to_class(const Expr& e, std::array<bool, 256>& cls) {
        if (e.op == Op::literal && e.text.size() == 1 && static_cast<unsigned char>(e.text[0]) < 0x80) {
            cls[static_cast<unsigned char>(e.text[0])] = true;
            return true;
        }
        if (e.op == Op::range && e.hi < 0x80) {
            for (char32_t c = e.lo; c <= e.hi; ++c) cls[c] = true;
            return true;
        }
        if (e.op == Op::choice) {
            for (const Expr& k : e.kids)
                if (!add_to_class(k, cls)) return false;
            return true;
        }
        return false;
    }
    static std::optional<std::array<bool, 256>> as_byte_class(const Expr& e) {
        // A lone literal is never folded and stays a literal node.
        if (e.op != Op::choice && e.op != Op::range) return std::nullopt;
        std::array<bool, 256> cls{};
        if (!add_to_class(e, cls)) return std::nullopt;
        return cls;
    }

    Program& p_;
    const std::map<std::string, std::uint16_t, std::less<>>& numbers_;
    std::string_view rule_;
};

using ByteSet = std::array<bool, 256>;

// The bytes a match of node `id` can begin with, for expressions that always
// consume at least one byte and skip nothing; nullopt when that is not known.
std::optional<ByteSet> first_bytes(const Program& p, std::uint32_t id, int depth) {
    // The depth cap ends the walk through recursive rule calls, giving up with nullopt.
    if (depth > 32) return std::nullopt;
    const Node& n = p.nodes[id];
    switch (n.op) {
    case Op::literal: {
        ByteSet set{};
        set[static_cast<unsigned char>(n.first)] = true;
        return set;
    }
    case Op::byte_class: return p.classes[n.a];
    case Op::range: {
        // Any upper bound of 0x80 or more is given up on, since such characters begin with lead
        // bytes that the code-point bounds do not list directly.
        if (n.b >= 0x80) return std::nullopt;
        ByteSet set{};
        for (std::uint32_t c = n.a; c <= n.b; ++c) set[c] = true;
        return set;
    }
    case Op::call: {
        const CompiledRule& rule = p.rules[n.a];
        // Only rules whose definition runs without skipping.
        if (rule.kind != RuleKind::atomic && rule.kind != RuleKind::silent_atomic && rule.kind != RuleKind::silent)
            return std::nullopt;
        return first_bytes(p, rule.body, depth + 1);
    }
    case Op::sequence: {
        // Leading negative lookaheads only narrow the set; the first
        // consuming element decides it.
        for (std::uint32_t i = 0; i < n.b; ++i) {
            const Node& k = p.nodes[p.kids[n.a + i]];
            if (k.op == Op::negative) continue;
            return first_bytes(p, p.kids[n.a + i], depth + 1);
        }
        return std::nullopt;
    }
    case Op::choice: {
        ByteSet set{};
        for (std::uint32_t i = 0; i < n.b; ++i) {
            auto k = first_bytes(p, p.kids[n.a + i], depth + 1);
            // One alternative with unknown first bytes makes the whole choice unknown.
            if (!k) return std::nullopt;
            for (std::size_t b = 0; b < 256; ++b) set[b] = set[b] || (*k)[b];
        }
        return set;
    }
    case Op::plus: return first_bytes(p, n.a, depth + 1);
    default: return std::nullopt;  // may match empty text, or any byte
    }
}

// Whether a call of rule `r` can reach a compound-atomic rule, which records
// and produces matches even inside an atomic rule.
bool reaches_compound_atomic(const Program& p, std::size_t r) {
    // An iterative walk over node indices. Each rule's body is pushed at most once, so recursive
    // grammars terminate. A call to a compound-atomic rule answers true even if that rule was
    // already seen.
    std::vector<bool> seen(p.rules.size(), false);
    std::vector<std::uint32_t> nodes{p.rules[r].body};
    seen[r] = true;
    while (!nodes.empty()) {
        const Node& n = p.nodes[nodes.back()];
        nodes.pop_back();
        switch (n.op) {
        case Op::call:
            if (p.rules[n.a].kind == RuleKind::compound_atomic) return true;
            if (!seen[n.a]) {
                seen[n.a] = true;
                nodes.push_back(p.rules[n.a].body);
            }
            break;
        case Op::sequence:
        case Op::choice:
            for (std::uint32_t i = 0; i < n.b; ++i) nodes.push_back(p.kids[n.a + i]);
            break;
        case Op::optional:
        case Op::star:
        case Op::plus:
        case Op::positive:
        case Op::negative: nodes.push_back(n.a); break;
        default: break;
        }
    }
    return false;
}

// Which alternatives of a choice fail at once at each next byte: calls of
// atomic rules whose first byte is known. Nullopt when there are none.
std::optional<UnstartableMasks> unstartable_masks(const Program& p, const Node& choice) {
    // Each alternative owns one bit of a 64-bit mask, so larger choices get no masks.
    if (choice.b > 64) return std::nullopt;
    UnstartableMasks masks{};
    bool any = false;
    for (std::uint32_t i = 0; i < choice.b; ++i) {
        const Node& kid = p.nodes[p.kids[choice.a + i]];
        // Only calls of rules with a known first-byte class take part. Other alternatives keep
        // their bit clear at every byte.
        if (kid.op != Op::call || p.rules[kid.a].first_bytes < 0) continue;
        any = true;
        const auto& starts = p.classes[static_cast<std::size_t>(p.rules[kid.a].first_bytes)];
        for (std::size_t byte = 0; byte < 256; ++byte)
            if (!starts[byte]) masks[byte] |= std::uint64_t{1} << i;
        // Entry 256 collects the bit of every alternative that takes part, whatever the byte.
        masks[256] |= std::uint64_t{1} << i;
    }
    if (!any) return std::nullopt;
    return masks;
}

}  // namespace

Program compile_grammar(std::span<const RuleRow> rows, const GrammarOptions& options) {
    Program program;
    std::map<std::string, std::uint16_t, std::less<>> numbers;
    // Every name is numbered before any definition is read, so that calls can name later rows. A
    // misnumbered row or a repeated name raises base::internal_error.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RuleRow& row = rows[i];
        if (row.number != i)
            base::internal_error(fmt::format("grammar row `{}` has number {}, expected {}", row.name, row.number, i));
        if (!numbers.emplace(std::string(row.name), row.number).second)
            base::internal_error(fmt::format("grammar rule `{}` defined twice", row.name));
    }
    for (const RuleRow& row : rows) {
        CompiledRule rule{std::string(row.name), row.kind, 0};
        // The definition must equal END_OF_INPUT exactly to compile to a single eoi node. Any
        // other text goes through the notation reader.
        if (row.definition == END_OF_INPUT) {
            program.nodes.push_back({Op::eoi, 0, 0, 0});
            rule.body = static_cast<std::uint32_t>(program.nodes.size() - 1);
        } else {
            Expr e = NotationReader(row.name, row.definition).read();
            rule.body = Emitter(program, numbers, row.name).emit(e);
        }
        program.rules.push_back(std::move(rule));
    }
    for (std::uint16_t r : options.level_rules) {
        if (r >= program.rules.size()) base::internal_error("level rule out of range");
        program.rules[r].counts_level = true;
    }
    // Atomic rules skip nothing inside, so their first byte is known from the
    // definition; a call at a byte outside that set can fail without running
    // (except a level rule's: running it checks the level limit).
    for (CompiledRule& rule : program.rules) {
        // Only atomic rules qualify, and level rules are excluded.
        if (rule.kind != RuleKind::atomic || rule.counts_level) continue;
        // Rules with an unknown set keep their default first_bytes, and unstartable_masks treats a
        // negative index as unknown.
        if (auto set = first_bytes(program, rule.body, 0)) {
            program.classes.push_back(*set);
            rule.first_bytes = static_cast<int>(program.classes.size() - 1);
        }
    }
    // This must follow the first-byte pass above, since unstartable_masks reads each rule's
    // first_bytes.
    if (options.skip_unstartable_runs) {
        for (Node& n : program.nodes) {
            if (n.op != Op::choice) continue;
            if (auto masks = unstartable_masks(program, n)) {
                program.unstartable.push_back(*masks);
                // The stored value is one past the index of the masks, so no choice that has masks
                // stores 0.
                n.unstartable = static_cast<std::uint32_t>(program.unstartable.size());
            }
        }
    }
    // Rules that can reach a compound-atomic rule are left out. Their calls produce inner matches,
    // which an end position alone does not hold.
    for (std::size_t r = 0; r < program.rules.size(); ++r) {
        program.rules[r].remember_long_matches = options.remember_long_scans &&
                                                 program.rules[r].kind == RuleKind::atomic &&
                                                 !reaches_compound_atomic(program, r);
    }
    program.remember_long_scans = options.remember_long_scans;
    for (std::uint16_t r : options.fail_fast_after_unterminated) {
        if (r >= program.rules.size()) base::internal_error("fail-fast rule out of range");
        // Slots are numbered from zero in list order. A rule listed twice takes a second slot, and
        // its first slot is left unused.
        program.rules[r].fail_fast_slot = program.fail_fast_slots++;
    }
    program.max_rule_nesting = options.max_rule_nesting;
    return program;
}

}  // namespace peg
