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
// A declared set (`view`'s `levels` and `tags`, a set of sets) holds the
// distinct values of its elements, each element read as its type on its
// own, in the one order those values fix: written backwards and with a
// repeat, the input reads as the same value, and a `view` so written right
// after the first is found in the history by it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Each typed action is allowed for one value of its input, and a request of
// an entity or extension type is forbidden when the request just before it
// was the same one: the history must hold the value the policies read. So is
// a `view` whose `tags` or `levels` are the set of the `view` just before it,
// however either wrote the set. An address, an instant and a duration are
// allowed for a second value too, written as a string literal in a temporal
// term, which must match every spelling of that value and no other.
constexpr std::string_view TYPED_POLICIES = R"(
permit(principal, action == Action::"view", resource);
forbid(principal, action == Action::"view", resource) when {
    context.input has tags &&
    temporal { previous within 1h Action::"view"::request { input.tags: context.input.tags } }
};
forbid(principal, action == Action::"view", resource) when {
    context.input has levels &&
    temporal { previous within 1h Action::"view"::request { input.levels: context.input.levels } }
};
permit(principal, action == Action::"as_user", resource) when { context.input == User::"m" };
permit(principal, action == Action::"as_optional_user", resource) when { context has input && context.input == User::"m" };
permit(principal, action == Action::"as_ip", resource) when { context.input == ip("10.1.2.3") };
permit(principal, action == Action::"as_optional_ip", resource) when { context has input && context.input == ip("10.1.2.3") };
permit(principal, action == Action::"as_decimal", resource) when { context.input == decimal("2.5") };
permit(principal, action == Action::"as_datetime", resource) when { context.input == datetime("2020-01-01") };
permit(principal, action == Action::"as_duration", resource) when { context.input == duration("1h") };
permit(principal, action == Action::"as_ip", resource) when { temporal { context.input == "10.4.0.1/32" } };
permit(principal, action == Action::"as_optional_ip", resource) when {
    temporal { Action::"as_optional_ip"::request { input: "10.4.0.1" } }
};
permit(principal, action == Action::"as_datetime", resource) when {
    temporal { Action::"as_datetime"::request { input: "2021-06-01T02:00:00+0200" } }
};
permit(principal, action == Action::"as_duration", resource) when {
    temporal { exists (d: duration). (Action::"as_duration"::request { input: d } && d == "90m") }
};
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
        return input->if_extension() != nullptr ? input->if_extension()->text() : std::string("?");
    };
    switch (action.kind) {
        case InputKind::User: return *input == kestrum::Value::of_entity("User", "m");
        case InputKind::Ip: {
            const auto ip = cedar::parse_ipaddr(extension_text());
            return ip == cedar::parse_ipaddr("10.1.2.3") || ip == cedar::parse_ipaddr("10.4.0.1");
        }
        case InputKind::Decimal:
            return input->if_decimal() != nullptr &&
                   cedar::parse_decimal(input->if_decimal()->text) == cedar::parse_decimal("2.5");
        case InputKind::Datetime: {
            const auto datetime = cedar::parse_datetime(extension_text());
            return datetime == cedar::parse_datetime("2020-01-01") || datetime == cedar::parse_datetime("2021-06-01");
        }
        case InputKind::Duration: {
            const auto duration = cedar::parse_duration(extension_text());
            return duration == cedar::parse_duration("1h") || duration == cedar::parse_duration("1h30m");
        }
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

void check_decimal_at(const kestrum::Value* near, const kestrum::Value* exact, std::string_view input_json) {
    if (near == nullptr) return;
    if (exact == nullptr) fail("a decimal number read as nothing", std::string(input_json));
    check_decimal_place(*near, *exact, input_json);
}

// The places `view` declares a decimal outside a set: `level`, `meta.level`
// (each of `levels` is checked with its set).
void check_decimals(const kestrum::Value* plain, const kestrum::Value* read, std::string_view input_json) {
    check_decimal_at(field(plain, "level"), field(read, "level"), input_json);
    check_decimal_at(field(field(plain, "meta"), "level"), field(field(read, "meta"), "level"), input_json);
}

// ---- The input written again with its sets in another order ----
//
// The input has been read already, so only the bounds of its parts are
// looked for here: a string to its closing quote, an array or object to its
// matching bracket, anything else to the next delimiter.

constexpr std::string_view WHITE_SPACE = " \t\n\r";
constexpr std::size_t NONE = std::string_view::npos;

std::size_t skip_white_space(std::string_view text, std::size_t at) {
    return std::min(text.find_first_not_of(WHITE_SPACE, at), text.size());
}

// The end of the value that starts at `at`; NONE when none starts there.
std::size_t value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (std::size_t k = at; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '"') {
            for (++k; k < text.size() && text[k] != '"'; ++k) {
                if (text[k] == '\\') ++k;
            }
            if (k >= text.size()) return NONE;
            if (depth == 0) return k + 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return k == at ? NONE : k;
            if (--depth == 0) return k + 1;
        } else if (depth == 0 && (c == ',' || c == ':' || WHITE_SPACE.find(c) != NONE)) {
            return k == at ? NONE : k;
        }
    }
    return depth == 0 && at < text.size() ? text.size() : NONE;
}

