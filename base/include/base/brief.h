// Quoting a literal briefly in a message: a text of any length may reach a
// message (a 10 MiB string where an address was expected), and the message
// should stay readable and small. So should a list of any length, of names
// of any length (3,000 declared types, each 100 KB long).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// How many bytes of a literal a message quotes before cutting it.
inline constexpr std::size_t BRIEF_LITERAL_BYTES = 200;

// The text itself when it has at most `bytes` bytes; otherwise its first
// characters up to that many bytes (never half a character) and "…".
std::string brief(std::string_view text, std::size_t bytes = BRIEF_LITERAL_BYTES);

// How many items of a list a message quotes at most, and how many bytes the
// items after the first may add up to: a list of short names shows five, one
// of long names its first alone.
inline constexpr std::size_t BRIEF_LIST_ITEMS = 5;
inline constexpr std::size_t BRIEF_LIST_BYTES = 80;

// The items of one list, offered in order, as a message quotes them: the
// first always, each brief to `item_bytes`; the next ones while the list
// holds at most BRIEF_LIST_ITEMS and their bytes stay within `list_bytes`.
// Every item after the first one refused is counted, not quoted, so that a
// list reads "a, b, ... and N more". A message that holds several lists
// quotes them with smaller bounds.
class BriefList {
public:
    explicit BriefList(std::size_t item_bytes = BRIEF_LITERAL_BYTES, std::size_t list_bytes = BRIEF_LIST_BYTES)
        : item_bytes_(item_bytes), list_bytes_(list_bytes) {}

    // The item as the list quotes it; nothing when the list is full, the
    // item then counted among the rest.
    std::optional<std::string> take(std::string_view item);
    // How many items were counted and not quoted.
    std::size_t rest() const { return rest_; }

private:
    std::size_t item_bytes_;
    std::size_t list_bytes_;
    std::size_t taken_ = 0;
    std::size_t bytes_ = 0;  // of the items taken after the first
    std::size_t rest_ = 0;
};

// A list as a message quotes it (BriefList), joined by ", ", then
// ", ... and N more" for the items counted.
std::string brief_list(std::span<const std::string> items);

}  // namespace base
