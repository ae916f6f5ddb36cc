// The JSON inputs of a decision the host asks for, built into a request
// event and decided twice by a fresh authorizer of the fixed program (the
// second decision reads the first one's history); then read by the types of
// a schema that declares every kind of input: inside a record (`view`), and
// as `input` itself, one action per type (TYPED_INPUT_ACTIONS).
//
// Checked: typed reading refuses only what plain reading refuses; the input
// reads as its declared type exactly where it is one of that type's Cedar
// JSON forms, and its two copies (argument and context) are one value; a
// request that does not fit is a Deny with one error, one that fits is
// decided by the value it holds, and a second decision finds the first in
// the history by that value; an authorizer keeping only what its monitors
// read, fed requests built as the Python module builds them, answers the
// same. A number read where a decimal is declared keeps the value the plain
// reading approximates, in its shortest text wherever a decimal holds it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "authorize/authorizer.h"
#include "cedar/value.h"
#include "fixtures.h"
#include "harness.h"
#include "interpreter/request.h"

namespace fuzz {

namespace {

const std::string TYPED_SCHEMA = std::string(R"(
entity User;
entity Doc;
action view appliesTo {
    principal: User, resource: Doc,
    context: { input: { n?: Long, ip?: ipaddr, level?: decimal, owner?: User, tags?: Set<Set<String>>,
                        when?: datetime, span?: duration, levels?: Set<decimal>,
                        meta?: { note?: String, at?: { ip: ipaddr }, level?: decimal } } }
};
)") + std::string(TYPED_INPUT_DECLARATIONS);

// Each typed action is allowed for one value of its input (TARGETS), and a
// request of an entity or extension type is forbidden when the request just
// before it was the same one: the history must hold the value the policies
// read.
constexpr std::string_view TYPED_POLICIES = R"(
permit(principal, action == Action::"view", resource);
permit(principal, action == Action::"as_user", resource) when { context.input == User::"m" };
permit(principal, action == Action::"as_optional_user", resource) when { context has input && context.input == User::"m" };
permit(principal, action == Action::"as_ip", resource) when { context.input == ip("10.1.2.3") };
permit(principal, action == Action::"as_optional_ip", resource) when { context has input && context.input == ip("10.1.2.3") };
permit(principal, action == Action::"as_decimal", resource) when { context.input == decimal("2.5") };
permit(principal, action == Action::"as_datetime", resource) when { context.input == datetime("2020-01-01") };
permit(principal, action == Action::"as_duration", resource) when { context.input == duration("1h") };
permit(principal, action in [Action::"as_users", Action::"as_set", Action::"as_long", Action::"as_string",
                             Action::"as_bool", Action::"as_optional_long"], resource);
forbid(principal, action == Action::"as_user", resource) when {
    temporal { previous within 1h Action::"as_user"::request { input: context.input } }
};
forbid(principal, action == Action::"as_ip", resource) when {
    temporal { previous within 1h Action::"as_ip"::request { input: context.input } }
};
forbid(principal, action == Action::"as_decimal", resource) when {
    temporal { previous within 1h Action::"as_decimal"::request { input: context.input } }
};
forbid(principal, action == Action::"as_datetime", resource) when {
    temporal { previous within 1h Action::"as_datetime"::request { input: context.input } }
};
forbid(principal, action == Action::"as_duration", resource) when {
    temporal { previous within 1h Action::"as_duration"::request { input: context.input } }
};
)";

// Whether a fitting input is the one TYPED_POLICIES allow (null: none).
bool allowed(const TypedInputAction& action, const kestrum::Value* input) {
    if (action.kind == InputKind::NotAnObject) return true;
    if (input == nullptr) return false;
    const auto extension_text = [input]() -> std::string {
        return input->if_extension() != nullptr ? input->if_extension()->text : std::string("?");
    };
    switch (action.kind) {
        case InputKind::User: return *input == kestrum::Value::of_entity("User", "m");
        case InputKind::Ip: return cedar::parse_ipaddr(extension_text()) == cedar::parse_ipaddr("10.1.2.3");
        case InputKind::Decimal:
            return input->if_decimal() != nullptr &&
                   cedar::parse_decimal(input->if_decimal()->text) == cedar::parse_decimal("2.5");
        case InputKind::Datetime: return cedar::parse_datetime(extension_text()) == cedar::parse_datetime("2020-01-01");
        case InputKind::Duration: return cedar::parse_duration(extension_text()) == cedar::parse_duration("1h");
        case InputKind::NotAnObject: break;
    }
    return true;
}

// Whether TYPED_POLICIES forbid the second of two same requests in a row.
bool forbids_repeat(const TypedInputAction& action) {
    return !action.optional && action.kind != InputKind::NotAnObject;
}

// Both decisions of one typed request, held to its fit and its value.
void check_decisions(const TypedInputAction& action, const kestrum::Value* input, bool fits,
                     const std::optional<kestrum::Response>& first, const std::optional<kestrum::Response>& second,
                     std::string_view input_json) {
    const std::string where = std::string(action.id) + ": " + std::string(input_json);
    if (!first || !second) fail("a typed request was not decided", where);
    if (!fits) {
        if (*second != *first) fail("a request that does not fit was decided otherwise the second time", where);
        return;
    }
    if (!first->errors.empty()) fail("a request that fits was decided with errors", where + "\n" + first->errors[0]);
    const kestrum::Decision expected = allowed(action, input) ? kestrum::Decision::Allow : kestrum::Decision::Deny;
    if (first->decision != expected) fail("a request that fits was decided against its value", where);
    if (!forbids_repeat(action)) {
        if (*second != *first) fail("a repeated request was decided otherwise", where);
        return;
    }
    if (second->decision != kestrum::Decision::Deny || !second->errors.empty() || second->reasons.empty()) {
        fail("a repeated request was not found in the history by its input", where);
    }
}

// The shortest decimal text of a JSON number's exact value ("1.500000" is
// "1.5", "5" is "5.0", "100e-5" is "0.001"); nullopt where a decimal cannot
// hold it (more than four places, more than fifteen integer digits) and
// for a text that is no JSON number.
std::optional<std::string> shortest_decimal_text(std::string_view number) {
    std::string_view rest = number;
    const bool negative = rest.starts_with('-');
    if (negative) rest.remove_prefix(1);
    const auto digits_run = [&rest] {
        const std::size_t n = std::min(rest.find_first_not_of("0123456789"), rest.size());
        const std::string_view run = rest.substr(0, n);
        rest.remove_prefix(n);
        return run;
    };
    const std::string_view whole = digits_run();
    if (whole.empty()) return std::nullopt;
    std::string_view fraction;
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        fraction = digits_run();
        if (fraction.empty()) return std::nullopt;
    }
    std::int64_t exponent = 0;
    if (rest.starts_with('e') || rest.starts_with('E')) {
        rest.remove_prefix(1);
        const bool down = rest.starts_with('-');
        if (down || rest.starts_with('+')) rest.remove_prefix(1);
        const std::string_view written = digits_run();
        if (written.empty()) return std::nullopt;
        // Saturates far beyond any number of digits an input holds.
        for (const char c : written) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000'000);
        if (down) exponent = -exponent;
    }
    if (!rest.empty()) return std::nullopt;
    // The significant digits, with the point `point` digits into them.
    std::string digits = std::string(whole) + std::string(fraction);
    std::int64_t point = static_cast<std::int64_t>(whole.size()) + exponent;
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0.0");
    digits.erase(0, first);
    point -= static_cast<std::int64_t>(first);
    digits.erase(digits.find_last_not_of('0') + 1);
    const auto size = static_cast<std::int64_t>(digits.size());
    const std::int64_t integer_digits = std::max<std::int64_t>(point, 0);
    const std::int64_t places = std::max<std::int64_t>(size - point, 0);
    if (places > 4 || integer_digits > 15) return std::nullopt;
    std::string text = negative ? "-" : "";
    if (integer_digits == 0) text += '0';
    for (std::int64_t k = 0; k < integer_digits; ++k) text += k < size ? digits[static_cast<std::size_t>(k)] : '0';
    text += '.';
    if (places == 0) text += '0';
    for (std::int64_t k = point; k < size; ++k) text += k < 0 ? '0' : digits[static_cast<std::size_t>(k)];
    return text;
}

