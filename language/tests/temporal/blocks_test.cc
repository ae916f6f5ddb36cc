// `temporal { … }` blocks read out of a policy source: spans, and where their
// failures are located.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/temporal/blocks.h"
#include "parser/grammar.h"
#include "test_util.h"

namespace kestrum {
namespace blocks_test {

using C = TemporalCondition;

// Walks the match tree depth first, taking a node before its children and children in their stored
// order, so markers come out in source order. The pointers point into the caller's match tree and
// are valid only while that tree lives. Each nesting level of the parse tree costs one level of
// recursion here.
void collect_markers(const peg::RuleMatch& match, std::vector<const peg::RuleMatch*>& out) {
    if (static_cast<PolicyRule>(match.rule) == PolicyRule::extension_marker) out.push_back(&match);
    for (const peg::RuleMatch& child : match.children) collect_markers(child, out);
}

// The blocks of `source` in source order, each read by build_extension_marker.
std::vector<std::expected<Expr, SpannedError>> read_blocks(const std::string& source) {
    // Parses the whole source with the top-level `policies` rule, so markers are found where the
    // policy grammar places them rather than by searching the text.
    auto matches = PolicyGrammar::parse(PolicyRule::policies, source);
    EXPECT_TRUE(matches.has_value()) << source;
    std::vector<std::expected<Expr, SpannedError>> out;
    // On a parse failure the EXPECT above has already recorded the failure. The empty result then
    // makes each caller's size assertion fail instead of indexing into nothing.
    if (!matches) return out;
    std::vector<const peg::RuleMatch*> markers;
    // `markers` holds pointers into `*matches`, which stays alive until this function returns, so
    // reading each marker below is sound.
    for (const peg::RuleMatch& match : *matches) collect_markers(match, markers);
    for (const peg::RuleMatch* marker : markers) out.push_back(build_extension_marker(*marker, source));
    return out;
}

// Two coordinate systems are checked. The expression spans the source from `temporal` to just past
// the closing `}`. The block spans only its inner text. Positions inside the condition count from
// the inner text's start, not from the source.
TEST(TemporalBlocks, SpansCountFromTheInnerText) {
    const std::string source =
        "permit(principal, action, resource) when { temporal { context.a == 1 && context.b == 2 } };";
    auto blocks = read_blocks(source);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks[0].has_value()) << blocks[0].error().message;
    const Expr& expr = *blocks[0];
    EXPECT_EQ(expr.start, source.find("temporal"));
    const std::uint64_t closing = source.find(" }") + 1;  // the blank before `}` is inner text
    // The expression ends one byte past the `}`, an exclusive end.
    EXPECT_EQ(expr.end, closing + 1);

