/*
 * Turns temporal text into checked trees, in two entry shapes: a policy `extension_marker` match
 * becomes an `Expr` holding a `TemporalBlock`, and a `def temporal` body becomes a `MacroBody`.
 * Block text is parsed by `parse_condition` and then run through `check_binders`, `check_closed`
 * and `check_conjunct_order`, in that order. Parse errors are shifted from inner-text offsets to
 * policy-source offsets, while a failed check is spanned over the whole inner text. Both public
 * readers hand their work to `read_nested`, with a reading lambda and a `not_read` fallback
 * spanned like the text they read.
 */
#include "extension/temporal/blocks.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/internal_error.h"
#include "extension/temporal/check.h"
#include "extension/temporal/grammar.h"
#include "extension/temporal/messages.h"
#include "extension/temporal/parse.h"
#include "parser/grammar.h"
#include "parser/nested_reading.h"
#include "parser/reader_util.h"

namespace kestrum {
namespace {

// Parse errors count from the start of the inner text, so the block's start is added to both ends.
// For example, an error at [3, 7) in a block whose inner text starts at 120 becomes [123, 127).
SpannedError shifted(SpannedError error, std::uint64_t offset) {
    error.start += offset;
    error.end += offset;
    return error;
}

}  // namespace

std::expected<Expr, SpannedError> build_extension_marker(const peg::RuleMatch& marker,
                                                         std::string_view source) {
    bool is_temporal = false;
    std::optional<std::string_view> body;
    std::uint64_t body_start = 0;
    std::uint64_t body_end = 0;
    // Children are scanned in order. If several `dialect_tag` or `block_inner` children appear,
    // the last one of each wins.
    for (const peg::RuleMatch& child : marker.children) {
        switch (static_cast<PolicyRule>(child.rule)) {
            case PolicyRule::dialect_tag: is_temporal = match_text(child, source) == "temporal"; break;
            case PolicyRule::block_inner:
                body = match_text(child, source);
                body_start = child.start;
                body_end = child.end;
                break;
            default: break;
        }
    }
    // A missing body is reported before an unknown dialect, so a marker lacking both gets the body
    // message.
    if (!body) return std::unexpected(SpannedError{"extension marker is missing a body", marker.start, marker.end});
    if (!is_temporal) return std::unexpected(SpannedError{"unrecognized extension marker", marker.start, marker.end});
    auto block = parse_temporal_block(*body, body_start, body_end);
    if (!block) return std::unexpected(std::move(block.error()));
    return Expr(Expr::Temporal{std::move(*block)}, marker.start, marker.end);
}

namespace {

std::expected<TemporalBlock, SpannedError> read_temporal_block(std::string_view text, std::uint64_t start,
                                                               std::uint64_t end) {
    auto condition = parse_condition(text);
    if (!condition) return std::unexpected(shifted(std::move(condition.error()), start));
    // The checks stop at the first failure. Their errors are plain strings with no location, so
    // each is spanned over the whole inner text [start, end).
    for (auto check : {&check_binders, &check_closed, &check_conjunct_order}) {
        if (auto result = check(*condition); !result) {
            return std::unexpected(SpannedError{std::move(result.error()), start, end});
        }
    }
    return TemporalBlock{std::move(*condition), start, end};
}

std::expected<MacroBody, SpannedError> read_temporal_macro_body(std::string_view text) {
    // Each `!` is a match of its own: a run that can never fit is refused
    // before it is parsed.
    if (bang_run_past(text, MAX_CONDITION_DEPTH)) return std::unexpected(condition_nesting_error(text));
    // A grammar failure here spans the whole body, counted from 0; the caller adds the body's own
    // start.
    auto matches = TemporalGrammar::parse(TemporalRule::temporal_macro_body_entry, text);
    if (!matches) {
        return std::unexpected(SpannedError{describe_temporal_parse_error(matches.error(), text), 0, text.size()});
    }
    // The entry rule must yield a top-level match; an empty result means the grammar and this
    // reader disagree.
    if (matches->empty()) base::internal_error("temporal_macro_body_entry yields one pair");
    // The first child that is a `condition` or an `agg_expr` decides the body's kind; any other
    // child is skipped.
    for (const peg::RuleMatch& child : matches->front().children) {
        switch (static_cast<TemporalRule>(child.rule)) {
            case TemporalRule::condition: {
                // No check runs on a macro body here, because its slots only become names once
                // expansion substitutes them.
                auto condition = build_condition(child, text);
                if (!condition) return std::unexpected(std::move(condition.error()));
                return MacroBody{MacroBody::ConditionBody{std::move(*condition)}};
            }
            case TemporalRule::agg_expr: {
                auto aggregate = build_aggregate(child, text);
                if (!aggregate) return std::unexpected(std::move(aggregate.error()));
                return MacroBody{MacroBody::AggregationBody{std::move(*aggregate)}};
            }
            default: break;
        }
    }
    base::internal_error("temporal_macro_body_entry contains an agg_expr or condition");
}

}  // namespace

// Reading and checking recurse as deep as the condition nests.
std::expected<TemporalBlock, SpannedError> parse_temporal_block(std::string_view text, std::uint64_t start,
                                                                std::uint64_t end) {
    // The first lambda does the reading; the second gives the result, spanned at [start, end),
    // that `read_nested` returns instead.
    return read_nested(text, [&] { return read_temporal_block(text, start, end); },
                       [&] { return not_read<TemporalBlock>(start, end); });
}

std::expected<MacroBody, SpannedError> parse_temporal_macro_body(std::string_view text) {
    // The fallback spans [0, text.size()), because macro-body offsets count within the body.
    return read_nested(text, [&] { return read_temporal_macro_body(text); },
                       [&] { return not_read<MacroBody>(0, text.size()); });
}

}  // namespace kestrum
