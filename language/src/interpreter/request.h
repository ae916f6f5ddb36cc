// The request event of a decision asked for by the host: four texts (action,
// principal, resource, JSON inputs) become one TraceEvent, and the outcome
// goes back as one of three decision texts. No clock, file or state is read:
// the same texts always give the same event.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "interpreter/history.h"
#include "interpreter/json_reader.h"
#include "interpreter/value.h"

namespace kestrum {

inline constexpr std::string_view INPUT_NOT_OBJECT = "input_json must be a JSON object";

// The event of kind "request" at time point 0. An action text in Cedar's
// spelling (`Action::"view"`, `Ns::Action::"view"`) is read as a Cedar uid,
// its id unquoted; any other is split at its last "::", and a text without
// one names an action of the type `Action`. On failure the text the host
// raises as a value error ("malformed action `{}`: {}", the JSON reader's
// message, or INPUT_NOT_OBJECT).
//
// `kept_args`: for an authorizer whose history reads only these argument
// fields (HistoryTemporalEngine::kept_fields), the "input" argument carries
// only its selected part and the request skips copying the rest; the context
// carries the whole input all the same. Null: the whole input, as always.
std::expected<TraceEvent, std::string> build_request(std::string_view action,
                                                     std::string_view principal,
                                                     std::string_view resource,
                                                     std::string_view input_json,
                                                     const FieldSelection* kept_args = nullptr);

// "NoDecision" without a response, else "Allow" or "Deny". Works with any
// response type whose `decision` field is an enum with an `Allow` member.
template <typename Response>
std::string_view decision_text(const std::optional<Response>& response) {
    if (!response) return "NoDecision";
    using Decision = decltype(response->decision);
    return response->decision == Decision::Allow ? "Allow" : "Deny";
}

}  // namespace kestrum
