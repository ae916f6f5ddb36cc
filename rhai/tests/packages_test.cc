// The standard packages, through scripts on an engine that loads all seven.
#include <gtest/gtest.h>

#include <string>

#include "rhai/packages.h"
#include "rhai/rhai.h"
#include "script_cases.h"

namespace {

using rhai::testing::ScriptCase;

// Runs each script case on a fresh engine that has the standard packages registered. Each call
// gets its own engine, so one call's cases share an engine and no two calls do. The expected texts
// take the form "type: debug value" or "error: message (line L, position P)".
void check_with_packages(std::initializer_list<ScriptCase> cases) {
    // Built per call so that script functions and registrations from one test cannot reach
    // another.
    rhai::Engine engine;
    // The package functions the scripts call are registered on the engine's native table here,
    // before any case runs.
    rhai::register_standard_packages(engine.natives());
    // Hands over the whole braced list at once; the comparison of each script's outcome with its
    // expected text happens in expect_results.
    rhai::testing::expect_results(engine, cases);
}

// Covers number formatting and predicates, abs and sign, take, stepped ranges, the chars and bits
// iterators, parse_json and Fn names. Worked values: range(0, 10, 3) yields 0, 3, 6, 9, which sum
// to 18; range(5, 0, -2) stops before 0 and gives 5, 3, 1. (-1).to_hex() prints all 64 bits as
// sixteen f digits. abs of the smallest i64 fails because its negation overflows. take(x) moves
// the array out and leaves () behind in x.
TEST(CorePackage, NumbersRangesIteration) {
    check_with_packages({
        {"[(-1).to_hex(), 0x1234abcd.to_hex(), 8.to_octal(), 5.to_binary()]",
         "array: [\"ffffffffffffffff\", \"1234abcd\", \"10\", \"101\"]"},
        {"['A'.to_int(), 0.is_zero, 3.is_odd, 4.is_even]", "array: [65, true, true, true]"},
        {"[abs(-5), abs(-1.5), sign(-3), sign(0.5)]", "array: [5, 1.5, -1, 1]"},
        {"abs(-9223372036854775807 - 1)", "error: Negation overflow: --9223372036854775808 (line 1, position 1)"},
        {"let x = [1]; let y = take(x); [x, y]", "array: [(), [1]]"},
        {"let s = 0; for i in range(0, 10, 3) { s += i; } s", "i64: 18"},
        {"let s = []; for i in range(5, 0, -2) { s.push(i); } s", "array: [5, 3, 1]"},
        {"let s = []; for x in range(0.0, 1.0, 0.25) { s.push(x); } s", "array: [0.0, 0.25, 0.5, 0.75]"},
        {"range(0, 10, 0)", "error: step value cannot be zero (line 1, position 1)"},
        {"let s = []; for i in range(1..=7, 3) { s.push(i); } s", "array: [1, 4, 7]"},
        {"type_of(range(0, 10, 2))", "string: \"range\""},
        {"let r = 2..5; [r.start, r.end, r.is_inclusive, r.is_exclusive, r.is_empty, r.contains(4)]",
         "array: [2, 5, false, true, false, true]"},
        {"let s = []; for c in \"héllo\".chars(1, 3) { s.push(c); } s", "array: ['é', 'l', 'l']"},
        {"let s = []; for c in \"abc\".chars { s.push(c); } s.len()", "i64: 3"},
        {"let s = []; for b in 5.bits(0, 4) { s.push(b); } s", "array: [true, false, true, false]"},
        {"for b in 5.bits(64) { }", "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 12)"},
        {"parse_json(\"{\\\"a\\\": [1, 2.5, null, true], \\\"b\\\": {\\\"c\\\": \\\"x\\\"}}\")",
         "map: #{\"a\": [1, 2.5, (), true], \"b\": #{\"c\": \"x\"}}"},
        {"Fn(\"abc\").name", "string: \"abc\""},
    });
}

// Mixed int and float arguments to min and max return the float (max(1, 2.5) is 2.5), and a
// decimal against an int returns a decimal. parse_int and parse_float trim surrounding spaces, but
// parse_decimal(" 1") fails. Floats round halves away from zero (-2.5 gives -3.0). Decimal round()
// sends a half to the even neighbour (2.5 gives 2, 3.5 gives 4), so 1.005.round(2) is 1.00 while
// round_half_up(2) is 1.01. to_int drops the fraction toward zero. sqrt has no i64 overload.
TEST(LogicAndMath, Functions) {
    check_with_packages({
        {"[min(1, 2), max(1, 2), max(1, 2.5), min(3, 1.5)]", "array: [1, 2, 2.5, 1.5]"},
        {"max(parse_decimal(\"1.5\"), 2)", "decimal: 2"},
        {"[parse_int(\" 42 \"), parse_int(\"-ff\", 16), parse_int(\"101\", 2)]", "array: [42, -255, 5]"},
        {"parse_int(\"x1\")", "error: Error parsing integer number 'x1': invalid digit found in string (line 1, position 1)"},
        {"parse_int(\"\")", "error: Error parsing integer number '': cannot parse integer from empty string (line 1, position 1)"},
        {"parse_int(\"99999999999999999999\")", "error: Error parsing integer number '99999999999999999999': number too large to fit in target type (line 1, position 1)"},
        {"parse_int(\"1\", 1)", "error: Invalid radix: '1' (line 1, position 1)"},
        {"[parse_float(\"1e3\"), parse_float(\" 2.5 \")]", "array: [1000.0, 2.5]"},
        {"parse_float(\"abc\")", "error: Error parsing floating-point number 'abc': invalid float literal (line 1, position 1)"},
        {"[parse_decimal(\"1.50\"), parse_decimal(\"2.5E2\")]", "array: [1.50, 250]"},
        {"parse_decimal(\"abc\")", "error: Error parsing decimal number 'abc': Failed to parse (line 1, position 1)"},
        {"parse_decimal(\" 1\")", "error: Error parsing decimal number ' 1': Failed to parse (line 1, position 1)"},
        {"[3.7.to_int(), (-3.7).to_int(), 'a'.to_int(), parse_decimal(\"9.99\").to_int()]", "array: [3, -3, 97, 9]"},
        {"1e20.to_int()", "error: Integer overflow: to_int(1e20) (line 1, position 6)"},
        {"[1.to_float(), 0.1.to_decimal(), 5.to_decimal()]", "array: [1.0, 0.1, 5]"},
        {"[2.5.floor, 2.5.ceiling, 2.5.round, (-2.5).round, 2.7.int, sqrt(16.0)]",
         "array: [2.0, 3.0, 3.0, -3.0, 2.0, 4.0]"},
        {"let d = parse_decimal(\"2.5\"); [d.round(), parse_decimal(\"3.5\").round(), d.floor, d.ceiling, d.fraction]",
         "array: [2, 4, 2, 3, 0.5]"},
        {"let d = parse_decimal(\"1.005\"); [d.round(2), d.round_half_up(2), d.round_down(1), d.round_up(0), parse_decimal(\"1.5\").round(2)]",
         "array: [1.00, 1.01, 1.0, 2, 1.5]"},
        {"parse_decimal(\"1.5\").round_up(-1)", "error: Invalid number of digits for rounding: -1 (line 1, position 22)"},
        {"sqrt(4)", "error: Function not found: sqrt (i64) (line 1, position 1)"},
        {"[PI() > 3.14, E() < 2.72, 1.0.is_finite, (1.0 / 0).is_infinite]", "array: [true, true, true, true]"},
        {"sqrt(parse_decimal(\"-1\"))", "error: Error taking the square root of -1 (line 1, position 1)"},
    });
}

// Array functions, including the edge cases of their positions. A negative position counts from
// the end, and one further back than the start reads the first element, so get(-10) on [1, 2, 3]
// is 1, while get(5) is (). insert(-1, 9) places 9 before the last element. A comparer may return
// an integer or a Boolean. A method call through a map property or an index changes the stored
// array in place, while calling a non-pure method on a constant is an error. A closure that pushes
// onto the array it iterates leaves that array as it was: [1, 2].
TEST(ArrayPackage, Functions) {
    check_with_packages({
        {"let a = [1, 2, 3]; [a.len(), a.len, a.is_empty(), a.get(-10), a.get(5)]", "array: [3, 3, false, 1, ()]"},
        {"let a = [1, 2]; a.push(3); a.insert(0, 0); a.insert(-1, 9); a", "array: [0, 1, 2, 9, 3]"},
        {"let a = [1]; a.pad(3, 0); a.append([7]); a", "array: [1, 0, 0, 7]"},
        {"let a = [1, 2, 3]; [a.pop(), a.shift(), a]", "array: [3, 1, [2]]"},
        {"let a = [1, 2, 3, 4]; a.remove(1); a.reverse(); a", "array: [4, 3, 1]"},
        {"let a = [1, 2, 3, 4, 5]; a.truncate(4); a.chop(2); a", "array: [3, 4]"},
        {"let a = [1, 2, 3, 4, 5]; a.splice(1, 2, [9]); a", "array: [1, 9, 4, 5]"},
        {"let a = [1, 2, 3, 4, 5]; [a.extract(1, 2), a.extract(-2), a.extract(1..3)]", "array: [[2, 3], [4, 5], [2, 3]]"},
        // An end before the start is raised to it: `..=` then takes the start's element.
        {"let a = [1, 2, 3, 4, 5];"
         " [a.extract(0..=-1), a.extract(2..=1), a.extract(2..1), a.extract(-3..=1), a.extract(9..=1)]",
         "array: [[1], [3], [], [1, 2], []]"},
        {"let a = [1, 2, 3, 4]; let t = a.split(2); [a, t]", "array: [[1, 2], [3, 4]]"},
        {"let a = [1, 2, 3, 4]; let d = a.drain(|x| x % 2 == 0); [a, d]", "array: [[1, 3], [2, 4]]"},
        {"let a = [1, 2, 3, 4]; let r = a.retain(|x| x > 2); [a, r]", "array: [[3, 4], [1, 2]]"},
        {"let a = [1, 2, 3]; [a.contains(2), 2 in a, a.index_of(3), a.index_of(|x| x > 1), a.index_of(9)]",
         "array: [true, true, 2, 1, -1]"},
        {"let a = [1, 2, 3]; [a.find(|x| x > 1), a.find_map(|x| if x > 2 { x * 10 })]", "array: [2, 30]"},
        {"[1, 2, 3].filter(|x, i| i != 1)", "array: [1, 3]"},
        {"[1, 2, 3].map(|x| x * 2)", "array: [2, 4, 6]"},
        {"[1, 2, 3].map(|| this + 1)", "array: [2, 3, 4]"},
        {"[[1, 2].some(|x| x > 1), [1, 2].all(|x| x > 1), [].all(|x| false)]", "array: [true, false, true]"},
        {"let a = [1, 2, 3]; a.for_each(|| this *= 10); a", "array: [10, 20, 30]"},
        {"[[1, 2, 3].reduce(|s, x| s + x, 0), [1, 2, 3].reduce_rev(|s, x| s + x * 10, \"\")]",
         "array: [6, \"302010\"]"},
        {"let a = [1, 1, 2, 2, 1]; a.dedup(); a", "array: [1, 2, 1]"},
        {"zip([1, 2, 3], [10, 20], |a, b| a + b)", "array: [11, 22]"},
        {"let a = [3, 1, 2]; a.sort(); a", "array: [1, 2, 3]"},
        {"let a = [3, 1, 2]; a.sort_desc(); a", "array: [3, 2, 1]"},
        {"let a = [\"b\", \"c\", \"a\"]; a.sort(|x, y| if x < y { 1 } else if x > y { -1 } else { 0 }); a",
         "array: [\"c\", \"b\", \"a\"]"},
        {"let a = [3, 1, 2]; a.sort(|x, y| 1); a.len()", "i64: 3"},
        // A Boolean comparer: true puts the first argument first.
        {"let a = [3, 1, 2]; a.sort(|x, y| x < y); a", "array: [1, 2, 3]"},
        {"let a = [3, 1, 2, 1]; a.sort(|x, y| x >= y); a", "array: [3, 2, 1, 1]"},
        {"[\"bb\", \"a\", \"ccc\"].order(|x, y| x.len() < y.len())", "array: [\"a\", \"bb\", \"ccc\"]"},
        {"[1, \"a\"].sort()", "error: Function not found: elements of different types cannot be sorted (line 1, position 10)"},
        {"let a = [3, 1, 2]; [a.order(), a]", "array: [[1, 2, 3], [3, 1, 2]]"},
        {"const A = [1]; A.push(2)", "error: Non-pure method 'push' cannot be called on constant (line 1, position 18)"},
        {"let m = #{list: [1]}; m.list.push(2); m.list.push(3); m", "map: #{\"list\": [1, 2, 3]}"},
        {"let a = [[1], [2]]; a[1].push(5); a", "array: [[1], [2, 5]]"},
        {"let a = [1]; push(a, 2); a", "array: [1, 2]"},
        {"fn twice(x) { x * 2 } fn big(x) { x > 2 } [[1, 2].map(\"twice\"), [1, 3].filter(\"big\")]",
         "array: [[2, 4], [3]]"},
        {"fn big(x) { x > 2 } [[1, 3].index_of(\"big\"), [\"a\", \"small\"].index_of(\"small\")]",
         "array: [1, 1]"},
        {"let a = [1, 2]; a.for_each(|| a.push(3)); a", "array: [1, 2]"},
    });
}

// Map and bit-field functions. The property form m.len gives () while m.len() gives 2, and keys()
// comes back sorted (["a", "b"] for #{b, a}). mixin overwrites existing keys but fill_with only
// adds missing ones, so b stays 2 and c is added. to_json writes a curried Fn as an array of its
// name followed by its curried arguments. Bit example: 0xff.get_bits(4, 2) reads bits 4 and 5,
// giving 3, and set_bits(4, 4, 0xff) stores the low four bits of the value at bits 4 to 7, giving
// 240.
TEST(MapAndBitFieldPackages, Functions) {
    check_with_packages({
        {"let m = #{b: 2, a: 1}; [m.len(), m.len, m.keys(), m.values(), m.contains(\"a\"), m.get(\"z\")]",
         "array: [2, (), [\"a\", \"b\"], [1, 2], true, ()]"},
        {"let m = #{a: 1}; m.set(\"b\", 2); m.remove(\"a\"); m", "map: #{\"b\": 2}"},
        {"let m = #{a: 1}; m.mixin(#{a: 5, b: 2}); m.fill_with(#{b: 9, c: 3}); m", "map: #{\"a\": 5, \"b\": 2, \"c\": 3}"},
        {"#{a: 1} + #{b: 2}", "map: #{\"a\": 1, \"b\": 2}"},
        {"let m = #{a: 1, b: 2}; [m.map(|k, v| v * 10), m.filter(|k, v| v > 1)]",
         "array: [#{\"a\": 10, \"b\": 20}, #{\"b\": 2}]"},
        {"let m = #{a: 1, b: 2}; let d = m.drain(|k, v| k == \"a\"); [m, d]", "array: [#{\"b\": 2}, #{\"a\": 1}]"},
        {"#{a: [#{b: 42}]}.to_json()", "string: \"{\\\"a\\\":[{\\\"b\\\":42}]}\""},
        {"#{a: [Fn(\"abc\").curry(42).curry(123)]}.to_json()", "string: \"{\\\"a\\\":[[\\\"abc\\\",42,123]]}\""},
        {"#{a: (), b: 1.0, c: 'x', d: \"q\\\"\"}.to_json()",
         "string: \"{\\\"a\\\":null,\\\"b\\\":1.0,\\\"c\\\":'x',\\\"d\\\":\\\"q\\\\\\\"\\\"}\""},
        {"let n = 0; n.set_bit(3, true); [n, n.get_bit(3), 0xff.get_bits(4, 2), 0xf0.get_bits(4..8)]",
         "array: [8, true, 3, 15]"},
        {"let n = 0; n.set_bits(4, 4, 0xff); n", "i64: 240"},
        {"5.get_bit(99)", "error: Bit-field index 99 out of bounds: only 64 bits in bit-field (line 1, position 3)"},
    });
}

// len counts characters while bytes counts UTF-8 bytes: "héllo" has 5 and 6. The pad cases show
// the size limit applies to bytes. 65536 copies of 'x' pass while 65537 fail, and 32768 copies of
// "é" (65536 bytes) pass while 32769 copies (65538 bytes) fail. The padded "é" case has 8
// characters: é, then two whole copies of "abç", then 'a'. That is 2 + 4 + 4 + 1 = 11 bytes. A
// string's to_upper turns ß into SS, but the character form keeps 'ß'. trim changes the string in
// place and returns ().
TEST(StringPackage, Functions) {
    check_with_packages({
        {"let s = \"héllo\"; [s.len(), s.len, s.bytes, s.is_empty]", "array: [5, 5, 6, false]"},
        {"let s = \"hello\"; [s.get(1), s.get(-1), s.get(9)]", "array: ['e', 'o', ()]"},
        {"\"abc\".to_chars()", "array: ['a', 'b', 'c']"},
        {"let s = \"hello\"; [s.contains(\"ell\"), s.contains('z'), s.starts_with(\"he\"), s.ends_with('o')]",
         "array: [true, false, true, true]"},
        {"let s = \"héllo\"; [s.index_of('l'), s.index_of(\"l\", 3), s.index_of(\"z\"), s.index_of('h', 9)]",
         "array: [2, 3, -1, -1]"},
        {"let s = \"hello\"; [s.sub_string(1, 3), s.sub_string(-2), s.sub_string(1..=2), s.sub_string(2, -1)]",
         "array: [\"ell\", \"lo\", \"el\", \"\"]"},
        {"let s = \"hello\";"
         " [s.sub_string(1..=0), s.sub_string(1..0), s.sub_string(4..=-2), s.sub_string(5..=5), s.sub_string(0..)]",
         "array: [\"e\", \"\", \"o\", \"\", \"hello\"]"},
        {"let s = \"hello\"; s.crop(1, 3); s", "string: \"ell\""},
        {"[\"a b  c\".split(), \"a,b,c\".split(\",\"), \"a,b,c\".split(',', 2), \"abc\".split(1), \"a,b,c\".split_rev(\",\", 2)]",
         "array: [[\"a\", \"b\", \"c\"], [\"a\", \"b\", \"c\"], [\"a\", \"b,c\"], [\"a\", \"bc\"], [\"c\", \"a,b\"]]"},
        {"let s = \"banana\"; s.replace(\"an\", \"AN\"); s", "string: \"bANANa\""},
        {"let s = \"banana\"; s.remove('a'); s", "string: \"bnn\""},
        {"let s = \"ab\"; s.pad(5, \"xy\"); s", "string: \"abxyx\""},
        {"let s = \"x\"; s.pad(70000, '-')", "error: Length of string too large"},
        // Made whole copies first, then the characters of one more that fit.
        {"let s = \"\u00e9\"; s.pad(8, \"ab\u00e7\"); [s, s.len(), s.bytes()]",
         "array: [\"\u00e9ab\u00e7ab\u00e7a\", 8, 11]"},
        {"let s = \"\"; s.pad(65536, 'x'); s.len()", "i64: 65536"},
        {"let s = \"\"; s.pad(65537, 'x'); s.len()", "error: Length of string too large"},
        {"let s = \"\"; s.pad(32768, \"\u00e9\"); s.bytes()", "i64: 65536"},
        {"let s = \"\"; s.pad(32769, \"\u00e9\"); s.bytes()", "error: Length of string too large"},
        {"let s = \"abc\"; s.pad(9223372036854775807, \"xy\")", "error: Length of string too large"},
        {"let s = \"hello\"; [s.pop(), s.pop(2), s]", "array: ['o', \"ll\", \"he\"]"},
        {"let s = \"hello\"; s.truncate(2); s", "string: \"he\""},
        {"let s = \"  hi \\n\"; s.trim(); s", "string: \"hi\""},
        {"[\"Straße\".to_upper(), \"ÀB\".to_lower(), 'a'.to_upper(), 'ß'.to_upper()]",
         "array: [\"STRASSE\", \"àb\", 'A', 'ß']"},
        {"let s = \"abc\"; s.make_upper(); s", "string: \"ABC\""},
        {"[min(\"b\", \"a\"), max('x', 'y')]", "array: [\"a\", 'y']"},
        {"let s = \"a\"; s.append(1); s", "string: \"a1\""},
        {"\"hello\".trim()", "(): ()"},
    });
}

}  // namespace

