// The request event of a decision asked for by the host: four texts (action,
// principal, resource, JSON inputs) become one TraceEvent, and the outcome
// goes back as one of three decision texts. No clock, file or state is read:
// the same texts always give the same event.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cedar/schema.h"

#include "interpreter/history.h"
#include "interpreter/json_reader.h"
#include "interpreter/value.h"
#include "request_context.h"

namespace kestrum {

inline constexpr std::string_view INPUT_NOT_OBJECT = "input_json must be a JSON object";

// Where in a declared type an input is to be read as a typed value: an
// entity or extension type here, a set (whose elements are put in one order,
// repeats dropped), or the parts of a record that hold one of these. Other
// types leave a value as plain JSON reads it and get no reading at all, so a
// large input of plain types is not walked. The JSON reader reads a number
// where a decimal is declared by the same reading.
struct InputReading final : DecimalPlaces {
    const cedar::ResolvedType* type = nullptr;                 // converted here: an entity or extension type
    bool set = false;                                          // a set here
    std::unique_ptr<const InputReading> element;               // a set's elements, when they have a reading
    std::vector<std::pair<std::string, InputReading>> fields;  // a record's attributes, in name order

    // Defined out of line: `fields` holds InputReading itself, which is still
    // incomplete here, and Clang instantiates the members in the class.
    InputReading();
    InputReading(InputReading&&) noexcept;
    InputReading& operator=(InputReading&&) noexcept;
    ~InputReading();

    // The reading of the attribute `name`; nullptr when it has none.
    const InputReading* field(std::string_view name) const;

    const DecimalPlaces* member(std::string_view key) const override { return field(key); }
    const DecimalPlaces* elements() const override { return element.get(); }
    bool is_decimal() const override;
};

// What the policy schema declares of the requests a host may send: for each
// declared action, its context record as requests meet it (`as_requested`)
// less the attributes the engine fills in itself (a boolean per monitor, the
// `providers` record); and how that
// record's entries are read. Inputs are read by these types, and requests
// checked against them.
class RequestTypes {
public:
    struct Declared {
        std::shared_ptr<const cedar::RecordType> context;
        std::shared_ptr<const InputReading> reading;  // null: nothing to read as a typed value
        // Whether the context requires `input`: a request without one then
        // has the empty record.
        bool input_required = false;
    };

    RequestTypes() = default;  // declares no action
    RequestTypes(const cedar::Schema& schema, const std::set<std::string, std::less<>>& engine_attributes);

    // The action {path, id} (an empty path names the type `Action`); nullptr
    // when the schema does not declare it.
    const Declared* action(std::span<const std::string> action_path, std::string_view action_id) const;
    // The same by the action's uid, whichever way its text was spelled.
    const Declared* action(const cedar::EntityUid& uid) const;
    // How the attributes of an entity of the type `type` (qualified, as its
    // uid writes it) are read; nullptr when the schema does not declare the
    // type or none of its attributes holds a typed value.
    const InputReading* entity_attributes(std::string_view type) const;

private:
    // By action type text, then by id.
    std::map<std::string, std::map<std::string, Declared, std::less<>>, std::less<>> actions_;
    // By qualified entity type; only types with a reading.
    std::map<std::string, std::shared_ptr<const InputReading>, std::less<>> entity_attributes_;

    const Declared* find(std::string_view type, std::string_view id) const;
};

// The value of the extension type `type` (`decimal`, `ipaddr`, `datetime`,
// `duration`) that `value` spells: its argument text, `{"__extn": {"fn",
// "arg"}}` or `{"fn", "arg"}`. Nullopt when it spells none, or when `type`
// names no extension type. Every reader of a declared extension value makes
// it here, so that one value has one form whoever wrote it.
std::optional<Value> read_extension(const Value& value, std::string_view type);

// Reads `value` in place as `reading` says, in Cedar's JSON forms: an
// extension value from its argument text, `{"__extn": {"fn", "arg"}}` or
// `{"fn", "arg"}`; an entity from `{"__entity": {"type", "id"}}` or
// `{"type", "id"}`; sets and records part by part. A set then holds its
// elements in the one order `canonical_set` gives, each value once, so equal
// sets are one value however they were written. What does not read as its
// type is left as it was, for the request check to report.
void read_typed(Value& value, const InputReading& reading);
// The fields of a record that `record` (a record's reading) covers, each
// read by `read_typed`: a request's context, an entity's attributes.
void read_typed_fields(Value::Record& fields, const InputReading& record);

// Every entry of the event's request context that the action's reading
// covers, and the argument of the same name (the copy the history keeps),
// read as declared.
void read_request_context(TraceEvent& event, const InputReading& context);

// The kind of the events a host's requests make.
inline constexpr std::string_view REQUEST_KIND = "request";

// The event of kind REQUEST_KIND at time point 0. An action text with a
// quoted id (`Action::"view"`, `Ns::Action::"view"`: it holds `::"`) is read
// whole as Cedar reads a uid, its id unquoted, and one Cedar refuses
// (`Action::"view" `, `Action::"view"x`) fails; any other is split at its
// last "::", and a text without one names an action of the type `Action`. The principal and the resource
// are read as Cedar reads a uid (`set_principal_from_text`); a text Cedar
// refuses leaves the event without one, so its decision is a Deny. On
// failure the text the host raises as a value error ("malformed action
// `{}`: {}", the JSON reader's message, or INPUT_NOT_OBJECT).
//
// `kept_args`: for an authorizer whose history reads only these argument
// fields (HistoryTemporalEngine::kept_fields), the "input" argument carries
// only its selected part and the request skips copying the rest; the context
// carries the whole input all the same. Null: the whole input, as always.
//
// `types`: the input is read as the action's context declares `input`.
// Null, or an action it does not declare: read as plain JSON.
std::expected<TraceEvent, std::string> build_request(std::string_view action,
                                                     std::string_view principal,
                                                     std::string_view resource,
                                                     std::string_view input_json,
                                                     const FieldSelection* kept_args = nullptr,
                                                     const RequestTypes* types = nullptr);

// "NoDecision" without a response, else "Allow" or "Deny". Works with any
// response type whose `decision` field is an enum with an `Allow` member.
template <typename Response>
std::string_view decision_text(const std::optional<Response>& response) {
    if (!response) return "NoDecision";
    using Decision = decltype(response->decision);
    return response->decision == Decision::Allow ? "Allow" : "Deny";
}

}  // namespace kestrum
