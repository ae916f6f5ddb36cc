// Texts are decoded as UTF-8; Unicode data (script extensions and the
// identifier profile's allowed set) come from ICU. Texts in the messages are
// debug-escaped, so that a warning about hidden characters does not itself
// carry them to the reader's terminal.
#include "validator_strings.h"

#include <bitset>
#include <fmt/format.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>

#include "base/brief.h"
#include "base/escape.h"
#include "base/utf8.h"

namespace cedar {

namespace {

// Counts the embedding, override and pop controls (U+202A to U+202E) and the isolate controls
// (U+2066 to U+2069); other direction marks are not counted.
bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Each byte that does not start a valid UTF-8 sequence becomes one U+FFFD and moves on by one
// byte, so "a\xFF\xFEb" yields four code points and the decoding never stops early.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        auto d = base::decode_utf8(text, i);
        if (!d) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(d->code_point);
        i += d->length;
    }
    return out;
}

bool has_bidi(const std::vector<char32_t>& cps) {
    for (char32_t c : cps)
        if (is_bidi_control(c)) return true;
    return false;
}

// Identifier_Status=Allowed: the recommended and the inclusion sets.
bool is_allowed_in_identifiers(char32_t c) {
    // Built on the first call only, since a function-local static is initialized once even with
    // concurrent callers, and frozen so that later lookups only read it.
    static const USet* allowed = [] {
        UErrorCode status = U_ZERO_ERROR;
        USet* s = uset_openEmpty();
        uset_addAll(s, uspoof_getRecommendedSet(&status));
        uset_addAll(s, uspoof_getInclusionSet(&status));
        uset_freeze(s);
        return s;
    }();
    return uset_contains(allowed, static_cast<UChar32>(c));
}

using ScriptSet = std::bitset<USCRIPT_CODE_LIMIT + 4>;
// The writing systems that combine several scripts.
constexpr std::size_t HANB = USCRIPT_CODE_LIMIT, JPAN = USCRIPT_CODE_LIMIT + 1, KORE = USCRIPT_CODE_LIMIT + 2;

// The augmented script set of one character; nullopt for Common/Inherited.
std::optional<ScriptSet> scripts_of(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode codes[64];
    // The buffer holds up to 64 script codes; n is the number of extensions the character has.
    int n = uscript_getScriptExtensions(static_cast<UChar32>(c), codes, 64, &status);
    // A failed lookup, or a character with no extensions, is ignored like Common.
    if (U_FAILURE(status) || n <= 0) return std::nullopt;
    ScriptSet s;
    for (int i = 0; i < n; ++i) {
        // A character listing Common or Inherited anywhere among its extensions adds no
        // constraint, so digits and punctuation never make a text mixed.
        if (codes[i] == USCRIPT_COMMON || codes[i] == USCRIPT_INHERITED) return std::nullopt;
        // Private-use and unassigned characters belong to no script: a text
        // holding one is never single-script.
        if (codes[i] == USCRIPT_UNKNOWN) return ScriptSet{};
        // Codes outside the bitset's script range are skipped so that the set() below stays in
        // bounds.
        if (codes[i] < 0 || codes[i] >= USCRIPT_CODE_LIMIT) continue;
        s.set(static_cast<std::size_t>(codes[i]));
        // Augmenting lets mixed CJK writing pass: Han gives {Han, Hanb, Jpan, Kore} and Hiragana
        // gives {Hira, Jpan}, which intersect in Jpan.
        switch (codes[i]) {
            case USCRIPT_HAN: s.set(HANB); s.set(JPAN); s.set(KORE); break;
            case USCRIPT_HIRAGANA: case USCRIPT_KATAKANA: s.set(JPAN); break;
            case USCRIPT_HANGUL: s.set(KORE); break;
            case USCRIPT_BOPOMOFO: s.set(HANB); break;
            default: break;
        }
    }
    return s;
}

// Intersects the script sets of all characters that have one; an empty text, or one made only of
// ignored characters, counts as single-script.
bool single_script(const std::vector<char32_t>& cps) {
    std::optional<ScriptSet> acc;
    for (char32_t c : cps) {
        auto s = scripts_of(c);
        if (!s) continue;
        acc = acc ? (*acc & *s) : *s;
        // Stops at the first empty intersection: "aб" gives Latin and then Cyrillic, whose
        // intersection is empty, so the result is false.
        if (acc->none()) return false;
    }
    return true;
}

// Walks one policy's scope and condition and appends a warning for each suspicious string, pattern
// or identifier, naming the policy in the message.
class Linter {
public:
    Linter(const PolicyParts& p, std::vector<ValidationWarning>& out) : p_(p), out_(out) {}

    // A string literal: judged on its characters, shown escaped.
    void string(std::string_view text, const Location& loc) {
        string_text(text, text, base::escape_debug(text), loc);
    }

    // A `like` pattern is judged for scripts, and shown, as it displays: each
    // character debug-escaped, a literal star as `\*` (that text is escaped
    // already). BIDI controls are looked for in its characters, which the
    // display would hide.
    void pattern(const Expr& like, const Location& loc) {
        std::string raw;
        // Wildcards add no characters; raw holds only the literal characters, for the BIDI check.
        for (const auto& el : like.pattern())
            if (!el.wildcard) base::append_utf8(raw, el.ch);
        std::string shown;
        for (const auto& el : like.pattern()) {
            if (el.wildcard) {
                shown += '*';
            } else if (el.ch == U'*') {
                shown += "\\*";
            } else {
                std::string ch;
                base::append_utf8(ch, el.ch);
                base::append_escape_debug(shown, ch);
            }
        }
        // BIDI controls are looked for in the raw characters, while scripts are judged on the
        // displayed form.
        string_text(raw, shown, shown, loc);
    }