// One element of an array, or one member of an object (its key as written
// between the quotes, and its value).
struct Part {
    std::string_view key;
    std::string_view value;
};

// The parts of `text`, an array or object from its opening bracket to its
// closing one; nullopt when it is none.
std::optional<std::vector<Part>> parts_of(std::string_view text) {
    if (text.size() < 2 || !((text.front() == '[' && text.back() == ']') || (text.front() == '{' && text.back() == '}'))) {
        return std::nullopt;
    }
    const bool object = text.front() == '{';
    std::vector<Part> parts;
    std::size_t at = skip_white_space(text, 1);
    if (at == text.size() - 1) return parts;
    while (true) {
        Part part;
        if (object) {
            const std::size_t key_end = value_end(text, at);
            if (key_end == NONE || text[at] != '"') return std::nullopt;
            part.key = text.substr(at + 1, key_end - at - 2);
            at = skip_white_space(text, key_end);
            if (at >= text.size() || text[at] != ':') return std::nullopt;
            at = skip_white_space(text, at + 1);
        }
        const std::size_t end = value_end(text, at);
        if (end == NONE || end >= text.size()) return std::nullopt;
        part.value = text.substr(at, end - at);
        parts.push_back(part);
        at = skip_white_space(text, end);
        if (at == text.size() - 1) return parts;
        if (at >= text.size() || text[at] != ',') return std::nullopt;
        at = skip_white_space(text, at + 1);
    }
}

// The set written backwards with its (new) first element repeated at the
// end; in a set of sets each element set is written so too.
std::string reordered(std::string_view set, bool of_sets) {
    const auto elements = parts_of(set);
    if (!elements || set.front() != '[') return std::string(set);
    std::vector<std::string> written;
    for (auto it = elements->rbegin(); it != elements->rend(); ++it) {
        written.push_back(of_sets ? reordered(it->value, false) : std::string(it->value));
    }
    if (!written.empty()) written.push_back(written.front());
    return fmt::format("[{}]", fmt::join(written, ", "));
}

// The sets `view` declares at the top of its input: `levels` holds decimals,
// `tags` sets of strings.
struct DeclaredSet {
    std::string_view name;
    bool of_sets;
};
constexpr DeclaredSet VIEW_SETS[] = {{"levels", false}, {"tags", true}};

kestrum::TraceEvent view_request(std::string_view input_json, const kestrum::RequestTypes& types,
                                 const kestrum::FieldSelection* kept_args = nullptr) {
    auto event = kestrum::build_request("Action::view", R"(User::"alice")", R"(Doc::"d1")", input_json, kept_args,
                                        &types);
    if (!event) fail("typed reading refused what plain reading took", std::string(input_json));
    return *std::move(event);
}

// One element of the set `name`, written alone in a set, as it reads.
kestrum::Value element_alone(std::string_view name, std::string_view element, const kestrum::RequestTypes& types) {
    const std::string alone = fmt::format(R"({{"{}": [{}]}})", name, element);
    const kestrum::TraceEvent event = view_request(alone, types);
    const kestrum::Value* set = field(request_input(event, alone), name);
    if (set == nullptr || set->if_array() == nullptr || set->if_array()->size() != 1) {
        fail("a set of one element did not read as one", alone);
    }
    return set->if_array()->front();
}

// The input with every set of VIEW_SETS written otherwise (`reordered`), and
// whether it may read as another text of the same value: when two elements
// of a set are one value written apart, the first written stays.
struct Rewritten {
    std::string text;
    bool order_picks_element = false;
};

