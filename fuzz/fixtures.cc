/*
 * Supplies the fuzz targets' fixed inputs and their shared checks. The program, Cedar schema,
 * entities, policy set and requests are function-local statics, each read once through `must`,
 * which stops the process when a fixture does not read. `exercise_program` drives one program
 * through validation, Cedar text output, trace replay and a partitioned authorizer, and keeps no
 * results. `read_requests` turns tab-separated lines into events. The typed-input checks compare
 * how an action's declared input, a declared set and the resulting response came out against what
 * plain JSON and the declared kind require.
 */
#include "fixtures.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "cedar/authorizer.h"
#include "cedar/parser.h"
#include "cedar/schema_data.h"
#include "cedar/validator.h"
#include "cedar/value.h"
#include "harness.h"
#include "interpreter/log_parse.h"
#include "interpreter/request.h"
#include "validate/validate.h"

namespace fuzz {

namespace {

// A fixture that must read; a failure is a fault of the fixture itself.
template <typename T, typename E>
T must(std::expected<T, E> read, std::string_view what) {
    // Picks the error text at compile time: `display()` where the error type has one, else its
    // `message` member, so one helper serves both error shapes.
    if (!read) {
        if constexpr (requires { read.error().display(); }) {
            fail(what, read.error().display());
        } else {
            fail(what, read.error().message);
        }
    }
    return *std::move(read);
}

}  // namespace

// Compiled on the first call and shared afterwards; a compile failure stops the process instead of
// yielding a program.
const kestrum::CompiledProgram& fixed_program() {
    static const kestrum::CompiledProgram program =
        must(kestrum::compile(POLICIES, kestrum::default_service_schema(), POLICY_SCHEMA), "fixture program");
    return program;
}

// Each call's result is discarded, so only a crash or a `fail` inside one of them counts.
void exercise_program(const kestrum::CompiledProgram& program, std::string_view trace) {
    (void)kestrum::validate(program);
    (void)kestrum::cedar_policy_text(program);
    (void)kestrum::cedar_schema_text(program);
    (void)kestrum::replay_trace(program, trace);
    // The partitioned history too: one history per universal-pin key.
    auto events = kestrum::parse_trace(trace);
    // A trace that does not parse, or a program that does not prepare, ends the run quietly after
    // the calls above.
    if (!events) return;
    kestrum::PrepareOptions options;
    options.program = program;
    options.partitioned = true;
    auto authorizer = kestrum::Authorizer::with_options(std::move(options));
    if (!authorizer) return;
    // Each event is rewritten in place by the schema's declared types before it is authorized.
    for (kestrum::TraceEvent& event : *events) {
        kestrum::read_recorded_event(event, authorizer->request_types());
        (void)authorizer->authorize(event);
    }
}

std::vector<kestrum::TraceEvent> read_requests(std::string_view text, const kestrum::RequestTypes* types,
                                               const kestrum::FieldSelection* kept_args) {
    // A line is an optional `@<time>` and a tab, then principal, action, resource and input
    // separated by tabs; a line that does not fit is skipped silently. For example,
    // `@5\tA\tB\tC\t{"k": 1}` is handed to build_request as A, B, C and `{"k": 1}`, and the event
    // it builds, if any, gets timepoint 5.
    std::vector<kestrum::TraceEvent> events;
    while (!text.empty()) {
        // With no newline left, npos clamps to the text's size, so the last line is read without
        // one; the `min` on the next line keeps the prefix removal in range.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::optional<std::int64_t> time;
        if (line.starts_with('@')) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            std::int64_t at = 0;
            const auto read = std::from_chars(line.data() + 1, line.data() + tab, at);
            // The time must be a whole integer that fills everything between `@` and the tab:
            // `@5x`, an empty number, or a value past int64 skips the line.
            if (read.ec != std::errc() || read.ptr != line.data() + tab) continue;
            time = at;
            line.remove_prefix(tab + 1);
        }
        // The input JSON is the rest of the line, tabs and all.
        std::string_view fields[4];
        // After each of up to three tabs, the rest of the line goes to the next slot, so with
        // three tabs fields[3] holds everything after the third.
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) break;
            fields[k] = line.substr(0, tab);
            line.remove_prefix(tab + 1);
            fields[k + 1] = line;
        }
        // A default string_view has a null data pointer, so this skips lines with fewer than three
        // tabs but keeps an empty input after a third tab.
        if (fields[3].data() == nullptr) continue;
        auto event = kestrum::build_request(fields[0], fields[1], fields[2], fields[3], kept_args, types);
        if (!event) continue;
        if (time) event->timepoint = *time;
        events.push_back(*std::move(event));
    }
    return events;
}

