// Helpers for the macro tests: read a policy source, optionally merge the
// built-in library under its own definitions, expand, and render the outcome.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "defaults.h"
#include "macros/expand.h"
#include "macros/table.h"
#include "parser/errors.h"
#include "parser/parse.h"

namespace kestrum {

inline void PrintTo(const SpannedError& error, std::ostream* os) { *os << debug_string(error); }

namespace testing {

struct Expanded {
    std::string source;
    std::expected<PolicyFile, SpannedError> result;

    // The bodies of every condition, printed, one per line.
    std::string conditions() const {
        std::string out;
        for (const Policy& policy : result->policies) {
            for (const PolicyCondition& condition : policy.conditions) out += print_expr(condition.body) + "\n";
        }
        return out;
    }
    // "message @ spanned text": where the error points, as text of the source.
    std::string error() const {
        if (result) return "no error";
        const SpannedError& e = result.error();
        if (e.end < e.start || e.end > source.size()) return fmt::format("{} @ [{}, {})", e.message, e.start, e.end);
        return fmt::format("{} @ {}", e.message, source.substr(e.start, e.end - e.start));
    }
};

inline Expanded expand_source(std::string source, bool with_library = true) {
    Expanded out{std::move(source), std::unexpected(SpannedError{"unread", 0, 0})};
    auto file = parse_policy_source(out.source);
    if (!file) {
        out.result = std::unexpected(SpannedError{"parse: " + file.error().front().message,
                                                  file.error().front().start, file.error().front().end});
        return out;
    }
    ExpandOptions options;
    if (with_library) {
        auto library = parse_policy_source(DEFAULT_MACROS);
        if (!library) {
            out.result = std::unexpected(SpannedError{"library does not parse", 0, 0});
            return out;
        }
        options.own_definitions = merge_macro_library(*file, std::move(library->macro_defs));
    }
    if (auto expanded = expand_macros(*file, options); !expanded) {
        out.result = std::unexpected(std::move(expanded.error()));
        return out;
    }
    out.result = std::move(*file);
    return out;
}

// A policy whose one condition is `when { BODY }`.
inline std::string when(std::string_view body) {
    return fmt::format("permit(principal, action, resource) when {{ {} }};", body);
}

// A policy whose one condition is a temporal block holding `inner`.
inline std::string block(std::string_view inner) {
    return fmt::format("permit(principal, action, resource) when {{ temporal {{ {} }} }};", inner);
}

}  // namespace testing
}  // namespace kestrum
