// Cedar schema text into the JSON schema form.
//
// A hand-written lexer and recursive-descent parser over the schema grammar.
// Schema keywords are contextual (`entity enum enum ["enum"];` is valid), so
// the lexer only knows identifiers, strings and punctuation; the parser
// decides what a word means from where it stands. The output is built
// directly as JSON with keys in the order of the JSON schema format; names are
// kept as written and nothing is resolved here.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/unicode.h"
#include "base/utf8.h"
#include "cedar/schema_fragment.h"
#include "line_comment.h"
#include "schema_names.h"
#include "unescape.h"

namespace cedar {
namespace {

// Words that may not name a common type.
constexpr std::string_view RESERVED_TYPE_NAMES[] = {"Bool",   "Boolean", "Entity", "Extension",
                                                    "Long",   "Record",  "Set",    "String"};

// A lexed token. An End token has empty text and its offset equals the text length, so messages
// and positions at the end of input still have a place to point.
struct Token {
    enum class Kind { End, Ident, String, Punct };
    Kind kind = Kind::End;
    std::string_view text;  // as written (a string with its quotes)
    // Byte offset from the start of the whole schema text; parse_schema_text_json turns it into a
    // line and a code-point column.
    std::size_t offset = 0;
};

// The first error met while lexing or parsing. Parsing stops at it, and only its detail and offset
// reach the caller.
struct Failure {
    std::string detail;
    std::size_t offset;
};

// Turns the text into tokens one at a time, on demand. It keeps no lookahead of its own, so the
// parser's current token is the only one buffered.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Skips blanks and comments, then classifies by the first byte: identifier, quoted string,
    // `::`, single punctuation, or an error. Once the input is exhausted every call returns an End
    // token, so callers may keep asking.
    std::expected<Token, Failure> next() {
        skip_blank();
        Token t;
        t.offset = pos_;
        if (pos_ >= text_.size()) return t;
        const char c = text_[pos_];
        // Identifiers are ASCII only. A byte of 0x80 or above ends an identifier, and if it is not
        // whitespace the next call fails on it.
        if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            std::size_t end = pos_ + 1;
            // The cast to unsigned char keeps bytes above 0x7F from reaching std::isalnum as
            // negative values, which the standard leaves undefined.
            while (end < text_.size() && (text_[end] == '_' || std::isalnum(static_cast<unsigned char>(text_[end]))))
                ++end;
            t.kind = Token::Kind::Ident;
            t.text = text_.substr(pos_, end - pos_);
            pos_ = end;
            return t;
        }
        if (c == '"') {
            // The scan only looks for the closing quote. A backslash skips the byte after it, so
            // in `"a\"b"` the escaped quote does not end the string; escapes are decoded later by
            // take_string.
            std::size_t end = pos_ + 1;
            while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
            // A backslash as the last byte steps past the end, which this check also catches. The
            // error points at the opening quote.
            if (end >= text_.size()) return std::unexpected(Failure{"unterminated string literal", pos_});
            t.kind = Token::Kind::String;
            // The token keeps both quotes, so its text is always at least two bytes long.
            t.text = text_.substr(pos_, end + 1 - pos_);
            pos_ = end + 1;
            return t;
        }
        // Checked before the single-character set, which also contains `:`, so `a::b` lexes as
        // three tokens rather than four.
        if (c == ':' && pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') {
            t.kind = Token::Kind::Punct;
            t.text = text_.substr(pos_, 2);
            pos_ += 2;
            return t;
        }
        if (std::string_view("{}[]()<>,;:=?@").find(c) != std::string_view::npos) {
            t.kind = Token::Kind::Punct;
            t.text = text_.substr(pos_, 1);
            pos_ += 1;
            return t;
        }
        // The error message quotes the whole UTF-8 character when it decodes, otherwise just the
        // one byte.
        const auto decoded = base::decode_utf8(text_, pos_);
        const std::size_t len = decoded ? decoded->length : 1;
        return std::unexpected(
            Failure{fmt::format("unexpected character `{}`", text_.substr(pos_, len)), pos_});
    }

private:
    // Advances pos_ past any run of whitespace and `//` comments, in any order, stopping at the
    // first byte that is neither.
    void skip_blank() {
        while (pos_ < text_.size()) {
            if (text_.compare(pos_, 2, "//") == 0) {
                pos_ = line_comment_end(text_, pos_);
                continue;
            }
            // Bytes below 0x80 are tested directly; others are decoded and tested against Unicode
            // White_Space.
            const auto byte = static_cast<unsigned char>(text_[pos_]);
            if (byte < 0x80) {
                // ASCII White_Space: tab, line feed, vertical tab, form feed,
                // carriage return, space (and U+0085 below, through ICU).
                if (byte != ' ' && (byte < '\t' || byte > '\r')) return;
                ++pos_;
                continue;
            }
            const auto decoded = base::decode_utf8(text_, pos_);
            // An undecodable sequence stops the skip, leaving next() to report it as an unexpected
            // character.
            if (!decoded || !base::is_white_space(decoded->code_point)) return;
            pos_ += decoded->length;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// A linear scan over the eight words. Only common type names are checked against it.
bool is_reserved_type_name(std::string_view name) {
    for (auto w : RESERVED_TYPE_NAMES)
        if (w == name) return true;
    return false;
}

// One namespace while it is being read; emitted as JSON once complete.
struct NamespaceBuild {
    // Each map is keyed by the declared name. Each kind's declarations therefore come out sorted
    // by name whatever the source order, and duplicates are found by lookup.
    std::map<std::string, json> common_types;
    std::map<std::string, json> entity_types;
    std::map<std::string, json> actions;
    // Stays an empty object for the unnamed namespace, which top-level annotations never reach.
    // parse_namespace replaces it for a named one.
    json annotations = json::object();
};

// A recursive-descent parser with one token of lookahead in tok_. Each parse_ method is entered
// with tok_ on its first token and returns with tok_ on the first token after what it consumed. A
// Failure is passed up unchanged and ends the parse.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), lexer_(text) {}

    // The first advance() loads the first token, and emit() moves the collected declarations out.
    // Top-level items go to the unnamed namespace under key "", which appears in the output only
    // if at least one top-level declaration is read.
    std::expected<json, Failure> run() {
        if (auto r = advance(); !r) return std::unexpected(r.error());
        while (tok_.kind != Token::Kind::End) {
            auto annotations = parse_annotations();
            if (!annotations) return std::unexpected(annotations.error());
            // Annotations are read first because they precede the keyword; only after them can the
            // next word tell a namespace from a declaration.
            if (is_word("namespace")) {
                if (auto r = parse_namespace(std::move(*annotations)); !r) return std::unexpected(r.error());
            } else {
                if (auto r = parse_decl(namespaces_[""], "", std::move(*annotations)); !r)
                    return std::unexpected(r.error());
            }
        }
        return emit();
    }

private:
    // ---- tokens -------------------------------------------------------------

    std::expected<void, Failure> advance() {
        // On a lexer error tok_ keeps the previous token, and the failure goes back to the caller.
        auto t = lexer_.next();
        if (!t) return std::unexpected(t.error());
        tok_ = *t;
        return {};
    }

    // Keywords are contextual: a word counts as `entity`, `in` or `enum` only where one of these
    // checks asks for it, and a string literal never matches.
    bool is_punct(std::string_view p) const { return tok_.kind == Token::Kind::Punct && tok_.text == p; }
    bool is_word(std::string_view w) const { return tok_.kind == Token::Kind::Ident && tok_.text == w; }

    // Builds a Failure at the current token naming what was expected, for example "unexpected
    // token `;`; expected `=`".
    Failure unexpected(std::string_view expected) const {
        if (tok_.kind == Token::Kind::End)
            return Failure{fmt::format("unexpected end of input; expected {}", expected), tok_.offset};
        return Failure{fmt::format("unexpected token `{}`; expected {}", tok_.text, expected), tok_.offset};
    }

    // Consumes the token only when it matches; on a mismatch tok_ stays put.
    std::expected<void, Failure> expect_punct(std::string_view p) {
        if (!is_punct(p)) return std::unexpected(unexpected(fmt::format("`{}`", p)));
        return advance();
    }

    std::expected<void, Failure> expect_word(std::string_view w) {
        if (!is_word(w)) return std::unexpected(unexpected(fmt::format("`{}`", w)));
        return advance();
    }

    // Returns the string's decoded contents and moves past the literal. The unescaped value gets
    // its own UTF-8 check, apart from the check on the raw text before lexing. Errors from both
    // checks point at the literal's opening quote.
    std::expected<std::string, Failure> take_string() {
        if (tok_.kind != Token::Kind::String) return std::unexpected(unexpected("a string literal"));
        // Lexed strings always include both quotes, so size() - 2 cannot wrap.
        auto value = detail::unescape_string(tok_.text.substr(1, tok_.text.size() - 2));
        if (!value) return std::unexpected(Failure{value.error().message, tok_.offset});
        if (!base::is_valid_utf8(*value))
            return std::unexpected(Failure{"string literal is not valid UTF-8", tok_.offset});
        if (auto r = advance(); !r) return std::unexpected(r.error());
        return std::move(*value);
    }

    // Any identifier, reserved words included (annotation keys, attribute names).
    std::expected<std::string, Failure> take_any_ident(std::string_view what) {
        if (tok_.kind != Token::Kind::Ident) return std::unexpected(unexpected(what));
        // The text is copied before advance() replaces tok_.
        std::string s(tok_.text);
        if (auto r = advance(); !r) return std::unexpected(r.error());
        return s;
    }

    // An identifier that may name something: not a reserved word.
    std::expected<std::string, Failure> take_ident(std::string_view what) {
        if (tok_.kind != Token::Kind::Ident) return std::unexpected(unexpected(what));
        // The reserved-word error points at the offending identifier itself.
        if (is_reserved_word(tok_.text))
            return std::unexpected(Failure{
                fmt::format("`{}` is a reserved word and cannot be used as an identifier", tok_.text),
                tok_.offset});
        return take_any_ident(what);
    }

    // Path ::= IDENT { '::' IDENT }. A type path may start with `__cedar`,
    // the namespace of the built-in types.
    std::expected<std::string, Failure> parse_path(std::string_view what, bool builtin_prefix = false) {
        std::expected<std::string, Failure> first;
        if (builtin_prefix && is_word("__cedar")) {
            first = take_any_ident(what);
            // If the head failed, this check is skipped and the failure is returned below.
            if (first && !is_punct("::")) return std::unexpected(unexpected("`::`"));
        } else {
            first = take_ident(what);
        }
        // Returns the head's failure as is, since both share the same expected type.
        if (!first) return first;
        std::string path = std::move(*first);
        while (is_punct("::")) {
            if (auto r = advance(); !r) return std::unexpected(r.error());
            // A trailing `::` fails here, and so does a string after it; parse_action_ref handles
            // `::"id"` itself.
            auto next = take_ident("an identifier");
            if (!next) return next;
            path += "::";
            path += *next;
        }
        return path;
    }

    // ---- annotations --------------------------------------------------------

    // Null when there are none: most items carry no annotations, and an empty
    // object per attribute is a cost worth avoiding.
    std::expected<json, Failure> parse_annotations() {
        // Reads a run of `@key` or `@key("value")` items; a key without parentheses gets a null
        // value. Keys pass through a sorted map, so the object lists them in key order whatever
        // order they were written in. For example, `@b @a("x")` gives {"a":"x","b":null}.
        json out;
        if (!is_punct("@")) return out;
        std::map<std::string, json> sorted;
        while (is_punct("@")) {
            const std::size_t at = tok_.offset;
            if (auto r = advance(); !r) return std::unexpected(r.error());
            auto key = take_any_ident("an annotation key");
            if (!key) return std::unexpected(key.error());
            json value = nullptr;
            if (is_punct("(")) {
                if (auto r = advance(); !r) return std::unexpected(r.error());
                auto s = take_string();
                if (!s) return std::unexpected(s.error());
                value = std::move(*s);
                if (auto r = expect_punct(")"); !r) return std::unexpected(r.error());
            }
            // The duplicate error points at the `@` of the repeated key.
            if (sorted.contains(*key))
                return std::unexpected(Failure{fmt::format("duplicate annotations: `{}`", *key), at});
            sorted.emplace(std::move(*key), std::move(value));
        }
        out = json::object();
        detail::reserve_members(out, sorted.size());
        for (auto& [k, v] : sorted) detail::append_member(out, k, std::move(v));
        return out;
    }

    // Adds an "annotations" member only when there is something to add, so unannotated items carry
    // no such key.
    static void put_annotations(json& target, json annotations) {
        if (!annotations.empty()) target["annotations"] = std::move(annotations);
    }

    // ---- namespaces and declarations ------------------------------------------

    std::expected<void, Failure> parse_namespace(json annotations) {
        // The keyword's offset is kept so that reserved and duplicate namespace errors point at
        // `namespace`, not at the name.
        const std::size_t at = tok_.offset;
        if (auto r = advance(); !r) return r;  // `namespace`
        auto name = parse_path("a namespace name");
        if (!name) return std::unexpected(name.error());
        // Rejects the built-in namespace itself and every path under it, such as `__cedar::X`.
        if (*name == "__cedar" || name->starts_with("__cedar::"))
            return std::unexpected(Failure{fmt::format("the namespace `{}` is reserved", *name), at});
        // A namespace name may open only one block; the declarations of one namespace cannot be
        // split across two blocks.
        if (!seen_namespaces_.insert(*name).second)
            return std::unexpected(Failure{fmt::format("duplicate namespace id: `{}`", *name), at});
        // Creates the entry. References into a std::map stay valid across later insertions, and
        // nothing below inserts into namespaces_ anyway.
        NamespaceBuild& ns = namespaces_[*name];
        ns.annotations = std::move(annotations);
        if (auto r = expect_punct("{"); !r) return r;
        while (!is_punct("}")) {
            // Without this, parse_decl would report the unclosed block; here the message names the
            // missing `}`.
            if (tok_.kind == Token::Kind::End) return std::unexpected(unexpected("`}`"));
            auto decl_annotations = parse_annotations();
            if (!decl_annotations) return std::unexpected(decl_annotations.error());
            if (auto r = parse_decl(ns, *name, std::move(*decl_annotations)); !r) return r;
        }
        // Steps past the closing `}`.
        return advance();
    }

    // Dispatches on the contextual keyword. The expectation message lists `namespace` only at top
    // level and `}` only inside a block, matching what may appear in each place.
    std::expected<void, Failure> parse_decl(NamespaceBuild& ns, const std::string& ns_name, json annotations) {
        // (`ns_name` is empty for declarations outside any namespace.)
        if (is_word("entity")) return parse_entity(ns, std::move(annotations));
        if (is_word("action")) return parse_action(ns, std::move(annotations));
        if (is_word("type")) return parse_common_type(ns, std::move(annotations));
        return std::unexpected(
            unexpected(ns_name.empty() ? "`namespace`, `entity`, `action` or `type`" : "`entity`, `action`, `type` or `}`"));
    }

    // Fails if the name is already in this map. Common types, entity types and actions have
    // separate maps, so the same name in two of them is not caught here.
    std::expected<void, Failure> declare(std::map<std::string, json>& items, std::string name, json value,
                                         std::size_t at) {
        if (items.contains(name)) return std::unexpected(Failure{fmt::format("`{}` is declared twice", name), at});
        items.emplace(std::move(name), std::move(value));
        return {};
    }

    // `entity A, B ...` and `action "a", "b" ...`: one declaration per name,
    // the last one taking the value itself.
    std::expected<void, Failure> declare_all(std::map<std::string, json>& items,
                                             std::vector<std::pair<std::string, std::size_t>> names, json value) {
        // Every name gets a copy of the value except the last, which takes it by move: `entity A,
        // B;` copies into A and moves into B. A repeat such as `entity A, A;` fails at the second
        // A's offset.
        for (std::size_t i = 0; i < names.size(); ++i) {
            json item = i + 1 < names.size() ? value : std::move(value);
            if (auto r = declare(items, std::move(names[i].first), std::move(item), names[i].second); !r) return r;
        }
        return {};
    }

    // 'type' IDENT '=' Type ';'
    std::expected<void, Failure> parse_common_type(NamespaceBuild& ns, json annotations) {
        // Steps past `type`. The name's offset is then kept for the reserved-name and duplicate
        // errors.
        if (auto r = advance(); !r) return r;
        const std::size_t at = tok_.offset;
        auto name = take_ident("a common type name");
        if (!name) return std::unexpected(name.error());
        // Only common type names are checked against RESERVED_TYPE_NAMES, so `type Long = ...;`
        // fails here.
        if (is_reserved_type_name(*name))
            return std::unexpected(Failure{fmt::format("this uses a reserved schema keyword: `{}`", *name), at});
        if (auto r = expect_punct("="); !r) return r;
        auto type = parse_type(0);
        if (!type) return std::unexpected(type.error());
        if (auto r = expect_punct(";"); !r) return r;
        // Annotations go inside the type's own object. For example, `@doc("x") type T = Long;`
        // declares T as {"type":"EntityOrCommon","name":"Long","annotations":{"doc":"x"}}.
        put_annotations(*type, std::move(annotations));
        return declare(ns.common_types, std::move(*name), std::move(*type), at);
    }

    // 'entity' Idents ( 'enum' '[' STR {',' STR} ']' | ['in' EntOrTyps] [['='] RecType] ['tags' Type] ) ';'
    std::expected<void, Failure> parse_entity(NamespaceBuild& ns, json annotations) {
        // Steps past `entity`, then reads one or more comma-separated names, each with its own
        // offset.
        if (auto r = advance(); !r) return r;
        std::vector<std::pair<std::string, std::size_t>> names;
        for (;;) {
            const std::size_t at = tok_.offset;
            auto name = take_ident("an entity type name");
            if (!name) return std::unexpected(name.error());
            names.emplace_back(std::move(*name), at);
            if (!is_punct(",")) break;
            if (auto r = advance(); !r) return r;
        }
        // For example, `entity User in [Group] = { name: String } tags Long;` yields memberOfTypes
        // ["Group"], a shape with one attribute, and tags {"type":"EntityOrCommon","name":"Long"}.
        json entity = json::object();
        // The enum form excludes `in`, a shape and tags. The list needs at least one string, so
        // `enum []` fails at take_string.
        if (is_word("enum")) {
            if (auto r = advance(); !r) return r;
            if (auto r = expect_punct("["); !r) return r;
            json ids = json::array();
            for (;;) {
                auto id = take_string();
                if (!id) return std::unexpected(id.error());
                ids.push_back(std::move(*id));
                if (!is_punct(",")) break;
                if (auto r = advance(); !r) return r;
            }
            if (auto r = expect_punct("]"); !r) return r;
            entity["enum"] = std::move(ids);
        } else {
            if (is_word("in")) {
                if (auto r = advance(); !r) return r;
                auto parents = parse_type_list("an entity type name");
                if (!parents) return std::unexpected(parents.error());
                // `in []` is accepted but leaves memberOfTypes out, the same as omitting `in`.
                if (!parents->empty()) entity["memberOfTypes"] = std::move(*parents);
            }
            if (is_punct("=")) {
                if (auto r = advance(); !r) return r;
                // After `=` only a record may follow; without `=` the record is optional.
                if (!is_punct("{")) return std::unexpected(unexpected("`{`"));
            }
            if (is_punct("{")) {
                auto shape = parse_record(0);
                if (!shape) return std::unexpected(shape.error());
                // parse_record always sets "attributes", so this lookup finds it. An empty `{}`
                // shape is left out.
                if (!(*shape)["attributes"].empty()) entity["shape"] = std::move(*shape);
            }
            if (is_word("tags")) {
                if (auto r = advance(); !r) return r;
                auto tags = parse_type(0);
                if (!tags) return std::unexpected(tags.error());
                entity["tags"] = std::move(*tags);
            }
        }
        if (auto r = expect_punct(";"); !r) return r;
        put_annotations(entity, std::move(annotations));
        return declare_all(ns.entity_types, std::move(names), std::move(entity));
    }

    // EntOrTyps ::= Path | '[' [ Path { ',' Path } ] ']'
    std::expected<json, Failure> parse_type_list(std::string_view what) {
        // A bare path gives a one-element array and `[]` an empty one. A trailing comma is
        // refused: in `[A,]`, parse_path meets `]`.
        json out = json::array();
        if (!is_punct("[")) {
            auto path = parse_path(what);
            if (!path) return std::unexpected(path.error());
            out.push_back(std::move(*path));
            return out;
        }
        if (auto r = advance(); !r) return std::unexpected(r.error());
        if (is_punct("]")) {
            if (auto r = advance(); !r) return std::unexpected(r.error());
            return out;
        }
        for (;;) {
            auto path = parse_path(what);
            if (!path) return std::unexpected(path.error());
            out.push_back(std::move(*path));
            if (!is_punct(",")) break;
            if (auto r = advance(); !r) return std::unexpected(r.error());
        }
        if (auto r = expect_punct("]"); !r) return std::unexpected(r.error());
        return out;
    }

    // Name ::= IDENT | STR
    std::expected<std::string, Failure> parse_name(std::string_view what) {
        // Unlike entity names, action and attribute names may be quoted strings or any identifier,
        // reserved words included.
        if (tok_.kind == Token::Kind::String) return take_string();
        return take_any_ident(what);
    }

    // Ref ::= Path '::' STR | Name
    std::expected<json, Failure> parse_action_ref() {
        // Returns {"id": ...} for a bare string or identifier, and adds "type" when a path
        // precedes the string. `"view"` and `view` both give {"id":"view"}, while
        // `NS::Action::"view"` gives {"id":"view","type":"NS::Action"}.
        json ref = json::object();
        if (tok_.kind == Token::Kind::String) {
            auto id = take_string();
            if (!id) return std::unexpected(id.error());
            ref["id"] = std::move(*id);
            return ref;
        }
        auto first = take_any_ident("an action reference");
        if (!first) return std::unexpected(first.error());
        if (!is_punct("::")) {
            ref["id"] = std::move(*first);
            return ref;
        }
        std::string path = std::move(*first);
        // Only the head is checked here. A lone identifier may be a reserved word, but the start
        // of a path may not.
        if (is_reserved_word(path))
            return std::unexpected(Failure{
                fmt::format("`{}` is a reserved word and cannot be used as an identifier", path), tok_.offset});
        // Each `::` is followed either by the final string, which ends the reference, or by
        // another path part.
        while (is_punct("::")) {
            if (auto r = advance(); !r) return std::unexpected(r.error());
            if (tok_.kind == Token::Kind::String) {
                auto id = take_string();
                if (!id) return std::unexpected(id.error());
                ref["id"] = std::move(*id);
                ref["type"] = std::move(path);
                return ref;
            }
            auto next = take_ident("an identifier or a string literal");
            if (!next) return std::unexpected(next.error());
            path += "::";
            path += *next;
        }
        // Reached when the path ends on an identifier, as in `Action::view`, which gives no action
        // id.
        return std::unexpected(unexpected("`::` and the action id"));
    }

    // 'action' Names ['in' RefOrRefs] ['appliesTo' '{' AppDecls '}'] ['attributes' '{' '}'] ';'
    std::expected<void, Failure> parse_action(NamespaceBuild& ns, json annotations) {
        // Steps past `action`, then reads one or more names, quoted or bare.
        if (auto r = advance(); !r) return r;
        std::vector<std::pair<std::string, std::size_t>> names;
        for (;;) {
            const std::size_t at = tok_.offset;
            auto name = parse_name("an action name");
            if (!name) return std::unexpected(name.error());
            names.emplace_back(std::move(*name), at);
            if (!is_punct(",")) break;
            if (auto r = advance(); !r) return r;
        }
        json action = json::object();
        // `in` takes one reference or a bracketed list. The list loop demands a first reference,
        // so `in []` fails rather than producing an empty list.
        if (is_word("in")) {
            if (auto r = advance(); !r) return r;
            json parents = json::array();
            if (is_punct("[")) {
                if (auto r = advance(); !r) return r;
                for (;;) {
                    auto ref = parse_action_ref();
                    if (!ref) return std::unexpected(ref.error());
                    parents.push_back(std::move(*ref));
                    if (!is_punct(",")) break;
                    if (auto r = advance(); !r) return r;
                }
                if (auto r = expect_punct("]"); !r) return r;
            } else {
                auto ref = parse_action_ref();
                if (!ref) return std::unexpected(ref.error());
                parents.push_back(std::move(*ref));
            }
            action["memberOf"] = std::move(parents);
        }
        json applies = json::object();
        // Both arrays are set before looking for appliesTo, so an action without it still emits
        // empty principalTypes and resourceTypes.
        applies["principalTypes"] = json::array();
        applies["resourceTypes"] = json::array();
        if (is_word("appliesTo")) {
            // Only the first name is passed, and only for error messages; the parsed block applies
            // to every name in the declaration.
            if (auto r = parse_applies_to(applies, names.front().first); !r) return r;
        }
        action["appliesTo"] = std::move(applies);
        // Only the empty `attributes {}` is accepted, and it adds nothing to the output.
        if (is_word("attributes")) {
            const std::size_t at = tok_.offset;
            if (auto r = advance(); !r) return r;
            if (auto r = expect_punct("{"); !r) return r;
            if (!is_punct("}"))
                return std::unexpected(Failure{"action attributes are not supported; only `attributes {}` is accepted", at});
            if (auto r = advance(); !r) return r;
        }
        if (auto r = expect_punct(";"); !r) return r;
        put_annotations(action, std::move(annotations));
        return declare_all(ns.actions, std::move(names), std::move(action));
    }

    // Reads `appliesTo { ... }` into applies. Entries may come in any order, separated by commas,
    // with one trailing comma allowed, and each may appear once. principal and resource are
    // required and must list at least one type; context is optional.
    std::expected<void, Failure> parse_applies_to(json& applies, const std::string& action) {
        // Errors for a missing principal or resource point at `appliesTo`.
        const std::size_t start = tok_.offset;
        if (auto r = advance(); !r) return r;
        if (auto r = expect_punct("{"); !r) return r;
        bool principal = false, resource = false, context = false;
        while (!is_punct("}")) {
            const std::size_t at = tok_.offset;
            // Points at whichever flag the current keyword owns, so one duplicate check serves all
            // three.
            bool* seen = nullptr;
            if (is_word("principal")) seen = &principal;
            else if (is_word("resource")) seen = &resource;
            else if (is_word("context")) seen = &context;
            else return std::unexpected(unexpected("`principal`, `resource`, `context` or `}`"));
            // The keyword is copied before advance() replaces tok_.
            const std::string key(tok_.text);
            if (*seen)
                return std::unexpected(
                    Failure{fmt::format("duplicate `{}` declaration in action `{}`", key, action), at});
            *seen = true;
            if (auto r = advance(); !r) return r;
            if (auto r = expect_punct(":"); !r) return r;
            // context takes a record or a type path; principal and resource take an entity type
            // list.
            if (key == "context") {
                if (is_punct("{")) {
                    auto record = parse_record(0);
                    if (!record) return std::unexpected(record.error());
                    // An empty `context: {}` leaves the context key out.
                    if (!(*record)["attributes"].empty()) applies["context"] = std::move(*record);
                } else {
                    auto path = parse_path("a record type or a common type name", true);
                    if (!path) return std::unexpected(path.error());
                    // A named context becomes {"type": path}, without the EntityOrCommon form used
                    // for other type references.
                    applies["context"] = json::object({{"type", std::move(*path)}});
                }
            } else {
                auto types = parse_type_list("an entity type name");
                if (!types) return std::unexpected(types.error());
                if (types->empty())
                    return std::unexpected(
                        Failure{fmt::format("for action `{}`, `{}` is `[]`, which is invalid", action, key), at});
                // For example, `principal: [User, Admin]` replaces the empty array set by
                // parse_action with ["User","Admin"].
                applies[key == "principal" ? "principalTypes" : "resourceTypes"] = std::move(*types);
            }
            // Without a comma the entry list must end, and expect_punct below then requires `}`.
            if (!is_punct(",")) break;
            if (auto r = advance(); !r) return r;
        }
        if (auto r = expect_punct("}"); !r) return r;
        if (!principal)
            return std::unexpected(Failure{fmt::format("missing `principal` declaration for `{}`", action), start});
        if (!resource)
            return std::unexpected(Failure{fmt::format("missing `resource` declaration for `{}`", action), start});
        return {};
    }

    // ---- types ----------------------------------------------------------------

    std::expected<void, Failure> check_depth(std::size_t depth) const {
        // Depth starts at 0 for the outermost type and grows by one for each Set element and each
        // record attribute, so `{a: Set<Long>}` reaches 0, 1 and 2. Both parse_type and
        // parse_record call this check, which bounds the recursion.
        if (depth >= SCHEMA_MAX_NESTING)
            return std::unexpected(Failure{
                fmt::format("types nest deeper than {} levels", SCHEMA_MAX_NESTING), tok_.offset});
        return {};
    }

    // Type ::= Path | 'Set' '<' Type '>' | RecType
    std::expected<json, Failure> parse_type(std::size_t depth) {
        if (auto r = check_depth(depth); !r) return std::unexpected(r.error());
        // A record keeps the same depth; its own attributes add one.
        if (is_punct("{")) return parse_record(depth);
        // `Set` followed by `<` is a set type; `Set` alone is treated as an ordinary name.
        if (is_word("Set")) {
            if (auto r = advance(); !r) return std::unexpected(r.error());
            if (is_punct("<")) {
                if (auto r = advance(); !r) return std::unexpected(r.error());
                auto element = parse_type(depth + 1);
                if (!element) return element;
                if (auto r = expect_punct(">"); !r) return std::unexpected(r.error());
                json out = json::object();
                out["type"] = "Set";
                out["element"] = std::move(*element);
                return out;
            }
            // For example, `type T = Set;` gives {"type":"EntityOrCommon","name":"Set"}.
            return json::object({{"type", "EntityOrCommon"}, {"name", "Set"}});
        }
        // Every other type, `Long` and `String` included, is kept as an EntityOrCommon reference
        // by name.
        auto path = parse_path("a type", true);
        if (!path) return std::unexpected(path.error());
        json out = json::object();
        out["type"] = "EntityOrCommon";
        out["name"] = std::move(*path);
        return out;
    }

    // RecType ::= '{' [ AttrDecls ] '}'; a trailing comma is accepted.
    std::expected<json, Failure> parse_record(std::size_t depth) {
        if (auto r = check_depth(depth); !r) return std::unexpected(r.error());
        if (auto r = expect_punct("{"); !r) return std::unexpected(r.error());
        std::map<std::string, json> attributes;
        while (!is_punct("}")) {
            auto annotations = parse_annotations();
            if (!annotations) return std::unexpected(annotations.error());
            const std::size_t at = tok_.offset;
            // The offset is taken after the annotations, so a duplicate error points at the
            // attribute name.
            auto name = parse_name("an attribute name or `}`");
            if (!name) return std::unexpected(name.error());
            bool optional = false;
            if (is_punct("?")) {
                optional = true;
                if (auto r = advance(); !r) return std::unexpected(r.error());
            }
            if (auto r = expect_punct(":"); !r) return std::unexpected(r.error());
            auto type = parse_type(depth + 1);
            if (!type) return type;
            if (optional) (*type)["required"] = false;
            put_annotations(*type, std::move(*annotations));
            // The duplicate check comes after the type is parsed, so an error inside the type is
            // reported first.
            if (attributes.contains(*name))
                return std::unexpected(Failure{fmt::format("duplicate attribute `{}` in a record type", *name), at});
            attributes.emplace(std::move(*name), std::move(*type));
            if (!is_punct(",")) break;
            // After a comma the loop checks for `}` again, which is what lets a trailing comma
            // through.
            if (auto r = advance(); !r) return std::unexpected(r.error());
        }
        if (auto r = expect_punct("}"); !r) return std::unexpected(r.error());
        json attrs = json::object();
        detail::reserve_members(attrs, attributes.size());
        for (auto& [k, v] : attributes) detail::append_member(attrs, k, std::move(v));
        json out = json::object();
        out["type"] = "Record";
        out["attributes"] = std::move(attrs);
        return out;
    }

    // ---- output ---------------------------------------------------------------

    json emit() {
        std::vector<std::string> order;
        for (auto& [name, _] : namespaces_) order.push_back(name);
        std::sort(order.begin(), order.end(), NamespaceOrder{});
        json out = json::object();
        detail::reserve_members(out, order.size());
        for (const auto& name : order) {
            // Every name in order came from namespaces_, so this finds an existing entry.
            NamespaceBuild& ns = namespaces_[name];
            json def = json::object();
            json entities = json::object();
            detail::reserve_members(entities, ns.entity_types.size());
            for (auto& [k, v] : ns.entity_types) detail::append_member(entities, k, std::move(v));
            json actions = json::object();
            detail::reserve_members(actions, ns.actions.size());
            for (auto& [k, v] : ns.actions) detail::append_member(actions, k, std::move(v));
            def["entityTypes"] = std::move(entities);
            def["actions"] = std::move(actions);
            if (!ns.common_types.empty()) {
                json common = json::object();
                detail::reserve_members(common, ns.common_types.size());
                for (auto& [k, v] : ns.common_types) detail::append_member(common, k, std::move(v));
                def["commonTypes"] = std::move(common);
            }
            put_annotations(def, std::move(ns.annotations));
            detail::append_member(out, name, std::move(def));
        }
        return out;
    }

    std::string_view text_;
    Lexer lexer_;
    // The current token, the parser's single lookahead.
    Token tok_;
    // Keyed by namespace name, with "" for declarations outside any namespace.
    std::map<std::string, NamespaceBuild> namespaces_;
    // The named namespaces already opened, used for the duplicate-namespace check.
    std::set<std::string> seen_namespaces_;
};

}  // namespace

// Validates the whole text as UTF-8 before parsing, and turns any failure's byte offset into a
// 1-based line and column.
std::expected<json, SchemaParseError> parse_schema_text_json(std::string_view text) {
    // The line counts newlines before the offset, and the column counts code points from the line
    // start, so a multibyte character counts once. For "a\nbc" and offset 3, the line is 2,
    // line_start is 2 and the column is 2.
    auto fail = [&](std::string detail, std::size_t offset) {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < offset && i < text.size(); ++i)
            if (text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        const std::size_t column = base::count_code_points(text, line_start, std::min(offset, text.size())) + 1;
        SchemaParseError e;
        e.message = fmt::format("{} at line {}, column {}", detail, line, column);
        e.detail = std::move(detail);
        e.line = line;
        e.column = column;
        return std::unexpected(std::move(e));
    };
    // Decodes forward to find the first byte that does not decode, and reports the error there.
    if (!base::is_valid_utf8(text)) {
        std::size_t bad = 0;
        while (bad < text.size()) {
            const auto d = base::decode_utf8(text, bad);
            if (!d) break;
            bad += d->length;
        }
        return fail("schema text is not valid UTF-8", bad);
    }
    Parser parser(text);
    auto result = parser.run();
    // The parser's failure keeps its detail; only its position is converted.
    if (!result) return fail(std::move(result.error().detail), result.error().offset);
    return std::move(*result);
}

// Parses to the JSON form, then reads that with fragment_from_json. Only errors from the first
// step carry a line and column; this function does not set them for errors from the second.
std::expected<SchemaFragment, SchemaParseError> parse_schema_text(std::string_view text) {
    auto document = parse_schema_text_json(text);
    if (!document) return std::unexpected(std::move(document.error()));
    auto fragment = fragment_from_json(*document);
    if (!fragment) {
        // The parser only builds shapes the JSON reader accepts; a refusal
        // here is a name the JSON form forbids (reported without a position).
        SchemaParseError e;
        e.message = fragment.error().message;
        e.detail = fragment.error().message;
        return std::unexpected(std::move(e));
    }
    return std::move(*fragment);
}

}  // namespace cedar