namespace {

// Script functions used by name in the older callback forms.
const std::string NAMED =
    "fn big(x) { x > 1 } fn twice(x) { x * 2 } fn add(a, b) { a + b } fn desc(a, b) { b - a } "
    "fn same(a, b) { a == b } ";

}  // namespace

// Callbacks given as function names rather than closures, resolved against the script functions in
// NAMED. The scripts are prefixed with NAMED, so error positions count from the start of the
// combined text. NAMED is 114 characters long, so "map" in the appended script sits at 114 + 11 =
// 125, and the "+" inside add sits at 60. reduce without an initial value starts its state at (),
// so add((), 1) fails on "+" and the error gains a second line naming the call.
TEST(ArrayPackage, CallbacksNamedByString) {
    // Kept as written, so that each expected text can be paired with its prefixed script by
    // position.
    std::initializer_list<ScriptCase> cases = {
        {"[1, 2, 3].map(\"twice\")", "array: [2, 4, 6]"},
        {"[1, 2, 3].filter(\"big\")", "array: [2, 3]"},
        {"[[1, 2].some(\"big\"), [1, 2].all(\"big\")]", "array: [true, false]"},
        {"[[1, 2, 3].reduce(\"add\", 0), [1, 2, 3].reduce_rev(\"add\", 10)]", "array: [6, 16]"},
        {"[1, 2, 3].reduce(\"add\")", "error: Function not found: + ((), i64) (line 1, position 60)\n"
                                      "in call to function 'add' (line 1, position 125)"},
        {"let a = [1, 3, 2]; a.sort(\"desc\"); a", "array: [3, 2, 1]"},
        {"let a = [1, 2, 3]; let d = a.drain(\"big\"); [a, d]", "array: [[1], [2, 3]]"},
        {"let a = [1, 2, 3]; let r = a.retain(\"big\"); [a, r]", "array: [[2, 3], [1]]"},
        {"let a = [1, 1, 2]; a.dedup(\"same\"); a", "array: [1, 2]"},
        {"[1, 2, 3].index_of(\"big\")", "i64: 1"},
        {"[1, 2, 3].map(\"missing\")", "error: Function not found: missing (i64) (line 1, position 125)"},
    };
    // Holds pointers into texts, so texts must outlive every use of these cases.
    std::vector<ScriptCase> with_functions;
    // Owns the prefixed script strings that the cases point into.
    std::vector<std::string> texts;
    // Every string is added before any pointer is taken. A push_back that reallocates can move the
    // strings, which would leave earlier c_str pointers dangling.
    for (const auto& c : cases) texts.push_back(NAMED + c.script);
    // Indexes the initializer list in step with texts, pairing the i-th prefixed script with the
    // i-th original expected text.
    for (std::size_t i = 0; i < texts.size(); ++i) with_functions.push_back({texts[i].c_str(), cases.begin()[i].expected});
    // check_with_packages accepts only a braced list, so this list, built at run time, is run here
    // with the same engine setup.
    rhai::Engine engine;
    rhai::register_standard_packages(engine.natives());
    // All scripts share this one engine, and each one carries its own copy of the NAMED functions
    // in its text.
    for (const auto& c : with_functions) {
        // A script that fails to compile stops the test here, and the failing text is printed.
        auto script = engine.compile(c.script);
        ASSERT_TRUE(script) << c.script;
        // Each compiled script is run on its own; the result holds either a value or an error.
        auto r = engine.run(*script);
        // Builds the same "type: debug" or "error: display" text that the expected strings use. An
        // error raised inside a called script function displays over two lines.
        std::string got = r ? std::string(r->type_name()) + ": " + r->to_debug() : "error: " + r.error().display();
        // On a mismatch the full text is reported, including the NAMED prefix.
        EXPECT_EQ(got, c.expected) << "script: " << c.script;
    }
}