    const TemporalBlock& block = std::get<Expr::Temporal>(expr.kind).block;
    const std::uint64_t inner = source.find("context.a");
    // The inner text starts at `context.a`, so the blank after `{` is not included, although the
    // blank before `}` is.
    EXPECT_EQ(block.start, inner);
    EXPECT_EQ(block.end, closing);
    EXPECT_EQ(print_condition(block.condition), "(and (== context.a 1) (== context.b 2))");
    EXPECT_EQ(block.condition.start, 0u);
    const auto& conjunction = std::get<C::And>(block.condition.kind);
    // For example, `context.b` lies at some offset k from `context.a` in the source, so the right
    // conjunct starts at k rather than at its absolute position.
    EXPECT_EQ(conjunction.right->start, source.find("context.b") - inner);
}

TEST(TemporalBlocks, FailuresAreLocatedAtTheInnerText) {
    const std::string source =
        "permit(principal, action, resource) when { temporal { context.a == } };\n"
        "permit(principal, action, resource) unless temporal { P::\"p\"::k { n: x } };\n"
        "forbid(principal, action, resource) when { true && temporal { context.n > 99999999999999999999 } };\n"
        "forbid(principal, action, resource) when { temporal { exists ($x: Long). tp($x) } };\n"
        "forbid(principal, action, resource) when { temporal {} };\n"
        "forbid(principal, action, resource) when { temporal { context.a == 1 || context.b == 2 } };\n";
    auto blocks = read_blocks(source);
    ASSERT_EQ(blocks.size(), 6u);

    // The block's inner text starts at the first `first` found at or after `block_start`. It ends
    // at the `}` that follows the next " }". This holds only when no " }" occurs earlier inside
    // the inner text.
    auto inner_span = [&](std::size_t block_start, std::string_view first) {
        const std::size_t start = source.find(first, block_start);
        const std::size_t end = source.find(" }", start) + 1;  // the blank before `}` is inner text
        return std::pair<std::uint64_t, std::uint64_t>{start, end};
    };

    ASSERT_FALSE(blocks[0].has_value());
    const auto [s0, e0] = inner_span(0, "context.a");
    // A grammar failure marks the whole inner text, `context.a == ` with its trailing blank, not
    // the spot where input ran out.
    EXPECT_EQ(blocks[0].error(), (SpannedError{"unexpected end of input, expected value", s0, e0}));

    ASSERT_FALSE(blocks[1].has_value());
    const auto [s1, e1] = inner_span(source.find("unless"), "P::");
    EXPECT_EQ(blocks[1].error().start, s1);
    // Here the first " }" found belongs to the predicate, so `e1` lands on the predicate's `}`.
    // The block's own `}` lies two bytes further on, after the blank.
    EXPECT_EQ(blocks[1].error().end, e1 + 2);  // the predicate's own braces are inside
    EXPECT_EQ(blocks[1].error().message.rfind("variable `x` is free", 0), 0u);

    ASSERT_FALSE(blocks[2].has_value());
    const std::size_t literal = source.find("99999999999999999999");
    // An out-of-range literal is the exception: its span is the 20 digits themselves, in absolute
    // source coordinates, not the inner text.
    EXPECT_EQ(blocks[2].error(),
              (SpannedError{"integer literal `99999999999999999999` is out of range", literal, literal + 20}));

    ASSERT_FALSE(blocks[3].has_value());
    EXPECT_EQ(blocks[3].error().message.rfind("`exists` binder `$x` must be a plain name", 0), 0u);

    ASSERT_FALSE(blocks[4].has_value());
    // An empty block gives a zero-length span at the `}`: `empty` is one byte past the `{`.
    const std::size_t empty = source.find("{}") + 1;
    EXPECT_EQ(blocks[4].error(),
              (SpannedError{"unexpected end of input, expected temporal condition", empty, empty}));

    // Wherever the grammar stops, the whole inner text is marked; the message names the token.
    ASSERT_FALSE(blocks[5].has_value());
    // Stepping back 20 bytes from `||` lands inside this block's `temporal {`. The search
    // therefore finds this block's `context.a`, not the one in the first block.
    const auto [s5, e5] = inner_span(source.find("||") - 20, "context.a");
    EXPECT_EQ(blocks[5].error(), (SpannedError{"unexpected token `|`, expected end of input", s5, e5}));
}

// Builds the marker match by hand, because the grammar would not produce these shapes. One marker
// is reused: first with no body child, then with a body whose dialect tag covers different text.
TEST(TemporalBlocks, MarkerWithoutBodyOrWithAnotherDialect) {
    const std::string source = "temporal { x }";
    // The marker spans the whole source and starts with no children.
    peg::RuleMatch marker{static_cast<std::uint16_t>(PolicyRule::extension_marker), 0, source.size(), {}};
    // The dialect tag covers bytes 0..8, the word `temporal`.
    marker.children.push_back({static_cast<std::uint16_t>(PolicyRule::dialect_tag), 0, 8, {}});
    EXPECT_EQ(build_extension_marker(marker, source).error(),
              (SpannedError{"extension marker is missing a body", 0, source.size()}));

    const std::string other = "temporel { x }";
    // The body covers bytes 11..13 (`x `). The tag's bytes 0..8 now read `temporel` in `other`, so
    // the marker is refused as unrecognized rather than read.
    marker.children.push_back({static_cast<std::uint16_t>(PolicyRule::block_inner), 11, 13, {}});
    EXPECT_EQ(build_extension_marker(marker, other).error(),
              (SpannedError{"unrecognized extension marker", 0, other.size()}));
}

}  // namespace
}  // namespace kestrum