kestrum::CompiledProgram must_compile(std::string_view policies, const kestrum::ServiceSchema& environment,
                                      std::string_view schema) {
    return must(kestrum::compile(policies, environment, schema), "fixture program");
}

void compile_and_exercise(std::string_view policies, const kestrum::ServiceSchema& environment,
                          std::string_view trace) {
    // Unlike `must_compile`, a program that does not compile is no fault here; it is simply not
    // exercised.
    auto program = kestrum::compile(policies, environment, POLICY_SCHEMA);
    if (program) exercise_program(*program, trace);
}

// `build` consumes the builder; an environment that does not build ends the call.
void compile_in(kestrum::SchemaBuilder builder, std::string_view policies) {
    auto environment = std::move(builder).build();
    if (environment) compile_and_exercise(policies, *environment);
}

namespace {

// How the authorizer words a request the policy schema does not admit.
constexpr std::string_view REQUEST_MISFIT_PREFIX = "request does not fit the policy schema: ";

// The record that a one-field escape `{"<escape>": {...}}` wraps, else the
// record itself; nullptr when the value is no record or wraps none.
const kestrum::Value::Record* cedar_form(const kestrum::Value& value, std::string_view escape) {
    const kestrum::Value::Record* record = value.if_record();
    if (record == nullptr) return nullptr;
    if (record->size() == 1 && record->begin()->first == escape) return record->begin()->second.if_record();
    return record;
}

// The texts of a record holding exactly the string fields `first` and `second`.
std::optional<std::pair<std::string, std::string>> two_texts(const kestrum::Value::Record* record,
                                                             std::string_view first, std::string_view second) {
    // An extra field, a missing field or a non-string value each give nullopt.
    if (record == nullptr || record->size() != 2) return std::nullopt;
    const auto a = record->find(first);
    const auto b = record->find(second);
    if (a == record->end() || b == record->end()) return std::nullopt;
    if (a->second.if_str() == nullptr || b->second.if_str() == nullptr) return std::nullopt;
    return std::pair{*a->second.if_str(), *b->second.if_str()};
}

std::string_view constructor_of(InputKind kind) {
    switch (kind) {
        case InputKind::Ip: return "ip";
        case InputKind::Decimal: return "decimal";
        case InputKind::Datetime: return "datetime";
        case InputKind::Duration: return "duration";
        case InputKind::User:
        case InputKind::NotAnObject: break;
    }
    return {};
}

// The canonical text of the extension value `text` constructs; nullopt
// when the constructor refuses it. Equal values have one text, so the
// history matches them by text.
std::optional<std::string> canonical_extension(InputKind kind, const std::string& text) {
    switch (kind) {
        case InputKind::Ip:
            if (auto ip = cedar::parse_ipaddr(text)) return cedar::ipaddr_text(*ip);
            return std::nullopt;
        case InputKind::Datetime:
            // A valid datetime whose canonical text the years 0000 to 9999
            // cannot hold is still a datetime: an empty text marks it.
            if (auto datetime = cedar::parse_datetime(text)) return cedar::datetime_text(*datetime).value_or("");
            return std::nullopt;
        case InputKind::Duration:
            if (auto duration = cedar::parse_duration(text)) return cedar::duration_text(*duration);
            return std::nullopt;
        case InputKind::Decimal:
            if (auto decimal = cedar::parse_decimal(text)) return cedar::decimal_text(*decimal);
            return std::nullopt;
        case InputKind::User:
        case InputKind::NotAnObject: break;
    }
    return std::nullopt;
}

// Describes a value for failure messages: entities as their uid, extensions as function(text),
// decimals by their text, and other kinds by a name from a table indexed by `kind()`.
std::string shown(const kestrum::Value* value) {
    if (value == nullptr) return "none";
    if (const auto* entity = value->if_entity()) return kestrum::format_entity_uid(entity->type_path, entity->id);
    if (const auto* extension = value->if_extension()) {
        return std::string(extension->function()) + "(" + extension->text() + ")";
    }
    if (const auto* decimal = value->if_decimal()) return "decimal " + decimal->text;
    static constexpr std::string_view KINDS[] = {"null", "a Bool", "a Long", "", "a String", "", "an array", "a record", ""};
    return std::string(KINDS[static_cast<std::size_t>(value->kind())]);
}

}  // namespace