// Function pointers (and blobs) have no `==`: comparing them, also inside
// arrays and through `contains`, `in` and `dedup`, is an error.
TEST(ArrayPackage, ValuesWithoutEqualityAreErrors) {
    // A mismatch of types compares as unequal rather than failing, so [Fn("a")] == [1] is false
    // and 1 in ["1", 1] is true. A Fn against another Fn, even nested inside arrays or maps, has
    // no "==" and raises an error. A dedup that fails partway leaves the array whole, with both Fn
    // values still present.
    check_with_packages({
        {"[Fn(\"a\")].contains(Fn(\"a\"))", "error: Function not found: == (Fn, Fn) (line 1, position 11)"},
        {"Fn(\"a\") in [Fn(\"a\")]", "error: Function not found: == (Fn, Fn) (line 1, position 9)"},
        {"let a = [Fn(\"a\"), Fn(\"a\")]; a.dedup(); a", "error: Function not found: == (Fn, Fn) (line 1, position 31)"},
        {"[[Fn(\"a\")]] == [[Fn(\"a\")]]", "error: Function not found: == (Fn, Fn) (line 1, position 13)"},
        {"#{f: Fn(\"a\")} == #{f: Fn(\"a\")}", "error: Function not found: == (Fn, Fn) (line 1, position 15)"},
        {"[1.0].contains(parse_decimal(\"1\"))", "error: Function not found: == (f64, decimal) (line 1, position 7)"},
        // Mismatched types are simply unequal; a failed `dedup` leaves the array whole.
        {"[[1, Fn(\"a\")].contains(\"x\"), [Fn(\"a\")] == [1], 1 in [\"1\", 1]]", "array: [false, false, true]"},
        {"let a = [1, Fn(\"a\"), Fn(\"a\")]; try { a.dedup(); } catch { } a", "array: [1, Fn(a), Fn(a)]"},
    });
}

