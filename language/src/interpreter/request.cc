#include "interpreter/request.h"

#include <cstdint>

#include <fmt/format.h>

#include "cedar/parser.h"

namespace kestrum {

namespace {


// The action type of a request whose action text holds no "::".
constexpr std::string_view BARE_ACTION_TYPE = "Action";

constexpr std::string_view MALFORMED_ACTION = "malformed action `{}`: {}";

// `Action::"view"` and `Ns::Action::"view"`, the way Cedar writes an action,
// name the action `view`: the id is read as Cedar reads a quoted id, as a
// whole (escapes decoded, a "::" inside the quotes kept). Other texts are
// split at their last "::" as written.
std::expected<TraceEvent, std::string> request_event(std::string_view action) {
    const bool quoted_id = action.size() > 1 && action.back() == '"' && action.find("::\"") != std::string_view::npos;
    if (!quoted_id) return event_from_action(action, "request");
    auto uid = cedar::parse_entity_uid(action);
    if (!uid) return std::unexpected(fmt::format(MALFORMED_ACTION, action, uid.error().message));
    return new_event(split_double_colon(uid->type.to_string()), std::move(uid->id), "request");
}

}  // namespace

std::expected<TraceEvent, std::string> build_request(std::string_view action,
                                                     std::string_view principal,
                                                     std::string_view resource,
                                                     std::string_view input_json,
                                                     const FieldSelection* kept_args) {
    auto read = request_event(action);
    if (!read) return std::unexpected(std::move(read.error()));
    TraceEvent event = std::move(*read);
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
