/*
 * Shortens texts and lists for messages: brief cuts one text at a character boundary and adds an
 * ellipsis, BriefList quotes items until a count or byte bound refuses one, and brief_list joins
 * the quoted items and appends how many were left out.
 */
#include "base/brief.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {

namespace {

constexpr std::string_view MORE_ITEMS = ", ... and {} more";

}  // namespace

std::string brief(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    std::size_t cut = bytes;
    while (cut > 0 && !is_char_boundary(text, cut)) --cut;
    std::string out(text.substr(0, cut));
    out += "\u2026";
    return out;
}

std::optional<std::string> BriefList::take(std::string_view item) {
    // After one refusal every later item is counted, even one short enough to fit.
    if (rest_ == 0 && taken_ < BRIEF_LIST_ITEMS) {
        std::string quoted = brief(item, item_bytes_);
        if (taken_ == 0 || bytes_ + quoted.size() <= list_bytes_) {
            if (taken_ > 0) bytes_ += quoted.size();
            ++taken_;
            return quoted;
        }
    }
    ++rest_;
    return std::nullopt;
}

std::string brief_list(std::span<const std::string> items) {
    BriefList list;
    std::string out;
    bool first = true;
    for (const std::string& item : items) {
        const auto quoted = list.take(item);
        if (!quoted) continue;
        if (!first) out += ", ";
        out += *quoted;
        first = false;
    }
    if (list.rest() > 0) out += fmt::format(MORE_ITEMS, list.rest());
    return out;
}

}  // namespace base