// The three-argument is_def_fn finds methods defined on a type. "int" and "i64" both match the int
// method, and the count excludes this, so string.twice(n) is found with 1. The two-argument form
// does not see typed methods, and a negative count finds nothing. Called with two strings,
// is_def_fn has no matching overload.
TEST(CorePackage, IsDefFnWithTypedMethods) {
    check_with_packages({
        {"fn int.twice() { this * 2 } fn string.twice(n) { this + n } "
         "[is_def_fn(\"int\", \"twice\", 0), is_def_fn(\"i64\", \"twice\", 0), is_def_fn(\"i64\", \"twice\", 1), "
         "is_def_fn(\"string\", \"twice\", 1), is_def_fn(\"f64\", \"twice\", 0), is_def_fn(\"twice\", 0)]",
         "array: [true, true, false, true, false, false]"},
        {"fn int.twice() { this * 2 } is_def_fn(\"int\", \"twice\", -1)", "bool: false"},
        {"is_def_fn(\"int\", \"twice\")", "error: Function not found: is_def_fn (&str | ImmutableString | String, "
                                         "&str | ImmutableString | String) (line 1, position 1)"},
    });
}

// A tag travels with copies (y = x keeps 7), but results of arithmetic start at 0, and == ignores
// tags. On a map, m.tag reads the key named tag (9), while tag(m) reads the value's own tag (0). A
// closure that captured s sees a tag set after the capture, giving 5. Tags are limited to the
// range -2147483648 to 2147483647.
TEST(CorePackage, ValueTags) {
    // Each element of the resulting array reads one tag rule, in the order listed.
    check_with_packages({
        {"let x = 42; x.set_tag(7); let y = x; [x.tag, y.tag, tag(x), (x + 1).tag, 5.tag, x == 42]",
         "array: [7, 7, 7, 0, 0, true]"},
        {"let a = [1]; set_tag(a, -3); a.push(2); let m = #{tag: 9}; [a.tag, a, m.tag, tag(m)]",
         "array: [-3, [1, 2], 9, 0]"},
        {"let a = [1, 2]; a[1].set_tag(4); [a[0].tag, a[1].tag]", "array: [0, 4]"},
        {"let s = \"ab\"; let f = || s; s.set_tag(5); [s.tag, f.call().tag]", "array: [5, 5]"},
        {"let x = 1; x.set_tag(2147483647); x.set_tag(-2147483648); x.tag", "i64: -2147483648"},
        {"let x = 1; x.set_tag(2147483648)",
         "error: Tag 2147483648 is out of range: it must lie between -2147483648 and 2147483647 (line 1, position 14)"},
        {"const X = 1; X.set_tag(3)", "error: Non-pure method 'set_tag' cannot be called on constant (line 1, position 16)"},
        {"let x = 1; x.set_tag(\"a\")",
         "error: Function not found: set_tag (i64, &str | ImmutableString | String) (line 1, position 14)"},
    });
}