// Ties the fixture table to the schema: each row's id must be declared under the `Action` path,
// and its input must be required exactly when the row is not optional.
void check_typed_input_actions(const kestrum::RequestTypes& types) {
    for (const TypedInputAction& row : TYPED_INPUT_ACTIONS) {
        const std::string path[] = {"Action"};
        const kestrum::RequestTypes::Declared* declared = types.action(path, row.id);
        if (declared == nullptr) fail("fixture schema lacks a typed-input action", row.id);
        if (declared->input_required == row.optional) fail("fixture schema declares input otherwise", row.id);
    }
}

// Matches only actions whose path is the single segment `Action`, by id in table order; any other
// event has no typed input.
const TypedInputAction* typed_input_action(const kestrum::TraceEvent& event) {
    if (event.action_path.size() != 1 || event.action_path.front() != "Action") return nullptr;
    for (const TypedInputAction& row : TYPED_INPUT_ACTIONS) {
        if (row.id == event.action_id) return &row;
    }
    return nullptr;
}

// The input must sit in both the arguments and the context, or in neither, and be equal where
// present; the returned pointer points into the event's context and lives only as long as the
// event.
const kestrum::Value* request_input(const kestrum::TraceEvent& event, std::string_view input_json) {
    const auto arg = event.args.find(kestrum::INPUT_ATTRIBUTE);
    const auto context = event.request_context.find(kestrum::INPUT_ATTRIBUTE);
    const bool in_args = arg != event.args.end();
    const bool in_context = context != event.request_context.end();
    if (in_args != in_context) fail("the input is in one of the event's argument and context only", input_json);
    if (!in_context) return nullptr;
    if (!(arg->second == context->second)) {
        fail("the event's input argument and context entry differ",
             std::string(input_json) + "\nargument: " + shown(&arg->second) + "\ncontext: " + shown(&context->second));
    }
    return &context->second;
}

// `plain` is the input as plain JSON reads it, and `read` as the declared type reads it; both are
// absent or both present. A User uid, or a call to the kind's constructor that the constructor
// accepts, must come out as that entity or extension value; anything else must come out unchanged.
void check_typed_input(const TypedInputAction& action, const kestrum::Value* plain, const kestrum::Value* read,
                       std::string_view input_json) {
    const std::string where = std::string(action.id) + ": " + std::string(input_json);
    if ((plain == nullptr) != (read == nullptr)) fail("an input present in one reading only", where);
    if (plain == nullptr) return;
    // A uid of another type, or no uid at all, falls through to the unchanged check at the end.
    if (action.kind == InputKind::User) {
        const auto uid = two_texts(cedar_form(*plain, "__entity"), "type", "id");
        if (uid && uid->first == "User") {
            if (!(*read == kestrum::Value::of_entity("User", uid->second))) {
                fail("an entity of the declared type was not read as one", where + "\nread: " + shown(read));
            }
            return;
        }
    } else if (action.kind != InputKind::NotAnObject) {
        const std::string_view constructor = constructor_of(action.kind);
        const auto call = two_texts(cedar_form(*plain, "__extn"), "fn", "arg");
        const auto canonical = call && call->first == constructor ? canonical_extension(action.kind, call->second)
                                                                  : std::nullopt;
        if (canonical) {
            bool same = false;
            if (action.kind == InputKind::Decimal) {
                // A decimal keeps its text; decimals compare by value.
                const auto* decimal = read->if_decimal();
                same = decimal != nullptr && canonical_extension(action.kind, decimal->text) == canonical;
            } else {
                const auto* extension = read->if_extension();
                same = extension != nullptr && extension->function() == constructor && extension->text() == *canonical;
            }
            if (!same) {
                // An out-of-range datetime has an empty canonical text, so the message shows the
                // argument as written instead.
                fail("an extension value of the declared type was not read as one",
                     where + "\nexpected: " + std::string(constructor) + "(" +
                         (canonical->empty() ? call->second : *canonical) + ")\nread: " + shown(read));
            }
            return;
        }
    }
    // No value of the declared type: left as plain JSON reads it, for the
    // request check to refuse.
    if (!(*read == *plain)) fail("an input not of its declared type was changed", where + "\nread: " + shown(read));
}

