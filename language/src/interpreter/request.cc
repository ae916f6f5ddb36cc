#include "interpreter/request.h"

#include <cstdint>

#include <fmt/format.h>

namespace kestrum {

namespace {


// The action type of a request whose action text holds no "::".
constexpr std::string_view BARE_ACTION_TYPE = "Action";

}  // namespace

std::expected<TraceEvent, std::string> build_request(std::string_view action,
                                                     std::string_view principal,
                                                     std::string_view resource,
                                                     std::string_view input_json,
                                                     const FieldSelection* kept_args) {
    TraceEvent event = event_from_action(action, "request");
    // Only a text without "::" leaves the path empty. Cedar decides such a
    // request as `Action::"<text>"`, so the history records that same action:
    // a predicate `Action::"<text>"::request{}` must match it.
    if (event.action_path.empty()) event.action_path.emplace_back(BARE_ACTION_TYPE);
    event = set_principal_from_text(std::move(event), principal);
    event = set_resource_from_text(std::move(event), resource);

    auto input = read_json_value(input_json);
    if (!input) return std::unexpected(input.error().text());
    if (input->if_record() == nullptr) return std::unexpected(std::string(INPUT_NOT_OBJECT));
    // The history reads the arguments, the policies the context: each keeps
    // its own record. An empty object adds neither.
    if (!input->if_record()->empty()) {
        if (kept_args == nullptr) {
            event.args.insert_or_assign("input", *input);
        } else if (auto kept = kept_args->select_field("input", *input)) {
            event.args.insert_or_assign("input", *std::move(kept));
        }
        event.request_context.insert_or_assign("input", *std::move(input));
    }
    return event;
}

}  // namespace kestrum