// tag also works as a writable property, including compound assignment: 1 plus 41 gives 42. On a
// map, the assignment writes a key instead. Assigning a string fails because no setter takes one,
// and an out-of-range number gives the same error as set_tag. The last case shows that a caught
// bit-field error exposes its index and length.
TEST(CorePackage, TagIsAPropertyToReadAndWrite) {
    check_with_packages({
        {"let x = 5; x.tag = 123; [x.tag, tag(x), x]", "array: [123, 123, 5]"},
        {"let x = \"a\"; x.tag = 1; x.tag += 41; x.tag", "i64: 42"},
        {"let a = [1, 2]; a[1].tag = 7; [a[0].tag, a[1].tag]", "array: [0, 7]"},
        {"let m = #{}; m.tag = 3; [m, m.tag]", "array: [#{\"tag\": 3}, 3]"},
        {"let x = 5; x.tag = \"a\";",
         "error: No writable property 'tag' - a setter is not registered for type 'i64' to handle 'string' (line 1, position 14)"},
        {"let x = 5; x.tag = 2147483648;",
         "error: Tag 2147483648 is out of range: it must lie between -2147483648 and 2147483647 (line 1, position 14)"},
        {"let r; try { 1.get_bit(-65) } catch (e) { r = [e.index, e.length] } r", "array: [-65, 64]"},
    });
}

