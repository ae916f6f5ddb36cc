/*
 * Names selectors, takes nested record types apart without deep recursion, and prints schemas and
 * field declarations as one-line s-expressions. The two printers call each other through a forward
 * declaration: print_type_to prints each field of a record with print_field_to, which prints each
 * named field's type with print_type_to. Both append to one output string that print_field_decl or
 * print_event_schema creates and returns.
 */
#include "event_schema/ast.h"

#include <fmt/format.h>

#include "base/internal_error.h"

namespace kestrum {

// Each enumerator returns inside the switch, so control reaches the call below only for a value
// outside the four.
std::string_view selector_name(Selector selector) {
    switch (selector) {
        case Selector::Inputs: return "inputs";
        case Selector::Outputs: return "outputs";
        case Selector::PrincipalType: return "principalType";
        case Selector::ResourceType: return "resourceType";
    }
    base::internal_error("selector_name: unknown selector");
}

FieldType::Record::~Record() {
    // Each nested record hands its fields to `pending` before it goes, so
    // no destructor below recurses more than a level. Should the list fail
    // to grow, what is left goes the plain way.
    try {
        std::vector<FieldDecl> pending;
        pending.swap(fields);
        while (!pending.empty()) {
            // The field is moved out before its record is emptied, so when `field` dies at the end
            // of the pass its record holds only moved-from shells and has nothing nested to
            // destroy.
            FieldDecl field = std::move(pending.back());
            pending.pop_back();
            auto* named = std::get_if<NamedField>(&field.value);
            auto* record = named != nullptr ? std::get_if<Record>(&named->ty.value) : nullptr;
            // Spreads and fields of selector or concrete type hold nothing nested and are just
            // dropped.
            if (record == nullptr) continue;
            for (FieldDecl& inner : record->fields) pending.push_back(std::move(inner));
            record->fields.clear();
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): dropping, never failing
    }
}

namespace {

void print_field_to(std::string& out, const FieldDecl& field);

void print_type_to(std::string& out, const FieldType& type) {
    // A selector prints as "(inputs)", and concrete segments ["Ns", "T"] print as "Ns::T".
    if (const auto* selector = std::get_if<Selector>(&type.value)) {
        out += fmt::format("({})", selector_name(*selector));
    } else if (const auto* concrete = std::get_if<FieldType::Concrete>(&type.value)) {
        out += fmt::format("{}", fmt::join(concrete->segments, "::"));
    } else {
        // For example, a record of fields a: String and b: Long prints as "(record (field a
        // String) (field b Long))".
        out += "(record";
        for (const auto& field : std::get<FieldType::Record>(type.value).fields) {
            out += ' ';
            print_field_to(out, field);
        }
        out += ')';
    }
}

void print_field_to(std::string& out, const FieldDecl& field) {
    if (const auto* spread = std::get_if<FieldDecl::Spread>(&field.value)) {
        out += fmt::format("(spread {})", selector_name(spread->selector));
        return;
    }
    // Spreads returned above, so this variant holds a NamedField.
    const auto& named = std::get<NamedField>(field.value);
    out += "(field " + named.name + ' ';
    print_type_to(out, named.ty);
    // A pin follows the type, for example "(field src String (pin context ip))" for a Context pin
    // with path ["ip"].
    if (named.pin) {
        out += fmt::format(" (pin {} {})",
                           named.pin->target == PinTarget::Scope ? "scope" : "context",
                           fmt::join(named.pin->path, "."));
    }
    out += ')';
}

}  // namespace

std::string print_field_decl(const FieldDecl& field) {
    std::string out;
    print_field_to(out, field);
    return out;
}

std::string print_event_schema(const EventSchemaDef& schema) {
    std::string out = "(schema";
    if (schema.max_window) out += fmt::format(" (max_window {})", format_interval(*schema.max_window));
    for (const auto& event : schema.events) {
        // A decision event with binder "A", kind "Denied" and no fields prints as "(decision-event
        // <A> Denied)".
        out += fmt::format(" ({} <{}> {}", event.decision ? "decision-event" : "event",
                           event.binder, event.kind);
        for (const auto& field : event.fields) {
            out += ' ';
            print_field_to(out, field);
        }
        out += ')';
    }
    out += ')';
    return out;
}

}  // namespace kestrum