    // Gives at most one warning per identifier, tried in order: BIDI controls, then the first
    // disallowed character, then mixed scripts.
    void identifier(std::string_view text, const Location& loc) {
        const auto cps = code_points(text);
        if (has_bidi(cps)) {
            warn(ValidationWarningKind::BidiCharsInIdentifier,
                 fmt::format("identifier `{}` contains BIDI control characters", base::escape_debug(base::brief(text))), loc);
            return;
        }
        for (char32_t c : cps) {
            // Printable ASCII, including space and punctuation, is accepted without consulting the
            // ICU set.
            if ((c >= 0x20 && c <= 0x7E) || is_allowed_in_identifiers(c)) continue;
            std::string ch;
            base::append_utf8(ch, c);
            warn(ValidationWarningKind::ConfusableIdentifier,
                 fmt::format("identifier `{}` contains the character `{}` which is not a printable ASCII character "
                             "and falls outside of the General Security Profile for Identifiers",
                             base::escape_debug(base::brief(text)), base::escape_debug(ch)),
                 loc);
            // Only the first disallowed character is reported.
            return;
        }
        if (!single_script(cps))
            warn(ValidationWarningKind::MixedScriptIdentifier,
                 fmt::format("identifier `{}` contains mixed scripts", base::escape_debug(base::brief(text))), loc);
    }

    // Every path segment and the basename are checked on their own, all at the same location, so
    // `A::B` can give two warnings.
    void name(const Name& n, const Location& loc) {
        for (const auto& seg : n.path) identifier(seg.str(), loc);
        identifier(n.basename.str(), loc);
    }

    void uid(const EntityUid& u, const Location& loc) {
        name(u.type, loc);
        // The entity id is judged by the identifier rules too, although it is quoted text in the
        // source.
        identifier(u.id, loc);
    }

    void scope(const ScopeConstraint& c) {
        // Falls back to the policy's location when the constraint's own parts carry none.
        if (c.type) name(*c.type, c.type->loc.has_source() ? c.type->loc : p_.loc);
        if (c.ref)
            if (const auto* u = c.ref->as_uid()) uid(*u, c.ref->loc.has_source() ? c.ref->loc : p_.loc);
    }

    // The order is principal, action uids, resource, then the condition in preorder; an explicit
    // stack avoids recursion on deeply nested expressions.
    void run() {
        scope(p_.principal);
        for (const auto& u : p_.action.uids) uid(u, u.loc.has_source() ? u.loc : p_.loc);
        scope(p_.resource);
        if (!p_.condition) return;
        std::vector<const Expr*> stack{p_.condition.get()};
        while (!stack.empty()) {
            const Expr* e = stack.back();
            stack.pop_back();
            visit(*e);
            // Children are pushed in reverse so that they are visited left to right.
            for (auto it = e->args().rbegin(); it != e->args().rend(); ++it) stack.push_back(it->get());
        }
    }

private:
    const PolicyParts& p_;
    std::vector<ValidationWarning>& out_;

    void visit(const Expr& e) {
        const Location& loc = e.loc();
        switch (e.kind()) {
            case ExprKind::Lit:
                if (const auto* s = std::get_if<std::string>(&e.literal())) string(*s, loc);
                if (const auto* u = std::get_if<EntityUid>(&e.literal())) uid(*u, loc);
                break;
            case ExprKind::Like: pattern(e, loc); break;
            case ExprKind::GetAttr: identifier(e.attr(), loc); break;
            // The keys of a record literal and the attributes of a `has` path are each checked as
            // identifiers.
            case ExprKind::Has: case ExprKind::Record:
                for (const auto& k : e.path()) identifier(k, loc);
                break;
            case ExprKind::Is: case ExprKind::IsIn: name(e.entity_type(), loc); break;
            case ExprKind::ExtCall: name(e.function_name(), loc); break;
            default: break;
        }
    }

    // A BIDI warning takes the place of a mixed-script one, so each text gets at most one warning.
    void string_text(std::string_view chars, std::string_view script_text, std::string_view shown,
                     const Location& loc) {
        if (has_bidi(code_points(chars)))
            warn(ValidationWarningKind::BidiCharsInString,
                 fmt::format("string `\"{}\"` contains BIDI control characters", base::brief(shown)), loc);
        else if (!single_script(code_points(script_text)))
            warn(ValidationWarningKind::MixedScriptString, fmt::format("string `\"{}\"` contains mixed scripts", base::brief(shown)),
                 loc);
    }

    void warn(ValidationWarningKind kind, std::string text, const Location& loc) {
        std::optional<LabeledSpan> span;
        if (loc.has_source()) span = LabeledSpan{std::nullopt, loc.offset, loc.length};
        // The span is present only when the location carries source offsets.
        out_.push_back(ValidationWarning{kind, p_.id, fmt::format("for policy `{}`, {}", p_.id, text), span});
    }
};

}  // namespace

bool is_single_script(std::string_view text) { return single_script(code_points(text)); }

// Runs a fresh linter per call; warnings are appended to `out`, never cleared.
void string_warnings(const PolicyParts& policy, std::vector<ValidationWarning>& out) { Linter(policy, out).run(); }

}  // namespace cedar