// `read` must be an array already in canonical order, with one element per distinct written value,
// losing none, each spelled as one of the elements written. For example, writing a, b, a2, where a
// and a2 are equal in value but not in form, allows two held elements, and the one equal to a must
// be spelled a or a2.
void check_set_reading(std::span<const kestrum::Value> elements, const kestrum::Value& read, std::string_view where) {
    const kestrum::Value::Array* held = read.if_array();
    if (held == nullptr) fail("a declared set was not read as one", where);
    // Canonicalizing a copy and comparing it shows whether the held order is the one
    // `canonical_set` fixes.
    kestrum::Value::Array again = *held;
    kestrum::canonical_set(again);
    if (again != *held) fail("a declared set is not in the order its values fix", where);
    // The matching below is quadratic, so larger sets stop after the order check.
    if (elements.size() > MAX_MATCHED_SET_ELEMENTS) return;
    std::vector<const kestrum::Value*> distinct;
    for (const kestrum::Value& element : elements) {
        const auto same = [&](const kestrum::Value* seen) { return kestrum::values_equal(*seen, element); };
        if (std::none_of(distinct.begin(), distinct.end(), same)) distinct.push_back(&element);
    }
    if (held->size() != distinct.size()) {
        fail("a declared set does not hold each of its values once",
             fmt::format("{}\n{} elements written, {} distinct, {} held", where, elements.size(), distinct.size(),
                         held->size()));
    }
    for (const kestrum::Value* element : distinct) {
        const auto held_one = std::find_if(held->begin(), held->end(), [&](const kestrum::Value& value) {
            return kestrum::values_equal(value, *element);
        });
        if (held_one == held->end()) fail("a declared set lost one of its values", where);
        // Of equal elements written apart the set keeps one the values fix,
        // whatever the order written: it must be one of those written.
        const bool written = std::any_of(elements.begin(), elements.end(), [&](const kestrum::Value& value) {
            return value == *held_one;
        });
        if (!written) {
            fail("a declared set kept an element none of its equal elements is written as",
                 std::string(where) + "\nheld: " + shown(&*held_one) + "\nfirst written: " + shown(element));
        }
    }
}

// True when two elements are equal as values but not spelled alike, and, without looking, for sets
// past MAX_MATCHED_SET_ELEMENTS.
bool written_apart(std::span<const kestrum::Value> elements) {
    if (elements.size() > MAX_MATCHED_SET_ELEMENTS) return true;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        for (std::size_t j = i + 1; j < elements.size(); ++j) {
            if (kestrum::values_equal(elements[i], elements[j]) && !(elements[i] == elements[j])) return true;
        }
    }
    return false;
}

// An absent input fits only an optional action; a present one must have the declared kind, a
// decimal must still parse, and a NotAnObject action fits nothing that is present.
bool input_fits(const TypedInputAction& action, const kestrum::Value* read) {
    if (read == nullptr) return action.optional;
    switch (action.kind) {
        case InputKind::User: return read->if_entity() != nullptr && read->if_entity()->type_path == "User";
        case InputKind::Decimal:
            return read->if_decimal() != nullptr && cedar::parse_decimal(read->if_decimal()->text).has_value();
        case InputKind::Ip:
        case InputKind::Datetime:
        case InputKind::Duration:
            return read->if_extension() != nullptr && read->if_extension()->function() == constructor_of(action.kind);
        case InputKind::NotAnObject: return false;
    }
    return false;
}