// A JSON number read where a decimal is declared is the decimal of its
// exact value, in its shortest text, or, where no decimal holds that value,
// of its text as written; either way the value the plain reading
// approximates.
void check_decimal_place(const kestrum::Value& plain, const kestrum::Value& read, std::string_view input_json) {
    double near = 0;
    if (const auto* decimal = plain.if_decimal()) {
        near = std::strtod(decimal->text.c_str(), nullptr);
    } else if (const std::int64_t* whole = plain.if_long()) {
        near = static_cast<double>(*whole);
    } else {
        return;  // no number: read by the type, not by the JSON reader
    }
    const kestrum::Value::Decimal* exact = read.if_decimal();
    if (exact == nullptr) fail("a decimal number read as something else", std::string(input_json));
    if (std::strtod(exact->text.c_str(), nullptr) != near) {
        fail("a decimal read from its text changed its value", exact->text + " vs " + std::string(input_json));
    }
    if (const auto shortest = shortest_decimal_text(exact->text)) {
        if (exact->text != *shortest && !(exact->text == "-0.0" && *shortest == "0.0")) {
            fail("a number a decimal holds was not read as its shortest text", exact->text + " vs " + *shortest);
        }
    }
}

const kestrum::Value* field(const kestrum::Value* record, std::string_view name) {
    if (record == nullptr || record->if_record() == nullptr) return nullptr;
    const auto it = record->if_record()->find(name);
    return it == record->if_record()->end() ? nullptr : &it->second;
}