// Characters display as themselves; their debug form (also inside arrays
// and maps, and in JSON text) is quoted like a character literal.
TEST(CorePackage, CharacterForms) {
    // to_string and interpolation give the bare character. to_debug quotes it and escapes the
    // quote and newline. Containers and JSON text use the quoted form for a character inside them.
    check_with_packages({
        {"[to_string('x'), to_debug('x'), to_debug('\\''), to_debug('\"'), to_debug('\\n'), `${'x'}`, \"\" + 'x']",
         "array: [\"x\", \"'x'\", \"'\\\\''\", \"'\\\"'\", \"'\\\\n'\", \"x\", \"x\"]"},
        {"[['x'].to_string(), #{c: 'x'}.to_string(), #{c: 'x'}.to_json()]",
         "array: [\"['x']\", \"#{\\\"c\\\": 'x'}\", \"{\\\"c\\\":'x'}\"]"},
    });
}

// split() with no argument treats a run of whitespace as one separator but still yields empty
// pieces at the edges. So " " gives ["", ""], and "a\t\nb" gives two pieces. Subtracting a string
// removes every occurrence, and "aXbXX" - "XX" leaves "aXb". Replacement scans left to right
// without overlap, so "aaaa" with "aa" becomes "bb".
TEST(StringPackage, SplittingAndRemovingEdges) {
    // The replace call runs after r is built, so r holds the subtraction results and s appears
    // changed only as the last element.
    check_with_packages({
        {"[\"  a b  c  \".split(), \"\".split(), \"x\".split(), \"a\\t\\nb\".split(), \" \".split()]",
         "array: [[\"\", \"a\", \"b\", \"c\", \"\"], [\"\"], [\"x\"], [\"a\", \"b\"], [\"\", \"\"]]"},
        {"let s = \"aXbXX\"; let r = [s - \"X\", s - \"XX\", \"ééé\" - \"é\", s - 'X']; s.replace(\"X\", \"yy\"); r + [s]",
         "array: [\"ab\", \"aXb\", \"\", \"ab\", \"ayybyyyy\"]"},
        {"let s = \"aaaa\"; s.replace(\"aa\", \"b\"); let t = \"abab\"; t.remove(\"ab\"); [s, t, \"xyz\".split_rev(\"\")]",
         "array: [\"bb\", \"\", [\"\", \"z\", \"y\", \"x\", \"\"]]"},
    });
}