// A request fits when its principal is a User, its resource a Doc and its input fits the action.
// One that does not fit must be denied with exactly one error. One that fits may be decided either
// way but must carry no error starting with the misfit prefix. `request_input` may itself stop the
// process when arguments and context disagree.
void check_fit_response(const TypedInputAction& action, const kestrum::TraceEvent& event,
                        const std::optional<kestrum::Response>& response, std::string_view input_json) {
    const std::string where = std::string(action.id) + ": " + std::string(input_json);
    if (!response) fail("a request was not decided", where);
    const auto of_type = [](const std::optional<kestrum::Value>& uid, std::string_view type) {
        return uid && uid->if_entity() != nullptr && uid->if_entity()->type_path == type;
    };
    const bool fits = of_type(event.principal, "User") && of_type(event.resource, "Doc") &&
                      input_fits(action, request_input(event, input_json));
    if (!fits) {
        if (response->decision != kestrum::Decision::Deny || response->errors.size() != 1) {
            fail("a request that does not fit was not denied with one error", where);
        }
        return;
    }
    for (const std::string& error : response->errors) {
        if (error.starts_with(REQUEST_MISFIT_PREFIX)) fail("a request that fits was refused", where + "\n" + error);
    }
}

// Read once; the entities and requests below are typed by this schema, so it is read before them
// on first use.
const cedar::Schema& cedar_schema() {
    static const cedar::Schema schema = must(cedar::Schema::from_text(CEDAR_SCHEMA), "fixture schema");
    return schema;
}

const cedar::Entities& cedar_entities() {
    static const cedar::Entities entities =
        must(cedar::entities_from_json_text(cedar_schema(), CEDAR_ENTITIES), "fixture entities");
    return entities;
}

const cedar::PolicySet& cedar_policies() {
    static const cedar::PolicySet policies = must(cedar::parse_policy_set(CEDAR_POLICIES), "fixture policies");
    return policies;
}

namespace {

struct RequestText {
    std::string_view principal, action, resource, context;
};

// Two fixed requests, each context given as JSON and read against the schema for its action.
constexpr RequestText REQUESTS[] = {
    {R"(User::"alice")", R"(Action::"view")", R"(Photo::"p.jpg")",
     R"({"authenticated": true, "confidence_score": "0.6", "source_ip": "10.0.0.1"})"},
    {R"(User::"bob")", R"(Action::"edit")", R"(Album::"trip")",
     R"({"authenticated": false, "confidence_score": "1.25", "source_ip": "192.168.0.0/16"})"},
};

// The requests are typed by the fixture schema, so they read once.
const std::vector<cedar::Request>& fixed_requests() {
    // An immediately invoked lambda initializes the static once; any part that does not parse
    // stops the process.
    static const std::vector<cedar::Request> requests = [] {
        std::vector<cedar::Request> out;
        for (const RequestText& text : REQUESTS) {
            const auto action = must(cedar::EntityUid::parse(text.action), "fixture request");
            auto context = must(cedar::context_from_json(cedar_schema(), action, nlohmann::json::parse(text.context)),
                                "fixture request");
            out.push_back(must(cedar::Request::make(must(cedar::EntityUid::parse(text.principal), "fixture request"),
                                                    action,
                                                    must(cedar::EntityUid::parse(text.resource), "fixture request"),
                                                    std::move(context)),
                               "fixture request"));
        }
        return out;
    }();
    return requests;
}

}  // namespace

// Validates the set against the schema and decides each fixed request, discarding every result, so
// only a crash or a `fail` counts.
void decide_cedar(const cedar::PolicySet& policies, const cedar::Schema& schema, const cedar::Entities& entities) {
    (void)cedar::Validator(schema).validate(policies);
    for (const cedar::Request& request : fixed_requests()) (void)cedar::is_authorized(request, policies, entities);
}

}  // namespace fuzz