// Checks each set of VIEW_SETS against its elements read one by one and the
// plain reading; gives the input rewritten, or nullopt when the input holds
// no such set or does not show where it is (a key written with escapes).
std::optional<Rewritten> check_sets(std::string_view input_json, const kestrum::Value* plain,
                                    const kestrum::Value* read, const kestrum::RequestTypes& types) {
    const std::size_t start = skip_white_space(input_json, 0);
    const std::size_t end = input_json.find_last_not_of(WHITE_SPACE) + 1;
    const auto members = parts_of(input_json.substr(start, end - start));
    if (!members) fail("an input read as a record is no object", std::string(input_json));
    if (std::any_of(members->begin(), members->end(), [](const Part& p) { return p.key.find('\\') != NONE; })) {
        return std::nullopt;
    }
    struct Replacement {
        std::size_t at, size;
        std::string text;
    };
    std::vector<Replacement> replacements;
    Rewritten rewritten;
    for (const DeclaredSet& set : VIEW_SETS) {
        const kestrum::Value* near = field(plain, set.name);
        if (near == nullptr || near->if_array() == nullptr) continue;
        const kestrum::Value::Array& near_elements = *near->if_array();
        // A repeated key holds the value of its last occurrence.
        const auto member = std::find_if(members->rbegin(), members->rend(),
                                         [&](const Part& p) { return p.key == set.name; });
        const auto elements = member == members->rend() ? std::nullopt : parts_of(member->value);
        if (!elements || elements->size() != near_elements.size()) {
            fail("the input's text does not show the set it read as", std::string(input_json));
        }
        const std::string where = std::string(set.name) + ": " + std::string(input_json);
        // Each element read alone is a request of its own.
        if (elements->size() <= MAX_MATCHED_SET_ELEMENTS) {
            std::vector<kestrum::Value> alone;
            for (std::size_t k = 0; k < elements->size(); ++k) {
                alone.push_back(element_alone(set.name, (*elements)[k].value, types));
                const kestrum::Value& near_element = near_elements[k];
                if (!set.of_sets) {
                    check_decimal_at(&near_element, &alone.back(), input_json);
                } else if (const kestrum::Value::Array* inner = near_element.if_array()) {
                    // Strings read as themselves: the plain reading is the typed one.
                    check_set_reading(*inner, alone.back(), where);
                    rewritten.order_picks_element |= written_apart(*inner);
                } else if (!(alone.back() == near_element)) {
                    fail("an element not of its declared type was changed", where);
                }
            }
            const kestrum::Value* held = field(read, set.name);
            if (held == nullptr) fail("a declared set read as nothing", where);
            check_set_reading(alone, *held, where);
            rewritten.order_picks_element |= written_apart(alone);
        } else {
            rewritten.order_picks_element = true;
        }
        replacements.push_back({static_cast<std::size_t>(member->value.data() - input_json.data()),
                                member->value.size(), reordered(member->value, set.of_sets)});
    }
    if (replacements.empty()) return std::nullopt;
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) { return a.at < b.at; });
    std::size_t copied = 0;
    for (const Replacement& replacement : replacements) {
        rewritten.text += input_json.substr(copied, replacement.at - copied);
        rewritten.text += replacement.text;
        copied = replacement.at + replacement.size;
    }
    rewritten.text += input_json.substr(copied);
    return rewritten;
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

    const kestrum::TraceEvent read = view_request(input, typed.request_types());
    const kestrum::TraceEvent read_kept = view_request(input, kept.request_types(), kept_args);
    const auto view = typed.authorize(read);
    if (view != kept.authorize(read_kept)) {
        fail("responses disagree", "a history kept to its monitors' reads: " + std::string(input));
    }
    const kestrum::Value* read_input = request_input(read, input);
    check_decimals(plain, read_input, input);
    if (const auto rewritten = check_sets(input, plain, read_input, typed.request_types())) {
        const std::string detail = std::string(input) + "\nwritten again: " + rewritten->text;
        const kestrum::TraceEvent again = view_request(rewritten->text, typed.request_types());
        const kestrum::Value* again_input = request_input(again, rewritten->text);
        if (read_input == nullptr || again_input == nullptr) fail("an input with a set read as none", detail);
        const bool same = rewritten->order_picks_element ? kestrum::values_equal(*again_input, *read_input)
                                                         : *again_input == *read_input;
        if (!same) fail("a set written in another order or with a repeat read as another value", detail);
        const auto view_again = typed.authorize(again);
        if (view_again != kept.authorize(view_request(rewritten->text, kept.request_types(), kept_args))) {
            fail("responses disagree", "a history kept to its monitors' reads: " + detail);
        }
        if (view && view->decision == kestrum::Decision::Allow &&
            (!view_again || view_again->decision != kestrum::Decision::Deny || !view_again->errors.empty() ||
             view_again->reasons.empty())) {
            fail("a set written in another order was not found in the history by its value", detail);
        }
    }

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