// Every function that takes a range reads it as its (start, length) form: a
// negative start is 0; slicing functions raise an end before the start to
// the start (so `2..=1` keeps the element at 2), iterators and bit fields
// read such a range as empty. A length of 0, or a start past the end,
// selects nothing: `retain` then keeps the array whole, `crop` keeps nothing.
TEST(RangeArguments, EveryFunctionReadsARangeAsItsStartAndLength) {
    // Worked cases: crop(2..=1) raises the end to 2 and, being inclusive, keeps one character,
    // "l". retain returns what it removes: retain(1..=0) on [1, 2, 3] gives [1, 3] and leaves [2].
    // splice(1..0, [9]) inserts without removing, while splice(5..=7) starts past the end and
    // appends. get_bits results are masked, so (-1).get_bits(63, 1) is 1, not -1.
    check_with_packages({
        // crop
        {"let s = \"hello\"; s.crop(2..=1); s", "string: \"l\""},
        {"let s = \"hello\"; s.crop(2..1); s", "string: \"\""},
        {"let s = \"hello\"; s.crop(-3..=1); s", "string: \"he\""},
        {"let s = \"hello\"; s.crop(9..=1); s", "string: \"\""},
        {"let s = \"hello\"; s.crop(3..=9223372036854775807); s", "string: \"lo\""},
        {"let s = \"h\u00e9llo\"; s.crop(1..=1); s", "string: \"\u00e9\""},
        {"let s = \"hello\"; s.crop(1, 0); s", "string: \"\""},
        {"let s = \"hello\"; s.crop(-2); s", "string: \"lo\""},
        // drain
        {"let a = [1, 2, 3, 4, 5]; let d = a.drain(2..=1); [d, a]", "array: [[3], [1, 2, 4, 5]]"},
        {"let a = [1, 2, 3, 4, 5]; let d = a.drain(2..1); [d, a]", "array: [[], [1, 2, 3, 4, 5]]"},
        {"let a = [1, 2, 3, 4, 5]; let d = a.drain(-2..=0); [d, a]", "array: [[1], [2, 3, 4, 5]]"},
        {"let a = [1, 2, 3, 4, 5]; let d = a.drain(9..=1); [d, a]", "array: [[], [1, 2, 3, 4, 5]]"},
        {"let a = [1, 2, 3, 4, 5]; let d = a.drain(3..); [d, a]", "array: [[4, 5], [1, 2, 3]]"},
        {"let a = [1, 2, 3, 4, 5]; let d = a.drain(-2, 9); [d, a]", "array: [[4, 5], [1, 2, 3]]"},
        // splice
        {"let a = [1, 2, 3]; a.splice(1..=0, [9]); a", "array: [1, 9, 3]"},
        {"let a = [1, 2, 3]; a.splice(1..0, [9]); a", "array: [1, 9, 2, 3]"},
        {"let a = [1, 2, 3]; a.splice(5..=7, [9]); a", "array: [1, 2, 3, 9]"},
        {"let a = [1, 2, 3]; a.splice(-9..=0, [9]); a", "array: [9, 2, 3]"},
        {"let a = [1, 2, 3]; a.splice(-1, 1, [9]); a", "array: [1, 2, 9]"},
        {"let a = [1, 2, 3]; a.splice(1, -5, [9]); a", "array: [1, 9, 2, 3]"},
        {"let a = []; a.splice(3..=1, [9]); a", "array: [9]"},
        // retain
        {"let a = [1, 2, 3]; let d = a.retain(1..1); [d, a]", "array: [[], [1, 2, 3]]"},
        {"let a = [1, 2, 3]; let d = a.retain(5..7); [d, a]", "array: [[], [1, 2, 3]]"},
        {"let a = [1, 2, 3]; let d = a.retain(1, 0); [d, a]", "array: [[], [1, 2, 3]]"},
        {"let a = [1, 2, 3]; let d = a.retain(9, 2); [d, a]", "array: [[], [1, 2, 3]]"},
        {"let a = [1, 2, 3]; let d = a.retain(1..=0); [d, a]", "array: [[1, 3], [2]]"},
        {"let a = [1, 2, 3]; let d = a.retain(-2, 5); [d, a]", "array: [[1], [2, 3]]"},
        // chars and bits: a range that ends before it starts is empty
        {"let s = []; for c in \"hello\".chars(2..=1) { s.push(c); } s", "array: []"},
        {"let s = []; for c in \"hello\".chars(-2..=1) { s.push(c); } s", "array: ['h', 'e']"},
        {"let s = []; for b in 5.bits(2..=1) { s.push(b); } s", "array: []"},
        {"let s = []; for b in 5.bits(-1..2) { s.push(b); } s", "array: [true, false]"},
        // get_bits and set_bits: masked, never sign-extended; no count, no bounds check
        {"[(-1).get_bits(63, 1), (-1).get_bits(63..=63), (-1).get_bits(0..), 5.get_bits(2..=1)]",
         "array: [1, 1, -1, 0]"},
        {"[5.get_bits(99, 0), 5.get_bits(70..70), 5.get_bits(-1..2), 6.get_bits(1..)]", "array: [0, 0, 1, 3]"},
        {"5.get_bits(70..71)", "error: Bit-field index 70 out of bounds: only 64 bits in bit-field (line 1, position 3)"},
        {"let n = 0; n.set_bits(2..=1, 7); n.set_bits(99, 0, 1); n", "i64: 0"},
        {"let n = 0; n.set_bits(-1..2, 7); n", "i64: 3"},
        {"let n = 0; n.set_bits(0.., -1); n", "i64: -1"},
    });
}