// Every place `view` declares a decimal: `level`, each of `levels`, `meta.level`.
void check_decimals(const kestrum::Value* plain, const kestrum::Value* read, std::string_view input_json) {
    const auto check = [input_json](const kestrum::Value* near, const kestrum::Value* exact) {
        if (near == nullptr) return;
        if (exact == nullptr) fail("a decimal number read as nothing", std::string(input_json));
        check_decimal_place(*near, *exact, input_json);
    };
    check(field(plain, "level"), field(read, "level"));
    check(field(field(plain, "meta"), "level"), field(field(read, "meta"), "level"));
    const kestrum::Value* near_levels = field(plain, "levels");
    const kestrum::Value* exact_levels = field(read, "levels");
    if (near_levels != nullptr && near_levels->if_array() != nullptr) {
        if (exact_levels == nullptr || exact_levels->if_array() == nullptr ||
            exact_levels->if_array()->size() != near_levels->if_array()->size()) {
            fail("a set of decimals read as something else", std::string(input_json));
        }
        for (std::size_t k = 0; k < near_levels->if_array()->size(); ++k) {
            check(&(*near_levels->if_array())[k], &(*exact_levels->if_array())[k]);
        }
    }
}

}  // namespace

void fuzz_one(std::string_view input) {
    auto event = kestrum::build_request("Action::view", R"(User::"alice")", R"(Doc::"d1")", input);
    if (!event) return;
    kestrum::Authorizer authorizer = kestrum::Authorizer::create(fixed_program());
    (void)authorizer.authorize(*event);
    (void)authorizer.authorize(*event);
    const kestrum::Value* plain = request_input(*event, input);

    static const kestrum::CompiledProgram typed_program =
        must_compile(TYPED_POLICIES, kestrum::default_service_schema(), TYPED_SCHEMA);
    kestrum::Authorizer typed = kestrum::Authorizer::create(typed_program);
    // As the Python module holds it: a history of what the monitors read,
    // requests built to carry no more.
    kestrum::Authorizer kept = kestrum::Authorizer::create(typed_program, kestrum::HistoryTemporalEngine::Monitors::Fixed);
    const kestrum::FieldSelection* kept_args = kept.temporal_engine().fields_kept();
    static const bool declared = (check_typed_input_actions(typed.request_types()), true);
    (void)declared;

    auto read = kestrum::build_request("Action::view", R"(User::"alice")", R"(Doc::"d1")", input, nullptr,
                                       &typed.request_types());
    auto read_kept = kestrum::build_request("Action::view", R"(User::"alice")", R"(Doc::"d1")", input, kept_args,
                                            &kept.request_types());
    if (!read || !read_kept) fail("typed reading refused what plain reading took", std::string(input));
    if (typed.authorize(*read) != kept.authorize(*read_kept)) {
        fail("responses disagree", "a history kept to its monitors' reads: " + std::string(input));
    }
    check_decimals(plain, request_input(*read, input), input);

    for (const TypedInputAction& action : TYPED_INPUT_ACTIONS) {
        const std::string action_text = "Action::" + std::string(action.id);
        auto whole = kestrum::build_request(action_text, R"(User::"alice")", R"(Doc::"d1")", input, nullptr,
                                            &typed.request_types());
        auto carried = kestrum::build_request(action_text, R"(User::"alice")", R"(Doc::"d1")", input, kept_args,
                                              &kept.request_types());
        if (!whole || !carried) fail("typed reading refused what plain reading took", action_text + ": " + std::string(input));
        if (carried->request_context != whole->request_context) {
            fail("a request built for a kept history has another context", action_text + ": " + std::string(input));
        }
        const kestrum::Value* typed_input = request_input(*whole, input);
        check_typed_input(action, plain, typed_input, input);

        const auto first = typed.authorize(*whole);
        const auto second = typed.authorize(*whole);
        check_fit_response(action, *whole, first, input);
        check_decisions(action, typed_input, input_fits(action, typed_input), first, second, input);
        if (kept.authorize(*carried) != first || kept.authorize(*carried) != second) {
            fail("responses disagree", "a history kept to its monitors' reads, " + action_text + ": " + std::string(input));
        }
    }
}

}  // namespace fuzz
