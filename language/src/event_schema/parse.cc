/*
 * Turns event-schema text into an EventSchemaDef. The text first goes through EventSchemaGrammar,
 * and the match tree is then walked top-down. parse_event_schema visits the schema_entry children
 * in source order: read_max_window handles the window cap and read_event handles each event.
 * read_event hands each field to build_field_decl, which splits into build_spread or build_named,
 * and build_type recurses back into build_field_decl for record types. Grammar-guaranteed shapes
 * that are absent go to base::internal_error, while user-visible mistakes return as message
 * strings, and the first one aborts the whole read.
 */
#include "event_schema/parse.h"

#include <charconv>

#include <fmt/format.h>

#include "base/internal_error.h"
#include "event_schema/grammar.h"

namespace kestrum {
namespace {

using R = EventSchemaRule;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

constexpr std::string_view OUT_OF_RANGE = "max_window amount `{}` is out of range";
constexpr std::string_view ZERO_WINDOW =
    "max_window must be greater than zero; a zero window would forbid every temporal `within` "
    "clause. Omit `max_window` to use the default cap, or set a positive interval like "
    "`max_window = 24h`";
// The cap is compared in seconds, so its length in seconds must fit too.
constexpr std::string_view TOO_LONG =
    "max_window `{}` is out of range: its length in seconds does not fit a signed 64-bit "
    "integer; set a shorter interval like `max_window = 24h`";
// `{2}` appears twice so the expected binder is both named and suggested. `{0}` is the caller's
// place label, "spread" or "field type".
constexpr std::string_view WRONG_BINDER =
    "in {0}: selector argument `{1}` does not name the declared action binder `{2}` (write `{2}`)";
constexpr std::string_view PIN_WITHOUT_TARGET =
    "pinned field `{0}` is missing its pin value; write `pin {0}: <type> = context.<...>`";
constexpr std::string_view PINNED_RECORD =
    "field `{}` is a record group and cannot be pinned; pin a leaf field inside it instead";
constexpr std::string_view TARGET_WITHOUT_PIN =
    "field `{0}` has a `= context.<...>` value but is not marked `pin`; write `pin {0}: <type> = …`";

// The cast is valid only because grammar row numbers equal the EventSchemaRule values.
R rule_of(const peg::RuleMatch& match) { return static_cast<R>(match.rule); }

std::string_view rule_name(const peg::RuleMatch& match) {
    return EventSchemaGrammar::rule_name(rule_of(match));
}

// Match offsets are byte positions into `text`, which must be the same string the grammar was
// given, after any BOM was removed.
std::string_view text_of(const peg::RuleMatch& match, std::string_view text) {
    return text.substr(match.start, match.end - match.start);
}

// The identifier a `binder`, `event_kind` or `binder_ref` wraps; its own
// match is atomic, so no skipped blanks ride along.
std::string_view ident_text(const peg::RuleMatch& match, std::string_view text) {
    for (const auto& child : match.children) {
        if (rule_of(child) == R::ident) return text_of(child, text);
    }
    // If no `ident` child was recorded, the wrapper's whole span is used instead.
    return text_of(match, text);
}

using Failure = std::unexpected<std::string>;

// Finds the single `interval` child, then fills amount and unit from its `integer` and `time_unit`
// children.
std::expected<Interval, std::string> read_max_window(const peg::RuleMatch& decl,
                                                     std::string_view text) {
    const peg::RuleMatch* interval = nullptr;
    for (const auto& child : decl.children) {
        if (rule_of(child) == R::interval) {
            interval = &child;
            break;
        }
    }
    if (!interval) base::internal_error("max_window_decl has an interval");
    Interval result;
    for (const auto& child : interval->children) {
        if (rule_of(child) == R::integer) {
            const std::string_view digits = text_of(child, text);
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), result.amount);
            // Only overflow is a user error here. For example, a digit run too large for the
            // amount type gives OUT_OF_RANGE with the digits echoed back. Any other parse failure
            // would contradict the `integer` rule.
            if (error == std::errc::result_out_of_range) {
                return Failure(fmt::format(OUT_OF_RANGE, digits));
            }
            if (error != std::errc() || end != digits.data() + digits.size()) {
                base::internal_error("integer rule yields decimal digits");
            }
        } else if (rule_of(child) == R::time_unit) {
            const std::string_view unit = text_of(child, text);
            if (unit == "s") result.unit = TimeUnit::s;
            else if (unit == "m") result.unit = TimeUnit::m;
            else if (unit == "h") result.unit = TimeUnit::h;
            else if (unit == "d") result.unit = TimeUnit::d;
            else base::internal_error("time_unit rule yields a valid unit token");
        }
    }
    // The zero check runs before the seconds check, so "0d" reports ZERO_WINDOW. A nonzero amount
    // whose seconds overflow, as decided by interval_seconds, gets TOO_LONG, with the interval
    // re-rendered by format_interval.
    if (result.amount == 0) return Failure(std::string(ZERO_WINDOW));
    if (!interval_seconds(result)) {
        return Failure(fmt::format(TOO_LONG, format_interval(result)));
    }
    return result;
}

