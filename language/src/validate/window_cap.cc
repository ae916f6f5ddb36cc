/*
 * Checks the `within` window of a single temporal condition against a cap and adds at most one
 * finding. `window_of` picks the window from the three node kinds that carry one.
 * `check_window_cap` then runs three tests and stops at the first that fails: the amount is not
 * positive, the length overflows when turned into seconds, or the length is longer than
 * `cap_seconds`. The caller gets `cap_seconds` once from `window_cap_seconds` and passes it in
 * with the cap itself, which is used only to print the limit in the message.
 */
#include "validate/window_cap.h"

#include <string_view>

#include <fmt/format.h>

namespace kestrum {

namespace {

constexpr std::string_view MSG_NOT_POSITIVE =
    "temporal window `{}` must be positive; a zero or negative window matches no events, silently disabling "
    "this guard";
constexpr std::string_view MSG_TOO_LARGE =
    "temporal window `{}` is too large; its length in seconds overflows a 64-bit integer. Use a smaller window.";
// `{1}` is used twice, so the numbered placeholders let the cap be passed to `fmt::format` only
// once.
constexpr std::string_view MSG_EXCEEDS =
    "temporal window `{0}` exceeds the maximum allowed window `{1}` set by the event schema's `max_window`; "
    "shorten this window to at most `{1}`, or raise `max_window` in the event schema";

// Nodes other than these three have no window, and the null result makes the check skip them.
const WithinSpec* window_of(const TemporalCondition& node) {
    if (const auto* f = std::get_if<TemporalCondition::Formerly>(&node.kind)) return &f->within;
    if (const auto* p = std::get_if<TemporalCondition::Previous>(&node.kind)) return &p->within;
    if (const auto* s = std::get_if<TemporalCondition::Since>(&node.kind)) return &s->within;
    return nullptr;
}

}  // namespace

std::int64_t window_cap_seconds(const Interval& cap) { return saturated_interval_seconds(cap); }

void check_window_cap(const TemporalCondition& node, const Interval& cap, std::int64_t cap_seconds,
                      std::vector<NodeFinding>& findings) {
    const WithinSpec* within = window_of(node);
    if (within == nullptr) return;
    const auto* window = std::get_if<Interval>(&within->value);
    if (window == nullptr) return;  // a macro parameter; expansion leaves none
    const std::string written = format_interval(*window);
    // This runs before the seconds conversion, so a zero or negative window gets this message and
    // is never compared with the cap.
    if (window->amount < 1) {
        findings.push_back(node_finding(FindingKind::Plain, fmt::format(fmt::runtime(MSG_NOT_POSITIVE), written), node));
        return;
    }
    const auto seconds = interval_seconds(*window);
    if (!seconds) {
        findings.push_back(node_finding(FindingKind::Plain, fmt::format(fmt::runtime(MSG_TOO_LARGE), written), node));
        return;
    }
    // The comparison is strict, so a window equal to the cap passes. Comparing seconds means `60m`
    // against a cap of `1h` gives 3600 > 3600, which is false, so no finding.
    if (*seconds > cap_seconds) {
        findings.push_back(
            node_finding(FindingKind::WindowExceeds, fmt::format(fmt::runtime(MSG_EXCEEDS), written, format_interval(cap)), node));
    }
}

}  // namespace kestrum