// Positions, delimiters, slices, bit fields and steps at their edges, as
// Rhai reads them, one family per group: each group's rule is written once
// beside its functions.
TEST(RhaiEdges, EachFamilyReadsItsEdgesByOneRule) {
    // Worked cases: "abc".index_of("", 3) is -1, while a start of -1 counts back to 2. s[3..1] =
    // "X" keeps "hel" before the start and "ello" from index 1 on, giving "helXello". A stepped
    // range stops at a value whose next step would overflow. range(1, 10, max) yields nothing,
    // range(0, 10, max) yields 0, and range(max - 2..=max, 1) never yields max. The decimal case
    // with step top stops the same way.
    check_with_packages({
        // Searching: an empty string finds nothing, not even "", and neither
        // does a start further back than any string reaches.
        {"[\"\".index_of(\"\"), \"\".index_of(\"\", 0), \"\".index_of(\"\", -1), \"\".index_of('a', 0)]",
         "array: [-1, -1, -1, -1]"},
        {"fn evaluate(path, root) { path.index_of(root) == 0 } [evaluate(\"\", \"\"), evaluate(\"ab\", \"\")]",
         "array: [false, true]"},
        {"let s = \"abc\"; [s.index_of(\"\"), s.index_of(\"\", 2), s.index_of(\"\", 3), s.index_of(\"\", -1)]",
         "array: [0, 2, -1, 2]"},
        {"let s = \"abc\"; [s.index_of(\"b\", -9223372036854775808), s.index_of('b', -9223372036854775807),"
         " s.index_of(\"b\", -9)]",
         "array: [-1, 1, 1]"},
        // Splitting at an index: 0 or less counts from the end.
        {"let s = \"hello\"; [s.split(0), s.split(-2), s.split(-9), s.split(-9223372036854775808), s.split(9),"
         " \"\".split(0)]",
         "array: [[\"hello\", \"\"], [\"hel\", \"lo\"], [\"\", \"hello\"], [\"\", \"hello\"], [\"hello\", \"\"],"
         " [\"\", \"\"]]"},
        // Splitting on a delimiter: the empty one occurs at every character
        // boundary, both ends included.
        {"let s = \"abc\"; [s.split(\"\"), s.split_rev(\"\"), s.split(\"\", 2), s.split_rev(\"\", 2)]",
         "array: [[\"\", \"a\", \"b\", \"c\", \"\"], [\"\", \"c\", \"b\", \"a\", \"\"], [\"\", \"abc\"],"
         " [\"\", \"abc\"]]"},
        {"[\"abc\".split(\"\", 3), \"abc\".split_rev(\"\", 3), \"h\u00e9l\".split(\"\"), \"h\u00e9l\".split_rev(\"\", 3),"
         " \"\".split(\"\"), \"\".split_rev(\"\"), \"ab\".split(\"\", 1), \"ab\".split_rev(\"\", 0)]",
         "array: [[\"\", \"a\", \"bc\"], [\"\", \"c\", \"ab\"], [\"\", \"h\", \"\u00e9\", \"l\", \"\"],"
         " [\"\", \"l\", \"h\u00e9\"], [\"\", \"\"], [\"\", \"\"], [\"ab\"], [\"ab\"]]"},
        {"[\"a,b,,c\".split(\",\"), \"a,b,,c\".split_rev(\",\", 2), \"aaa\".split(\"aa\"), \"aaa\".split_rev(\"aa\"),"
         " \"abc\".split('b', 9)]",
         "array: [[\"a\", \"b\", \"\", \"c\"], [\"c\", \"a,b,\"], [\"\", \"a\"], [\"\", \"a\"], [\"a\", \"c\"]]"},
        // Writing to a slice keeps what lies before its start and from its
        // end on (past the end's character for `..=`), the end not raised to
        // the start.
        {"let s = \"hello\"; s[1..=1] = \"XY\"; s", "string: \"hXYllo\""},
        {"let s = \"hello\"; s[3..1] = \"X\"; s", "string: \"helXello\""},
        {"let s = \"hello\"; s[3..=1] = \"X\"; s", "string: \"helXllo\""},
        {"let s = \"hello\"; s[3..1] += \"X\"; s", "string: \"helXello\""},
        {"let s = \"hello\"; s[4..0] = \"X\"; s", "string: \"hellXhello\""},
        {"let s = \"hello\"; s[-2..=-2] = \"X\"; s", "string: \"helXo\""},
        {"let s = \"h\u00e9llo\"; s[1..=1] = \"E\"; s", "string: \"hEllo\""},
        {"let s = \"hello\"; s[..=9] = \"X\"; s", "string: \"X\""},
        {"let s = [\"hello\", \"hello\", \"hello\"]; s[0][2..] = \"X\"; s[1][2..9223372036854775807] = \"X\";"
         " s[2][2..=9223372036854775807] = \"X\"; s",
         "array: [\"heX\", \"heX\", \"heX\"]"},
        {"let s = \"\"; s[0..=0] = \"X\"; s", "string: \"X\""},
        // Bit fields: an inclusive end names a bit, under 64 once raised to
        // just before the start; an end of the largest integer is open.
        {"5.get_bits(0..=64)", "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 3)"},
        {"5.get_bits(65..=0)", "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 3)"},
        {"5.get_bits(65..=63)", "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 3)"},
        {"let x = 0; x.set_bits(1..=64, -1); x",
         "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 14)"},
        {"for b in 5.bits(0..=64) { }",
         "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 12)"},
        {"[5.get_bits(0..=63), 5.get_bits(64..=63), (-1).get_bits(3..=9223372036854775807), 5.get_bits(0, 65),"
         " 5.get_bits(0..65)]",
         "array: [5, 0, 2305843009213693951, 5, 5]"},
        {"let x = 0; x.set_bits(60..=63, -1); x.set_bits(0..=9223372036854775807, 1); x", "i64: 1"},
        {"let s = []; for b in 1.bits(62..=9223372036854775807) { s.push(b); } s", "array: [false, false]"},
        {"let x = 182; [x[1..9223372036854775807], x[1..=9223372036854775807], x[7..=9223372036854775807]]",
         "array: [91, 91, 1]"},
        {"let x = 182; x[3..=9223372036854775807] = 0; x", "i64: 6"},
        {"let x = -1; x[60..9223372036854775807] = 0; x", "i64: 1152921504606846975"},
        {"let x = 182; x[1..9223372036854775806]",
         "error: Bit-field index 9223372036854775806 out of bounds: only 64 bits in bit-field (line 1, position 17)"},
        // Stepped ranges: a value is yielded only when the step from it
        // lands on a number.
        {"let r = []; for i in range(1, 10, 9223372036854775807) { r.push(i); } r", "array: []"},
        {"let r = []; for i in range(5, -9223372036854775808, -9223372036854775808) { r.push(i); } r",
         "array: [5]"},
        {"let r = []; for i in range(0, 10, 9223372036854775807) { r.push(i); } r", "array: [0]"},
        {"let r = []; for i in range(9223372036854775805..=9223372036854775807, 1) { r.push(i); } r",
         "array: [9223372036854775805, 9223372036854775806]"},
        {"let r = []; for i in range(-9223372036854775807, -9223372036854775808, -1) { r.push(i); } r",
         "array: [-9223372036854775807]"},
        {"let r = []; let top = parse_decimal(\"79228162514264337593543950335\");"
         " for d in range(top - 2, top, parse_decimal(\"1\")) { r.push(d); } r",
         "array: [79228162514264337593543950333, 79228162514264337593543950334]"},
        {"let r = []; let top = parse_decimal(\"79228162514264337593543950335\");"
         " for d in range(top - 1, top + 0, top) { r.push(d); } r",
         "array: []"},
    });
}