// Returns nullopt on a match. For example, with binder `a`, writing `inputs(b)` in a spread yields
// "in spread: selector argument `b` does not name the declared action binder `a` (write `a`)".
std::optional<std::string> check_binder(const peg::RuleMatch& binder_ref, std::string_view binder,
                                        std::string_view where, std::string_view text) {
    const std::string_view written = ident_text(binder_ref, text);
    if (written == binder) return std::nullopt;
    return fmt::format(WRONG_BINDER, where, written, binder);
}

// The spread's span is taken from the enclosing `field` match, not from the `spread` match itself.
std::expected<FieldDecl, std::string> build_spread(const peg::RuleMatch& field,
                                                   const peg::RuleMatch& spread,
                                                   std::string_view binder, std::string_view text) {
    std::optional<Selector> selector;
    for (const auto& child : spread.children) {
        if (rule_of(child) == R::selector) {
            selector = build_selector(child);
        } else if (rule_of(child) == R::binder_ref) {
            // The first mismatched binder returns at once, before the selector is checked for
            // presence.
            if (auto error = check_binder(child, binder, "spread", text)) return Failure(*error);
        }
    }
    if (!selector) base::internal_error("spread has a selector");
    return FieldDecl{FieldDecl::Spread{*selector, field.start, field.end}};
}

std::expected<FieldType, std::string> build_type(const peg::RuleMatch& type_expr,
                                                 std::string_view binder, std::string_view text) {
    // `type_expr` is a three-way ordered choice, so exactly one alternative is its child.
    if (type_expr.children.size() != 1) base::internal_error("type_expr has one child");
    const peg::RuleMatch& type = type_expr.children.front();
    switch (rule_of(type)) {
        case R::selector_call: {
            std::optional<Selector> selector;
            for (const auto& child : type.children) {
                if (rule_of(child) == R::selector) {
                    selector = build_selector(child);
                } else if (rule_of(child) == R::binder_ref) {
                    if (auto error = check_binder(child, binder, "field type", text)) {
                        return Failure(*error);
                    }
                }
            }
            if (!selector) base::internal_error("selector_call has a selector");
            return FieldType{*selector};
        }
        case R::record_type: {
            // `{}` is an empty record: the field list may be absent.
            FieldType::Record record;
            // Record fields pass through build_field_decl with the same event binder, so selectors
            // in nested records are checked against the event's binder. The first failing field
            // aborts the record.
            for (const auto& list : type.children) {
                if (rule_of(list) != R::field_list) continue;
                for (const auto& field : list.children) {
                    if (rule_of(field) != R::field) continue;
                    auto built = build_field_decl(field, binder, text);
                    if (!built) return Failure(std::move(built.error()));
                    record.fields.push_back(std::move(*built));
                }
            }
            return FieldType{std::move(record)};
        }
        case R::concrete_type: {
            // Keeps every `::`-separated identifier in order, so `a::b::C` gives segments [a, b,
            // C].
            FieldType::Concrete concrete;
            for (const auto& child : type.children) {
                if (rule_of(child) == R::ident) concrete.segments.emplace_back(text_of(child, text));
            }
            return FieldType{std::move(concrete)};
        }
        default:
            base::internal_error(fmt::format(
                "internal error: entered unreachable code: unexpected type_expr child: {}",
                rule_name(type)));
    }
}

Pin build_pin(const peg::RuleMatch& pin_rhs, std::string_view text) {
    // Only the single `pin_scope` or `pin_context` child matters. The pin's span is that of
    // `pin_rhs`, so it includes the `=`.
    for (const auto& target : pin_rhs.children) {
        const R rule = rule_of(target);
        if (rule != R::pin_scope && rule != R::pin_context) continue;
        Pin pin;
        pin.start = pin_rhs.start;
        pin.end = pin_rhs.end;
        pin.target = rule == R::pin_scope ? PinTarget::Scope : PinTarget::Context;
        for (const auto& child : target.children) {
            // A scope path starts with its root word, so `= principal.x` gives [principal, x]. The
            // literal `context` is not a rule, so `= context.a.b` gives [a, b].
            if (rule_of(child) == R::ident || rule_of(child) == R::pin_scope_root) {
                pin.path.emplace_back(text_of(child, text));
            }
        }
        return pin;
    }
    base::internal_error("pin_rhs has a pin_scope or pin_context");
}

