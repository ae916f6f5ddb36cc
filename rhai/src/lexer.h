// Lexer: turns the whole script text into tokens up front. Back-tick strings
// with `${...}` come out as InterpStart / InterpMid / InterpEnd pieces around
// the tokens of each embedded block; the `}` closing an embedded block is
// InterpClose. A lexical error becomes an Error token carrying its message,
// reported when the parser reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rhai/error.h"

namespace rhai {

enum class Tok : std::uint8_t {
    Eof, Error, Int, Float, String, Char, Ident, Reserved,
    InterpStart, InterpMid, InterpEnd, InterpClose, FullInterp,
    // keywords
    True, False, Let, Const, If, Else, Switch, Do, While, Until, Loop, For, In, NotIn, Continue,
    Break, Return, Throw, Try, Catch, Fn, Private, Import, Export, As, This, Global,
    // punctuation
    Plus, Minus, Star, Slash, Percent, Pow, Shl, Shr, Amp, Pipe, Caret, EqEq, NotEq, Lt, Le, Gt,
    Ge, AndAnd, OrOr, Bang, Assign, PlusEq, MinusEq, StarEq, SlashEq, PercentEq, PowEq, ShlEq,
    ShrEq, AmpEq, PipeEq, CaretEq, DotDot, DotDotEq, Coalesce, QDot, QBracket, Dot, Comma, Semi,
    Colon, DoubleColon, FatArrow, Underscore, LParen, RParen, LBracket, RBracket, LBrace, RBrace,
    MapStart, Unit
};

struct Token {
    Tok kind = Tok::Eof;
    Position pos;
    std::string text;  // identifiers, strings, messages of Error tokens
    std::int64_t int_value = 0;
    double float_value = 0;
    char32_t char_value = 0;
};

std::vector<Token> tokenize(std::string_view source, std::size_t max_string_size);

// Text of a token kind as the parser's messages quote it.
std::string_view token_text(Tok kind);

}  // namespace rhai