std::expected<FieldDecl, std::string> build_named(const peg::RuleMatch& field,
                                                  const peg::RuleMatch& named,
                                                  std::string_view binder, std::string_view text) {
    std::string name;
    bool pinned = false;
    std::optional<FieldType> type;
    std::optional<Pin> pin;
    // Any type error from build_type is returned during this loop, which is before any of the pin
    // consistency checks below run.
    for (const auto& child : named.children) {
        switch (rule_of(child)) {
            case R::ident: name = text_of(child, text); break;
            case R::pin_marker: pinned = true; break;
            case R::type_expr: {
                auto built = build_type(child, binder, text);
                if (!built) return Failure(std::move(built.error()));
                type = std::move(*built);
                break;
            }
            case R::pin_rhs: pin = build_pin(child, text); break;
            default: break;
        }
    }
    if (!type) base::internal_error("named_field has a type");
    // Checks run in a fixed order. `pin a: {}` with no value reports PIN_WITHOUT_TARGET rather
    // than PINNED_RECORD, and an unmarked field with a value reports TARGET_WITHOUT_PIN.
    if (pinned && !pin) return Failure(fmt::format(PIN_WITHOUT_TARGET, name));
    if (pinned && std::holds_alternative<FieldType::Record>(type->value)) {
        return Failure(fmt::format(PINNED_RECORD, name));
    }
    if (!pinned && pin) return Failure(fmt::format(TARGET_WITHOUT_PIN, name));
    return FieldDecl{NamedField{std::move(name), std::move(pin), std::move(*type), field.start,
                                field.end}};
}

std::expected<EventDecl, std::string> read_event(const peg::RuleMatch& decl,
                                                 std::string_view text) {
    EventDecl event;
    event.start = decl.start;
    event.end = decl.end;
    // The field list is only remembered during the scan. Fields are built after the loop, once
    // event.binder is set, because each field's selectors are checked against it.
    const peg::RuleMatch* fields = nullptr;
    for (const auto& child : decl.children) {
        switch (rule_of(child)) {
            case R::decision_marker: event.decision = true; break;
            case R::binder: event.binder = ident_text(child, text); break;
            case R::event_kind: event.kind = ident_text(child, text); break;
            case R::field_list: fields = &child; break;
            default: break;
        }
    }
    // An event written as `{}` has no `field_list` child, so it ends up with no fields.
    if (fields) {
        for (const auto& field : fields->children) {
            if (rule_of(field) != R::field) continue;
            auto built = build_field_decl(field, event.binder, text);
            if (!built) return Failure(std::move(built.error()));
            event.fields.push_back(std::move(*built));
        }
    }
    return event;
}

}  // namespace

// `selector` is an ordered choice of four atomic keyword rules, so its first child alone decides
// the result.
Selector build_selector(const peg::RuleMatch& selector) {
    if (selector.children.empty()) base::internal_error("selector child");
    const peg::RuleMatch& child = selector.children.front();
    switch (rule_of(child)) {
        case R::sel_inputs: return Selector::Inputs;
        case R::sel_outputs: return Selector::Outputs;
        case R::sel_principal_type: return Selector::PrincipalType;
        case R::sel_resource_type: return Selector::ResourceType;
        default:
            base::internal_error(fmt::format(
                "internal error: entered unreachable code: unexpected selector child: {}",
                rule_name(child)));
    }
}

std::expected<FieldDecl, std::string> build_field_decl(const peg::RuleMatch& field,
                                                       std::string_view binder,
                                                       std::string_view text) {
    // `field` is the choice `spread / named_field`. The outer `field` match is passed on so both
    // builders record the whole field's span.
    if (field.children.empty()) base::internal_error("field has one child");
    const peg::RuleMatch& child = field.children.front();
    switch (rule_of(child)) {
        case R::spread: return build_spread(field, child, binder, text);
        case R::named_field: return build_named(field, child, binder, text);
        default:
            base::internal_error(fmt::format(
                "internal error: entered unreachable code: unexpected field child: {}",
                rule_name(child)));
    }
}

std::expected<EventSchemaDef, std::string> parse_event_schema(std::string_view text) {
    // BOM removal happens before parsing, so every span counts from after the mark.
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    auto matches = EventSchemaGrammar::parse(R::schema_entry, text);
    // Grammar failures become a single message made of a fixed prefix and the grammar error's
    // display text.
    if (!matches) return Failure("event schema parse error: " + matches.error().display_text);
    if (matches->empty() || rule_of(matches->front()) != R::schema_entry) {
        base::internal_error("schema_entry yields one pair");
    }
    EventSchemaDef schema;
    // The children come in source order. The grammar allows at most one `max_window_decl`, before
    // any event, and events are appended in the order written.
    for (const auto& child : matches->front().children) {
        if (rule_of(child) == R::max_window_decl) {
            auto window = read_max_window(child, text);
            if (!window) return Failure(std::move(window.error()));
            schema.max_window = *window;
        } else if (rule_of(child) == R::event_decl) {
            auto event = read_event(child, text);
            if (!event) return Failure(std::move(event.error()));
            schema.events.push_back(std::move(*event));
        }
    }
    return schema;
}

}  // namespace kestrum
