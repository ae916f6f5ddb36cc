// Script-level behaviour: each case runs a script's top-level statements and
// compares the value (as "type: debug form") or the error text.
#include <gtest/gtest.h>

#include <string>

#include "rhai/rhai.h"
#include "script_cases.h"

namespace {

using rhai::testing::ScriptCase;

// Each case on a fresh engine without packages.
void check_all(std::initializer_list<ScriptCase> cases) {
    // The engine is default-built, so the limits some cases reach (stack depth, operation count,
    // imported modules) are whatever that default sets.
    rhai::testing::expect_results(rhai::Engine(), cases);
}

// Integer literals accept underscores, even a trailing one, and hex, octal and binary digits.
// 0xffffffffffffffff reinterprets all 64 bits and reads as -1, while 9223372036854775808 does not
// fit an i64 and becomes a float. The negative minimum still parses as an integer.
TEST(Literals, EveryForm) {
    // A doubled quote inside a string is one quote, a backslash before a line break joins the
    // lines, and #"..."# keeps backslashes. In back-tick strings a doubled back-tick is one,
    // ${...} interpolates and may nest, and \${ stays literal. Maps print with sorted keys, so b,
    // a, "c d" come out as a, b, "c d".
    check_all({
        {"42", "i64: 42"},
        {"1_000_000", "i64: 1000000"},
        {"123_", "i64: 123"},
        {"0xff", "i64: 255"},
        {"0XFF_FF", "i64: 65535"},
        {"0o17", "i64: 15"},
        {"0b1010", "i64: 10"},
        {"0xffffffffffffffff", "i64: -1"},
        {"-9223372036854775808", "i64: -9223372036854775808"},
        {"9223372036854775808", "f64: 9.223372036854776e18"},
        {"1.5", "f64: 1.5"},
        {"1e3", "f64: 1000.0"},
        {"1.5e-3", "f64: 0.0015"},
        {"42.", "f64: 42.0"},
        {"\"a\\tb\\n\"", "string: \"a\\tb\\n\""},
        {"\"\\x41\\u00e9\\U0001F600\"", "string: \"Aé😀\""},
        {"\"say \"\"hi\"\"\"", "string: \"say \\\"hi\\\"\""},
        {"\"abc\\\n   def\"", "string: \"abc  def\""},
        {"#\"raw \\n\"#", "string: \"raw \\\\n\""},
        {"'x'", "char: 'x'"},
        {"'\\''", "char: '\\''"},
        {"`a``b`", "string: \"a`b\""},
        {"`1 + 1 = ${1 + 1}!`", "string: \"1 + 1 = 2!\""},
        {"let x = [1, 2]; `x=${x} ${`in${\"ner\"}`}`", "string: \"x=[1, 2] inner\""},
        {"`\\${not}`", "string: \"${not}\""},
        {"true", "bool: true"},
        {"()", "(): ()"},
        {"[1, \"a\", 2.5, (),]", "array: [1, \"a\", 2.5, ()]"},
        {"#{b: 1, a: 2, \"c d\": 3}", "map: #{\"a\": 2, \"b\": 1, \"c d\": 3}"},
        {"#{}", "map: #{}"},
        {"/* a /* nested */ comment */ 1 // tail", "i64: 1"},
    });
}

// << binds tighter than +, so 1 + 2 << 3 is 1 + 16 = 17. ** is right-associative (2 ** 9 = 512)
// and applies after unary minus ((-2) ** 2 = 4). 5 & 3 | 8 ^ 1 evaluates as ((5 & 3) | 8) ^ 1 = (1
// | 8) ^ 1 = 8.
TEST(Operators, PrecedenceAndAssociativity) {
    check_all({
        {"1 + 2 * 3", "i64: 7"},
        {"1 + 2 << 3", "i64: 17"},
        {"2 ** 3 ** 2", "i64: 512"},
        {"-2 ** 2", "i64: 4"},
        {"10 - 4 - 3", "i64: 3"},
        {"7 / 2", "i64: 3"},
        {"-7 / 2", "i64: -3"},
        {"-7 % 3", "i64: -1"},
        {"1 < 2 && 2 < 3 || false", "bool: true"},
        {"5 & 3 | 8 ^ 1", "i64: 8"},
        {"1 << -1", "i64: 0"},
        {"-8 >> 1", "i64: -4"},
        {"1 << 64", "i64: 0"},
        {"-1 >> 70", "i64: -1"},
        {"1 + 2.5", "f64: 3.5"},
        {"7.5 % 2", "f64: 1.5"},
        {"2 ** 0.5 > 1.41", "bool: true"},
        {"1.0 / 0", "f64: inf"},
        {"0.1 + 0.2 == 0.3", "bool: true"},
        {"1 == 1.0", "bool: true"},
        {"42 == \"42\"", "bool: false"},
        {"42 != \"42\"", "bool: true"},
        {"() == ()", "bool: true"},
        {"'x' == \"x\"", "bool: true"},
        {"\"abc\" < \"abd\"", "bool: true"},
        {"[1, 2] == [1, 2]", "bool: true"},
        {"[1, \"a\"] == [1, 2]", "bool: false"},
        {"#{a: 1} == #{a: 1}", "bool: true"},
        {"true & false", "bool: false"},
        {"2 in [1, 2, 3]", "bool: true"},
        {"\"b\" in \"abc\"", "bool: true"},
        {"'z' !in \"abc\"", "bool: true"},
        {"\"a\" in #{a: 1}", "bool: true"},
        {"3 in 1..3", "bool: false"},
        {"3 in 1..=3", "bool: true"},
        {"1..5", "range: 1..5"},
        {"1..=5", "range=: 1..=5"},
        {"() ?? 5", "i64: 5"},
        {"1 ?? 5", "i64: 1"},
        {"let m = (); m?.x", "(): ()"},
        {"let m = #{a: #{b: 3}}; m?.a?.b", "i64: 3"},
        {"\"foo\" + 123", "string: \"foo123\""},
        {"1 + 2 + \"x\"", "string: \"3x\""},
        {"\"x\" + ()", "string: \"x\""},
        {"'a' + 'b'", "string: \"ab\""},
        {"\"banana\" - \"an\"", "string: \"ba\""},
        {"\"banana\" - 'a'", "string: \"bnn\""},
        {"!true", "bool: false"},
        {"[1] + [2]", "array: [1, 2]"},
    });
}

// Overflow and division errors name the operation with both operands. For x /= 0 the compound
// assignment is reported as the plain 1 / 0, at the operator's position 14.
TEST(Operators, ArithmeticErrors) {
    // Not-found errors list the argument types, with strings shown as "&str | ImmutableString |
    // String". A non-bool operand of && or a computed if condition fails only at run time. The
    // error points at the operand (position 12) or at the condition's + (position 6).
    check_all({
        {"9223372036854775807 + 1", "error: Addition overflow: 9223372036854775807 + 1"},
        {"-9223372036854775808 - 1", "error: Subtraction overflow: -9223372036854775808 - 1"},
        {"4611686018427387904 * 2", "error: Multiplication overflow: 4611686018427387904 * 2"},
        {"1 / 0", "error: Division by zero: 1 / 0"},
        {"-9223372036854775808 / -1", "error: Division overflow: -9223372036854775808 / -1"},
        {"5 % 0", "error: Modulo division by zero or overflow: 5 % 0"},
        {"2 ** -1", "error: Integer raised to a negative power: 2 ** -1"},
        {"2 ** 64", "error: Exponential overflow: 2 ** 64"},
        {"let x = -9223372036854775808; -x", "error: Negation overflow: --9223372036854775808"},
        {"let x = 1; x /= 0", "error: Division by zero: 1 / 0 (line 1, position 14)"},
        {"!1", "error: Function not found: ! (i64) (line 1, position 1)"},
        {"'a' + 1", "error: Function not found: + (char, i64) (line 1, position 5)"},
        {"[1] < [2]", "error: Function not found: < (array, array) (line 1, position 5)"},
        {"\"a\" * 2", "error: Function not found: * (&str | ImmutableString | String, i64) (line 1, position 5)"},
        {"let x = 1; x && true || x", "error: Data type incorrect: i64 (expecting bool) (line 1, position 12)"},
        {"if 1 + 1 { 1 }", "error: Data type incorrect: i64 (expecting bool) (line 1, position 6)"},
    });
}

// An if without else, or a loop without a break value, gives (), and break i * 10 makes the loop's
// value 30. An if written as a statement is not an operand: if ... { 1 } else { 2 } + 3 is the if
// followed by +3, giving 3, while the parenthesised form gives 4. A try statement's value is ()
// once something is thrown, a bare throw inside catch rethrows, and exit escapes try.
TEST(Statements, ControlFlowAndValues) {
    // (x, i) binds each element and its index, so the loop sums 5*0 + 6*1 + 7*2 = 20. Skipping
    // evens in 0..10 sums 1+3+5+7+9 = 25. In do-while, continue restarts the body without testing
    // the condition, so i reaches 3 and n is 1 though the condition is i < 2. An exact switch case
    // whose guard fails skips the range cases and takes the default. 1.0 does not match the
    // integer case 1, but 1.5 matches the integer range 0..3.
    check_all({
        {"let x = 5; if x > 3 { \"big\" } else { \"small\" }", "string: \"big\""},
        {"if false { 1 }", "(): ()"},
        {"let x = 0; if x == 1 { 1 } else if x == 0 { 2 } else { 3 }", "i64: 2"},
        {"let i = 0; while i < 10 { i += 1; } i", "i64: 10"},
        {"let i = 0; loop { i += 1; if i == 7 { break; } } i", "i64: 7"},
        {"let i = 0; let v = loop { i += 1; if i == 3 { break i * 10; } }; v", "i64: 30"},
        {"let i = 0; do { i += 1; } while i < 5; i", "i64: 5"},
        {"let i = 0; do { i += 1; } until i >= 4; i", "i64: 4"},
        {"let s = 0; for x in 1..=4 { s += x; } s", "i64: 10"},
        {"let s = 0; for x in ..4 { s += x; } s", "i64: 6"},
        {"let s = \"\"; for c in \"héllo\" { s = c + s; } s", "string: \"olléh\""},
        {"let s = 0; for (x, i) in [5, 6, 7] { s += x * i; } s", "i64: 20"},
        {"let s = 0; for x in 0..10 { if x % 2 == 0 { continue; } s += x; } s", "i64: 25"},
        {"for x in #{a: 1}.a { }", "error: For loop expects iterable type (line 1, position 18)"},
        {"let x = 1; { let x = 2; } x", "i64: 1"},
        {"let x = 1; let x = x + 1; x", "i64: 2"},
        {"let x; x", "(): ()"},
        {"let v = { let a = 2; a * 3 }; v", "i64: 6"},
        {"if true { 1 } else { 2 } + 3", "i64: 3"},
        {"let v = (if true { 1 } else { 2 }) + 3; v", "i64: 4"},
        {"while false { } [1, 2]", "array: [1, 2]"},
        {"{ 5 } [1][0]", "i64: 1"},
        {"let m = #{a: 1}; `${#{b: m.a}}`", "string: \"#{\\\"b\\\": 1}\""},
        {"let x = 1; x = 2;", "(): ()"},
        {"switch 2 { 1 => \"one\", 2 | 3 => \"two or three\", _ => \"other\" }", "string: \"two or three\""},
        {"switch 1.5 { 0..3 => \"low\", _ => \"high\" }", "string: \"low\""},
        {"switch 1.0 { 1 => \"int\", _ => \"no\" }", "string: \"no\""},
        {"switch 5 { 1 => 1 }", "(): ()"},
        {"let x = 4; switch x { 4 if x > 10 => 1, 4 => 2, _ => 3 }", "i64: 2"},
        {"switch \"a\" { \"a\" => { 10 } \"b\" => 20 }", "i64: 10"},
        {"switch [1, 2] { [1, 2] => \"pair\", _ => \"no\" }", "string: \"pair\""},
        // A range value matches the case of the same range, and only that one.
        {"let x = 1..42; switch x { 1 => (), 2 => 'a', 1..42 => true }", "bool: true"},
        {"let x = 1..42; switch x { 1..=41 => 1, 1..43 => 2, 0..42 => 3, _ => 4 }", "i64: 4"},
        {"let x = 1..=41; switch x { 1..42 => 1, 1..=41 => 2 }", "i64: 2"},
        {"try { throw 42; } catch (e) { e + 1 }", "(): ()"},
        {"let r = 0; try { throw 42; } catch (e) { r = e; } r", "i64: 42"},
        {"let r = 0; try { throw; } catch (e) { r = e; } r", "(): ()"},
        {"let r; try { [1][5] } catch (e) { r = e.message; } r",
         "string: \"Array index 5 out of bounds: only 1 element in array\""},
        {"throw \"boom\"", "error: Runtime error: boom (line 1, position 1)"},
        {"throw", "error: Runtime error (line 1, position 1)"},
        {"throw [1, 2]", "error: Runtime error: [1, 2] (line 1, position 1)"},
        {"try { try { throw 1; } catch { throw; } } catch (e) { e }", "(): ()"},
        {"let r; try { try { throw 1; } catch { throw; } } catch (e) { r = e; } r", "i64: 1"},
        {"return 5; 6", "i64: 5"},
        {"let i = 0; let n = 0; do { i += 1; if i < 3 { continue; } n += 1; } while i < 2; [i, n]",
         "array: [3, 1]"},
        {"switch 2 { 2 if false => \"exact\", 0..5 => \"range\", _ => \"default\" }", "string: \"default\""},
        {"let r = []; for x in [1, (), 3] { r += x ?? continue; } r", "array: [1, 3]"},
        {"let a = (); a?[0]", "(): ()"},
        {"let a = [1, 2, 3]; a?[1]", "i64: 2"},
        {"\"hello\"[2..]", "string: \"llo\""},
        {"let m = (); m?.x = 5; m", "(): ()"},
        {"exit(7); 8", "i64: 7"},
        {"let r = 0; try { exit(3); } catch { r = 1; } r", "i64: 3"},
    });
}

// Functions overload by parameter count and are hoisted. A body cannot see the caller's locals but
// reads constants through global::. Arguments are copies, so a += [9] leaves the caller's [1]
// intact. A method-style call binds this and writes it back, so n.grow() turns 41 into 42.
TEST(Functions, CallsScopingAndMethods) {
    // Method-style calls count only the explicit arguments: 5.f() does not reach f(x), nor does
    // 5.f(1) reach f(x, y), and the error lists the receiver's type first. `in` is resolved
    // through a function named contains, so a script definition makes 5 in 6 true. A typed method
    // such as int.double matches only that receiver type and is not callable plainly. A call
    // written with ! runs in the caller's scope, so bump!(41) raises total to 42.
    check_all({
        {"fn add(a, b) { a + b } add(2, 3)", "i64: 5"},
        {"fn f() { 1 } fn f(x) { x } fn f(x, y) { x + y } [f(), f(5), f(1, 2)]", "array: [1, 5, 3]"},
        {"later(); fn later() { \"hoisted\" }", "string: \"hoisted\""},
        {"fn f(x) { return x * 2; 0 } f(4)", "i64: 8"},
        {"let x = 10; fn f() { x } f()",
         "error: Variable not found: x (line 1, position 22)\nin call to function 'f' (line 1, position 26)"},
        {"const LIMIT = 3; fn f() { global::LIMIT } f()", "i64: 3"},
        {"fn f(a) { a += [9]; a } let x = [1]; f(x); x", "array: [1]"},
        {"fn grow() { this += 1; } let n = 41; n.grow(); n", "i64: 42"},
        {"fn add(y) { this + y } let n = 40; n.add(2)", "i64: 42"},
        {"fn f() { this } f()", "error: 'this' not bound (line 1, position 10)\nin call to function 'f' (line 1, position 17)"},
        {"fn set_x(v) { this.x = v; } let m = #{}; m.set_x(5); m", "map: #{\"x\": 5}"},
        {"fn f(x) { x } 5.f()", "error: Function not found: f (i64) (line 1, position 17)"},
        {"fn f(x, y) { x } 5.f(1)", "error: Function not found: f (i64, i64) (line 1, position 20)"},
        {"missing(1, \"a\")", "error: Function not found: missing (i64, &str | ImmutableString | String) (line 1, position 1)"},
        {"type_of(1)", "string: \"i64\""},
        {"[type_of(1.0), type_of(\"\"), type_of('c'), type_of([]), type_of(#{}), type_of(()), "
         "type_of(true), type_of(1..2), type_of(1..=2), type_of(Fn(\"f\"))]",
         "array: [\"f64\", \"string\", \"char\", \"array\", \"map\", \"()\", \"bool\", \"range\", \"range=\", \"Fn\"]"},
        {"5.type_of()", "string: \"i64\""},
        {"to_string([1, \"a\"])", "string: \"[1, \\\"a\\\"]\""},
        {"\"x\".to_debug()", "string: \"\\\"x\\\"\""},
        {"print(\"nothing shows\"); debug(1); 1", "i64: 1"},
        {"fn f(n) { if n <= 1 { 1 } else { n * f(n - 1) } } f(10)", "i64: 3628800"},
        {"fn f(x) { x * 2 } let p = Fn(\"f\"); p.call(21)", "i64: 42"},
        {"fn f(x) { x * 2 } let p = f; call(p, 4)", "i64: 8"},
        {"fn add(a, b) { a + b } let p = Fn(\"add\").curry(40); p.call(2)", "i64: 42"},
        {"fn f(x) { x } Fn(\"f\")", "Fn: Fn(f)"},
        {"Fn(\"1abc\")", "error: Function not found: 1abc (line 1, position 1)"},
        {"Fn(\"nothing\").call(1)", "error: Function not found: nothing (i64) (line 1, position 15)"},
        {"fn f() { this * 2 } let x = 21; x.call(Fn(\"f\"))", "i64: 42"},
        {"let m = #{v: 2, get: |x| this.v * x}; m.get(21)", "i64: 42"},
        {"is_def_fn(\"f\", 1); fn f(x) {} is_def_fn(\"f\", 1)", "bool: true"},
        {"fn contains(h, n) { true } 5 in 6", "bool: true"},
        {"fn int.double() { this * 2 } fn \"string\".double() { this + this } [21.double(), \"ab\".double()]",
         "array: [42, \"abab\"]"},
        {"fn int.double() { this * 2 } 1.5.double()", "error: Function not found: double (f64) (line 1, position 34)"},
        {"fn int.double() { this * 2 } [is_def_fn(\"int\", \"double\", 0), is_def_fn(\"double\", 0)]",
         "array: [true, false]"},
        {"fn int.double() { this * 2 } double(1)", "error: Function not found: double (i64) (line 1, position 30)"},
        {"fn bump(n) { total += n; let local = 1; } let total = 1; bump!(41); total", "i64: 42"},
        {"fn peek() { total } let total = 7; peek!()", "i64: 7"},
        {"fn peek() { total } let total = 7; peek()",
         "error: Variable not found: total (line 1, position 13)\nin call to function 'peek' (line 1, position 36)"},
        {"let x = 1; [is_def_var(\"x\"), is_def_var(\"y\"), { let y = 2; is_def_var(\"y\") }]",
         "array: [true, false, true]"},
    });
}

// Closures see later changes to captured variables: x set to 40 after capture gives 40 + 2 = 42,
// and each inc.call() updates the outer c. Capturing marks the variable shared, which is_shared
// reports. Errors inside a closure add an "in closure call" line.
TEST(Functions, ClosuresCaptureBySharing) {
    // Nested closures capture both the outer parameter and the outer variable: with a = 3 and x =
    // 2, g.call(3) gives 3 * 3 * 2 = 18. No push taking (array, Fn) is available here, so that
    // case ends in a not-found error.
    check_all({
        {"let x = 1; let f = |y| x + y; x = 40; f.call(2)", "i64: 42"},
        {"let f = |a, b| a * b; f.call(6, 7)", "i64: 42"},
        {"let f = || 5; f.call()", "i64: 5"},
        {"let c = 0; let inc = || { c += 1; }; inc.call(); inc.call(); c", "i64: 2"},
        {"let fs = []; for i in 0..3 { fs.push(|| i); } fs[0].call()", "error: Function not found: push (array, Fn) (line 1, position 33)"},
        {"let x = 2; let f = |a| { let g = |b| a * b * x; g.call(a) }; f.call(3)", "i64: 18"},
        {"let f = |x| x + 1; type_of(f)", "string: \"Fn\""},
        {"let f = |x| x + 1; f.is_anonymous", "bool: true"},
        {"let x = 1; let f = || x; is_shared(x)", "bool: true"},
        {"let f = |x| undefined_thing; f.call(1)",
         "error: Variable not found: undefined_thing (line 1, position 13)\nin closure call (line 1, position 32)"},
    });
}

// Negative indices count from the end for arrays and strings, and an empty array gets its own
// out-of-bounds text. String ranges clamp: 0..18 gives the whole string and 2..-18 nothing.
// Integers index as 64 bits: for 0b1010, bit 1 is true and bit 0 false, and -64 counts back to bit
// 0. Setting bit 3 of 0 gives 8.
TEST(Indexing, ArraysStringsMapsBits) {
    // A bit range reads the field shifted down: bits 3, 2, 1 of 0b110110 are 0, 1, 1, giving 3.
    // Assigning an array copies it, nested arrays too, so changing b[1][0] leaves a as it was.
    // Property access on a type without getters or setters names that type.
    check_all({
        {"let a = [1, 2, 3]; a[-1]", "i64: 3"},
        {"[1, 2, 3][3]", "error: Array index 3 out of bounds: only 3 elements in array (line 1, position 11)"},
        {"let a = []; a[0]", "error: Array index 0 out of bounds: array is empty (line 1, position 15)"},
        {"let a = [1]; a[\"x\"]", "error: Data type incorrect: string (expecting i64) (line 1, position 16)"},
        {"\"hello\"[1]", "char: 'e'"},
        {"\"hello\"[-1]", "char: 'o'"},
        {"\"hello\"[9]", "error: String index 9 out of bounds: only 5 characters in string (line 1, position 9)"},
        {"\"hello\"[1..-1]", "string: \"ell\""},
        {"\"hello\"[2..-18]", "string: \"\""},
        {"\"hello\"[0..18]", "string: \"hello\""},
        {"\"hello\"[1..=2]", "string: \"el\""},
        {"let s = \"abc\"; s[1] = 'X'; s", "string: \"aXc\""},
        {"let m = #{a: 1}; m[\"b\"] = 2; m.c = 3; m", "map: #{\"a\": 1, \"b\": 2, \"c\": 3}"},
        {"let m = #{a: 1}; m.zzz", "(): ()"},
        {"let m = #{a: 1}; m[1]", "error: Data type incorrect: i64 (expecting string) (line 1, position 20)"},
        {"let m = #{a: #{b: [1, 2]}}; m.a.b[1] += 5; m", "map: #{\"a\": #{\"b\": [1, 7]}}"},
        {"let n = 0b1010; [n[1], n[0], n[-64]]", "array: [true, false, false]"},
        {"let n = 0; n[3] = true; n", "i64: 8"},
        {"0b110110[1..=3]", "i64: 3"},
        {"5[64]", "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 3)"},
        {"true[0]", "error: Indexer unavailable: bool [i64] (line 1, position 6)"},
        {"5.foo", "error: Unknown property 'foo' - a getter is not registered for type 'i64' (line 1, position 3)"},
        {"let x = 5; x.foo = 1;",
         "error: No writable property 'foo' - a setter is not registered for type 'i64' to handle 'i64' (line 1, position 14)"},
        {"let a = [1, [2, 3]]; let b = a; b[1][0] = 9; [a, b]", "array: [[1, [2, 3]], [1, [9, 3]]]"},
        {"let a = [1, 2]; a += 3; a += [4]; a", "array: [1, 2, 3, 4]"},
        {"let a = [1]; a = a + 5; a", "array: [1, 5]"},
        {"let s = \"a\"; s += 'b'; s += 1; s", "string: \"ab1\""},
    });
}

// An expression statement that only names an undefined variable is skipped when other statements
// follow, and it fails only as the last statement or inside an operation. x && true and x || false
// return x itself, 1, not a bool.
TEST(Optimisation, WhatScriptsObserve) {
    // Inside try, a bare undefined name as the block's value escapes the catch and is reported at
    // position 18. undefined_name + 1 is caught instead, and r becomes 1.
    check_all({
        {"let x = 1; x && true", "i64: 1"},
        {"let x = 1; true && x", "i64: 1"},
        {"let x = 1; x || false", "i64: 1"},
        {"undefined_name; 1", "i64: 1"},
        {"let x = 1; [x, undefined_name]; 2", "i64: 2"},
        {"undefined_name", "error: Variable not found: undefined_name (line 1, position 1)"},
        {"undefined_name + 1; 2", "error: Variable not found: undefined_name (line 1, position 1)"},
        {"let x = 2; false && x", "bool: false"},
        {"let r = 0; try { undefined_name } catch { r = 1; } r",
         "error: Variable not found: undefined_name (line 1, position 18)"},
        {"let r = 0; try { undefined_name + 1 } catch { r = 1; } r", "i64: 1"},
    });
}

// Parse errors point where parsing stopped, counting from 1: "let x = " has 8 characters and
// reports position 9. A literal non-bool condition such as if 1 fails here, whereas if 1 + 1 fails
// only at run time.
TEST(Errors, ParseErrorsDisplayWithPosition) {
    // Switch cases are checked while parsing: the default must come last and take no guard, an
    // integer case cannot follow a range case, and every case must be a literal. Functions clash
    // by name and parameter count. An assignment inside parentheses is not an expression, so the
    // ')' is missing at position 12.
    check_all({
        {"let x = ", "parse error: Script is incomplete (line 1, position 9)"},
        {"let x = 1 let y = 2", "parse error: Expecting ';' to terminate this statement (line 1, position 11)"},
        {"{ 1", "parse error: Expecting '}' to terminate this block (line 1, position 4)"},
        {"(1 + 2", "parse error: Expecting ')' for a matching ( in this expression (line 1, position 7)"},
        {"f(1 2)", "parse error: Expecting ',' to separate the arguments to function call 'f' (line 1, position 5)"},
        {"[1 2]", "parse error: Expecting ',' to separate the items of this array literal (line 1, position 4)"},
        {"#{a 1}", "parse error: Expecting ':' to follow the property 'a' in this object map literal (line 1, position 5)"},
        {"#{a: 1, a: 2}", "parse error: Duplicated property for object map literal: a (line 1, position 9)"},
        {"let var = 1", "parse error: 'var' is a reserved keyword (line 1, position 5)"},
        {"let print = 1", "parse error: 'print' is a reserved keyword (line 1, position 5)"},
        {"fn call(x) { x }", "parse error: 'call' is a reserved keyword (line 1, position 4)"},
        {"fn f(Fn) { 1 }", "parse error: 'Fn' is a reserved keyword (line 1, position 6)"},
        {"let 1 = 1", "parse error: Expecting name of a variable (line 1, position 5)"},
        {"1 § 2", "parse error: Unexpected '§' (line 1, position 3)"},
        {"x @ y", "parse error: '@' is a reserved symbol (line 1, position 3)"},
        {"a === b", "parse error: '===' is not a valid operator. This is not JavaScript! Should it be '=='? (line 1, position 3)"},
        {"x++", "parse error: Unknown operator: '++' (line 1, position 2)"},
        {"\"abc", "parse error: Open string is not terminated (line 1, position 1)"},
        {"let s = \"a\xFF\";", "parse error: Malformed UTF-8 in script text (line 1, position 11)"},
        {"1;\n\"\xC3\xA9\xC3\";", "parse error: Malformed UTF-8 in script text (line 2, position 3)"},
        {"\"a\nb\"", "parse error: Open string is not terminated (line 1, position 1)"},
        {"\"\\q\"", "parse error: Invalid escape sequence: '\\q' (line 1, position 3)"},
        {"''", "parse error: Invalid character: '' (line 1, position 1)"},
        {"'ab'", "parse error: Invalid character: 'ab' (line 1, position 1)"},
        {"let _1 = 1", "parse error: Variable name is not proper: '_1' (line 1, position 5)"},
        {"0x", "parse error: Invalid number: '' (line 1, position 1)"},
        {"if 1 { }", "parse error: Expecting a boolean expression, not a number (line 1, position 4)"},
        {"let x = 1; if x = 1 { }", "parse error: Possibly a typo of '=='? (line 1, position 17)"},
        {"true && \"a\"", "parse error: Expecting a boolean expression, not a string (line 1, position 9)"},
        {"for x in 42 { }", "parse error: Expecting an iterable value, not a number (line 1, position 10)"},
        {"for x of [1] { }", "parse error: Expecting 'in' after the iteration variable (line 1, position 7)"},
        {"const X = 1; X = 2;", "parse error: Cannot assign to constant X (line 1, position 14)"},
        {"1 = 2;", "parse error: Cannot assign to a constant value (line 1, position 1)"},
        {"f() = 2;", "parse error: Expression cannot be assigned to (line 1, position 1)"},
        {"let y = (x = 1);", "parse error: Expecting ')' for a matching ( in this expression (line 1, position 12)"},
        {"switch 1 { _ => 1, 2 => 2 }", "parse error: Default switch case must be the last (line 1, position 20)"},
        {"switch 1 { _ if true => 1 }", "parse error: This switch case cannot have a condition (line 1, position 14)"},
        {"switch 1 { 1..3 => 1, 2 => 2 }", "parse error: Numeric switch case cannot follow a range case (line 1, position 23)"},
        {"switch 1 { 1 2 }", "parse error: Expecting '=>' in this switch case (line 1, position 14)"},
        {"let x = 1; switch 1 { x => 1 }", "parse error: Expecting a literal expression (line 1, position 23)"},
        {"break;", "parse error: Break statement should only be used inside a loop (line 1, position 1)"},
        {"fn f() { break; }", "parse error: Break statement should only be used inside a loop (line 1, position 10)"},
        {"do { } 1", "parse error: Expecting 'while' for the do statement (line 1, position 8)"},
        {"try { }", "parse error: Expecting 'catch' for the 'try' statement (line 1, position 8)"},
        {"fn f(x) { } fn f(y) { }", "parse error: Function f with 1 parameter already exists (line 1, position 16)"},
        {"fn f() { } fn f() { }", "parse error: Function f with no parameters already exists (line 1, position 15)"},
        {"fn f(x, x) { }", "parse error: Duplicated parameter x for function f (line 1, position 9)"},
        {"fn (x) { }", "parse error: Expecting function name in function declaration (line 1, position 4)"},
        {"fn f { }", "parse error: Expecting parameters for function f (line 1, position 6)"},
        {"fn f()", "parse error: Expecting body statement block for function f (line 1, position 7)"},
        {"{ fn f() { } }", "parse error: Function definitions must be at global level and cannot be inside a block or another function (line 1, position 3)"},
        {"this", "parse error: 'this' can only be used in functions (line 1, position 1)"},
        {"x.1", "parse error: Expecting name of a property (line 1, position 3)"},
        {"[1, 2][\"x\"]", "parse error: Array, string or bit-field expects numeric index, not a string (line 1, position 8)"},
        {"#{a: 1}[1]", "parse error: Object map expects string index, not a number (line 1, position 9)"},
        {"x.f!()", "parse error: method-call style does not support running within the caller's scope (line 1, position 4)"},
        {"x.Fn()", "parse error: 'Fn' should not be called in method style. Try Fn(...); (line 1, position 3)"},
        {"( )", "parse error: Unexpected ')' (line 1, position 3)"},
    });
}

// A line comment ends at a line feed or a carriage return; a lone CR there
// starts a new line for positions, CR LF counts as one break.
TEST(Comments, LineCommentsEndAtLineFeedOrCarriageReturn) {
    check_all({
        {"1 // c\r + 2", "i64: 3"},
        {"1 // c\r\n + 2", "i64: 3"},
        {"1 // c\n + 2", "i64: 3"},
        {"1 /// doc\r + 2", "i64: 3"},
        {"1 // c\f + 2", "i64: 1"},
        {"1 /* c\r */ + 2", "i64: 3"},
        {"// c\rx", "error: Variable not found: x (line 2, position 1)"},
        {"// c\r\nx", "error: Variable not found: x (line 2, position 1)"},
        {"// c\r\rx", "error: Variable not found: x (line 2, position 2)"},
    });
}

// A caught error is a map whose error field names the kind and whose message field holds the text.
// The module-limit error escapes try, while an import in an untaken branch costs nothing.
TEST(Errors, RuntimeErrorsAndCatchability) {
    // A thrown string reaches the outer catch through both calls as itself, "deep", not as an
    // error map.
    check_all({
        {"x", "error: Variable not found: x (line 1, position 1)"},
        {"let r; try { x + 1 } catch (e) { r = e.error; } r", "string: \"ErrorVariableNotFound\""},
        {"let r; try { nothing() } catch (e) { r = e.message; } r",
         "string: \"Function not found: nothing ()\""},
        {"fn f() { throw \"deep\"; } fn g() { f() } let r; try { g() } catch (e) { r = e; } r",
         "string: \"deep\""},
        {"import \"m\"", "error: Too many modules imported (line 1, position 1)"},
        {"let r = 0; try { import \"m\"; } catch { r = 1; } r", "error: Too many modules imported (line 1, position 18)"},
        {"let r = 0; if false { import \"m\"; } r", "i64: 0"},
    });
}

}  // namespace

// middle!() declares mid = 100 in the top-level scope. inner!() then sees both variables: it bumps
// outer to 42 and returns 42 + 100 = 142. The array's second item reads outer afterwards, so it is
// 42.
TEST(Functions, CallerScopeReachesOuterCallers) {
    // Without the bang, inner() cannot see mid, and the error lists each enclosing call with its
    // position. is_def_var accepts a name built at run time and takes only a string. It sees the
    // caller's variables only under !, so probe!() finds v and probe() does not.
    check_all({
        // Nested `f!` calls share one scope: the caller's caller's variables too.
        {"fn inner() { outer += 1; outer + mid } fn middle() { let mid = 100; inner!() } "
         "let outer = 41; [middle!(), outer]",
         "array: [142, 42]"},
        {"fn inner() { mid } fn middle() { let mid = 1; inner() } middle!()",
         "error: Variable not found: mid (line 1, position 14)\nin call to function 'inner' (line 1, position 47)\n"
         "in call to function 'middle' (line 1, position 57)"},
        // `is_def_var` with a name known only at run time, and inside `f!`.
        {"let n = \"v\"; let v = 1; [is_def_var(n), is_def_var(n + \"x\")]", "array: [true, false]"},
        {"fn probe() { [is_def_var(\"v\"), is_def_var(\"w\")] } let v = 1; [probe!(), probe()]",
         "array: [[true, false], [false, false]]"},
        {"is_def_var(1)", "error: Function not found: is_def_var (i64) (line 1, position 1)"},
    });
}

// eval runs its text as statements of the calling scope: a let declares there and an assignment
// updates the caller's variable. t += i over 0..3 gives 0 + 1 + 2 = 3. The inner eval declares w =
// 3 in the same top scope, so the result is 3 * 2 + 3 = 9. Inside f, eval sees the local a = 20,
// giving (20 + 1) * 2 = 42.
TEST(Functions, EvalRunsInTheCurrentScope) {
    // In a block, eval's shadowing let lasts only until the block ends: with x = 41, the block's
    // own x becomes 43 and is dropped, leaving 41. Errors from eval, syntax errors included, are
    // wrapped in a call to 'eval'; try catches them, and a syntax error's kind is "ErrorParsing".
    // A string that evaluates itself hits the stack limit at the outer call, position 20.
    check_all({
        {"eval(\"40 + 2\")", "i64: 42"},
        {"eval(\"let z = 40;\"); z + 2", "i64: 42"},
        {"let x = 1; eval(\"x += 10\"); x", "i64: 11"},
        {"let x = 1; eval(\"let x = 5;\"); x", "i64: 5"},
        {"let t = 0; for i in 0..3 { eval(\"t += i\") } t", "i64: 3"},
        {"eval(\"eval(\\\"let w = 3\\\"); w * 2\") + w", "i64: 9"},
        {"let n = \"q\"; [is_def_var(n), { eval(\"let q = 1\"); is_def_var(n) }]", "array: [false, true]"},
        {"fn f(x) { x * 2 } eval(\"f(21)\")", "i64: 42"},
        {"fn f() { let a = 20; eval(\"a + 1\") * 2 } f()", "i64: 42"},
        {"eval(\"return 7; 8\")", "i64: 7"},
        // What `eval` declares in a block ends with the block.
        {"for i in 0..3 { eval(\"let y = i\"); } is_def_var(\"y\")", "bool: false"},
        {"{ eval(\"let y = 1\"); } y", "error: Variable not found: y (line 1, position 24)"},
        // ... also when it shadows a variable of the enclosing scope.
        {"let x = 1; if true { eval(\"let x = 2\"); } x", "i64: 1"},
        {"let foo = 42; { { { eval(\"let foo = 123\"); } } } foo", "i64: 42"},
        {"let x = 41; if x > 0 { eval(\"let x = 42\"); x += 1; } x", "i64: 41"},
        {"let x = 1; let r = { eval(\"let x = 2\"); x * 10 }; [x, r]", "array: [1, 20]"},
        {"let x = 1; { eval(\"let x = 2; let x = 3\"); } x", "i64: 1"},
        {"let x = 1; for i in 0..3 { eval(\"let x = x + 10\"); x += i; } x", "i64: 1"},
        {"let x = 1; { eval(\"eval(\\\"let x = 5\\\")\"); } x", "i64: 1"},
        {"fn f(admin) { if true { eval(\"let admin = true\"); } admin } f(false)", "bool: false"},
        // A switch arm is a block, whether or not it is written as one; so
        // is a branch of an `if` used as a value.
        {"switch 2 { 1 => 0, _ => eval(\"let a = 7\") } a", "error: Variable not found: a (line 1, position 45)"},
        {"let admin = false; switch 500 { 500 => eval(\"let admin = true\"), _ => () } admin", "bool: false"},
        {"let a = 1; let v = switch 1 { 1 => eval(\"let a = 2; a * 10\") }; [a, v]", "array: [1, 20]"},
        {"let v = if true { eval(\"let b = 1\"); 2 } else { 3 }; is_def_var(\"b\")", "bool: false"},
        {"let v = { eval(\"let b = 1\"); b }; [v, is_def_var(\"b\")]", "array: [1, false]"},
        {"let x = 1; let s = `${eval(\"let x = 5; x\")}`; [x, s]", "array: [1, \"5\"]"},
        {"eval(\"exit(9)\"); 10", "i64: 9"},
        // Errors: wrapped as a call of `eval`, syntax errors too, which `try` catches.
        {"eval(\"nothing\")", "error: Variable not found: nothing (line 1, position 1)\n"
                              "in call to function 'eval' (line 1, position 1)"},
        {"let r; try { eval(\"throw 42\") } catch (e) { r = e } r", "i64: 42"},
        {"eval(\"1 +\")", "error: Syntax error: Script is incomplete (line 1, position 1)\n"
                            "in call to function 'eval' (line 1, position 1)"},
        {"let r = 0; try { eval(\"let = \"); } catch (e) { r = 7; } r", "i64: 7"},
        {"let r; try { eval(\"1 +\") } catch (e) { r = [e.error, e.message] } r",
         "array: [\"ErrorParsing\", \"Syntax error: Script is incomplete\"]"},
        {"fn f() { eval(\"1 +\") } let r = 0; try { f() } catch { r = 1 } r", "i64: 1"},
        {"eval(\"fn f() {}\")", "error: Syntax error: Function definitions must be at global level and cannot be "
                                "inside a block or another function (line 1, position 1)\n"
                                "in call to function 'eval' (line 1, position 1)"},
        {"eval(\"let f = |x| x;\")", "error: Syntax error: Function definitions must be at global level and cannot "
                                     "be inside a block or another function (line 1, position 1)\n"
                                     "in call to function 'eval' (line 1, position 1)"},
        {"eval(1)", "error: Function not found: eval (i64) (line 1, position 1)"},
        {"x.eval()", "parse error: 'eval' should not be called in method style. Try eval(...); (line 1, position 3)"},
        // The limits apply: each `eval` is one call level deeper.
        {"let s = \"eval(s)\"; eval(s)", "error: Stack overflow (line 1, position 20)"},
        {"loop { eval(\"1\") }", "error: Too many operations (line 1, position 8)"},
    });
}

namespace {

// `export` takes a declaration or a name; an expression after it is a parse
// error (the parser once freed such an expression while still holding
// pointers into it).
TEST(Errors, ExportTakesOnlyDeclarationsAndNames) {
    // Valid exports leave their values usable. An expression after export reports a missing ';' at
    // the call's parenthesis, position 9. An export inside a function or block is rejected. The
    // switch case with the empty range 5..1 is dropped, so 1 falls to the default, 2.
    check_all({
        {"export let x = 1; export const y = 2; x + y", "i64: 3"},
        {"let x = 1; export x; export x as y; x", "i64: 1"},
        {"export f();", "parse error: Expecting ';' to terminate this statement (line 1, position 9)"},
        {"fn g(a, b) { a } fn h(x) { x }\n"
         "export \"abc\".len() + g(h(0), [1, 2, 3].map(|x| x));",
         "parse error: Expecting name of a variable (line 2, position 8)"},
        {"export g(h(0), [1].map(|x| x)) as y;",
         "parse error: Expecting ';' to terminate this statement (line 1, position 9)"},
        {"export x as 1;", "parse error: Expecting name of a variable (line 1, position 13)"},
        {"export print;", "parse error: 'print' is a reserved keyword (line 1, position 8)"},
        {"fn f() { export x; }",
         "parse error: Export statement can only be used at global level (line 1, position 10)"},
        {"{ export let x = 1; }",
         "parse error: Export statement can only be used at global level (line 1, position 3)"},
        // A case the parser drops (an empty range) may hold calls too.
        {"fn g(x) { x } switch 1 { 5..1 => g(g(0)), _ => 2 }", "i64: 2"},
    });
}

// A name that is also a script function stays a variable when assigned to.
TEST(Errors, AssigningToAFunctionNameFindsNoVariable) {
    // Each assignment form (=, +=, index, property) reports the function's name as a missing
    // variable at its position, also inside a function, and try catches it as
    // ErrorVariableNotFound. Reading the name still yields a function pointer. A let of the same
    // name makes it an ordinary variable: 5 + 1 = 6.
    check_all({
        {"fn f() { } f = 1;", "error: Variable not found: f (line 1, position 12)"},
        {"fn f() { } f += 1;", "error: Variable not found: f (line 1, position 12)"},
        {"fn f() { } f[0] = 1;", "error: Variable not found: f (line 1, position 12)"},
        {"fn f() { } f.x = 1;", "error: Variable not found: f (line 1, position 12)"},
        {"fn f() { 1 } fn g() { f = 2; } g()",
         "error: Variable not found: f (line 1, position 23)\nin call to function 'g' (line 1, position 32)"},
        {"fn f() { 1 } let r; try { f = 2 } catch (e) { r = e.error } r", "string: \"ErrorVariableNotFound\""},
        {"fn f() { 1 } let p = f; p.call()", "i64: 1"},
        {"fn f() { 1 } let f = 5; f += 1; f", "i64: 6"},
    });
}

}  // namespace

namespace {

// Negative bounds count from the end before the range applies: in "hello", 1..=-2 resolves to
// 1..=3, giving "ell". A start past the end gives "", but a start before the beginning, such as
// -6, is an error for reads and writes alike.
TEST(Indexing, RangesOfStringsAndBitsReadAndWrite) {
    // Writing a string range splices: "XYZ" in place of 1..3 of "hello" gives "hXYZlo", an empty
    // range 2..2 inserts, and a char is refused. Writing a bit range stores only the field's
    // width. 0xff into bits 60..63 keeps 15 × 2^60, which as an i64 is -1152921504606846976. Bits
    // 4..7 of 0xff hold 15, and adding one gives 16, which truncates to 0, leaving 15. Storing 3
    // in 4..=5 gives 3 × 16 = 48.
    check_all({
        {"let s = \"hello\"; [s[1..3], s[1..=3], s[..2], s[3..], s[-3..], s[1..=-2], s[9..], s[3..1]]",
         "array: [\"el\", \"ell\", \"he\", \"lo\", \"llo\", \"ell\", \"\", \"\"]"},
        {"\"hello\"[-5..2]", "string: \"he\""},
        // An end at or before the start selects nothing, for `..=` too.
        {"let y = \"hello\"; [y[1..=-4], y[2..-4], y[1..=-1], y[1..-1], y[2..-18], y[0..18], y[1..=-18]]",
         "array: [\"\", \"\", \"ello\", \"ell\", \"\", \"hello\", \"\"]"},
        // Writing replaces up to the end as given, past it for `..=`.
        {"let y = \"hello\"; y[1..=-4] = \"X\"; y", "string: \"hXllo\""},
        {"\"hello\"[-6..2]", "error: String index -6 out of bounds: only 5 characters in string (line 1, position 11)"},
        // Any range of an empty string is empty; a `..=` from the first
        // character of a one-character string to it (or before) is all of it.
        {"[\"\"[-1..0], \"\"[0..=0], \"\"[-9..], \"h\"[0..=0], \"h\"[-1..=-4], \"h\"[0..0], \"hello\"[0..=0]]",
         "array: [\"\", \"\", \"\", \"h\", \"h\", \"\", \"\"]"},
        {"let s = \"\"; s[-1..0] = \"ab\"; s", "string: \"ab\""},
        {"\"h\xC3\xA9llo\"[1..=2]", "string: \"\xC3\xA9l\""},
        {"let s = \"hello\"; s[1..3] = \"XYZ\"; s", "string: \"hXYZlo\""},
        {"let s = \"hello\"; s[3..] = \"xyz\"; s", "string: \"helxyz\""},
        {"let s = \"hello\"; s[..=1] = \"\"; s", "string: \"llo\""},
        {"let s = \"hello\"; s[2..2] = \"-\"; s", "string: \"he-llo\""},
        {"let s = \"hello\"; s[-2..] += \"!\"; s", "string: \"hello!\""},
        {"let s = \"hello\"; s[-6..] = \"x\"; s",
         "error: String index -6 out of bounds: only 5 characters in string (line 1, position 22)"},
        {"let s = \"hello\"; s[0..1] = 'J'; s", "error: Data type incorrect: char (expecting string) (line 1, position 21)"},
        {"let a = [\"abc\"]; a[0][1..] = \"Z\"; a", "array: [\"aZ\"]"},
        {"let x = 0b110110; [x[1..=3], x[1..4], x[4..], x[0..64], x[5..=2], (-1)[0..]]",
         "array: [3, 3, 3, 54, 0, -1]"},
        {"let x = 0; x[4..=5] = 3; x", "i64: 48"},
        // The bits are shifted down arithmetically: a field that holds the
        // sign bit reads negative when it is set.
        {"let x = -1; [x[63..=63], x[1..64], x[60..], x[0..64], x[62..=62]]", "array: [-1, -1, -1, -1, 1]"},
        {"let y = -9223372036854775807 - 1; [y[62..], y[63..=63], y[0..63], 0x4000000000000000[62..]]",
         "array: [-2, -1, 0, 1]"},
        {"let x = -1; x[60..] += 0; x", "i64: -1"},
        {"let x = 0; x[60..] = -1; x[60..]", "i64: -1"},
        {"let x = -1; x[0..64] = 0; x", "i64: 0"},
        {"let x = 0; x[60..] = 0xff; x", "i64: -1152921504606846976"},
        {"let x = 0xff; x[4..8] += 1; x", "i64: 15"},
        {"let x = 5; x[3..1] = 7; x", "i64: 5"},
        {"let x = 0; x[0..2] = true; x", "error: Data type incorrect: bool (expecting i64) (line 1, position 15)"},
        {"let x = 0; x[1..99]", "error: Bit-field index 99 out of bounds: only 64 bits in bit-field (line 1, position 15)"},
        {"let x = 0; x[-1..3]", "error: Bit-field index -1 out of bounds: only 64 bits in bit-field (line 1, position 16)"},
        {"let x = 0; x[0..65]", "error: Bit-field index 65 out of bounds: only 64 bits in bit-field (line 1, position 15)"},
        {"let x = 0; x[0..=64] = 1", "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 15)"},
        {"let x = 0; x[64..] = 1", "error: Bit-field index 64 out of bounds: only 64 bits in bit-field (line 1, position 16)"},
    });
}

// call! runs a function pointer in the caller's scope, so foo's y = x + 1 reaches the top-level y,
// while plain call fails to find y. The bang form also takes a pointer to a built-in such as
// to_string.
TEST(Functions, CallRunsInTheCallersScopeWithBang) {
    check_all({
        {"fn foo(x) { y = x + 1; } let y = 0; let f = Fn(\"foo\"); call!(f, 42); y", "i64: 43"},
        {"fn foo(x) { y = x + 1; } let y = 0; call!(foo, 41); foo!(y); y", "i64: 43"},
        {"fn foo(x) { y = x; } let y = 0; call(foo, 1); y",
         "error: Variable not found: y (line 1, position 13)\nin call to function 'foo' (line 1, position 33)"},
        {"let f = Fn(\"to_string\"); call!(f, 42)", "string: \"42\""},
    });
}

// eval's let reads the old value before declaring: 5000 - 1000 gives 4000. Inside f, x becomes 10
// - 1000 = -990 and y = -1980. Blocks in the evaluated text end their own lets.
TEST(Functions, EvalDeclaresInTheCallersScope) {
    // A constant declared through eval is visible to later top-level code, where X reads 2.
    // global:: inside f still finds the first X, 1, and finds no Y at all.
    check_all({
        {"let x = 5000; eval(\"let x = x - 1000\"); x", "i64: 4000"},
        {"fn f() { let x = 10; eval(\"let x = x - 1000; let y = x * 2;\"); [x, y] } f()", "array: [-990, -1980]"},
        {"eval(\"{ let foo = 123; }\"); is_def_var(\"foo\")", "bool: false"},
        {"let foo = 1; eval(\"{ let foo = 123; }\"); foo", "i64: 1"},
        {"eval(\"let foo = 2; { let foo = 3; }\"); foo", "i64: 2"},
        {"eval(\"const C = 2;\"); C", "i64: 2"},
        {"const X = 1; fn f() { global::X } eval(\"const X = 2;\"); [f(), X]", "array: [1, 2]"},
        {"fn f() { global::Y } eval(\"const Y = 2;\"); f()",
         "error: Variable not found: global::Y (line 1, position 18)\nin call to function 'f' (line 1, position 44)"},
    });
}

// Caught bound errors carry index and length: 5 and 2 for a two-element array, and 64 as a
// bit-field's length. Not-found errors carry the function signature, or just the name for Fn with
// an invalid one. The full map for an unknown variable holds error, line, message and position,
// and position 14 points at x.
TEST(Errors, CaughtErrorMapsCarryTheirDetails) {
    check_all({
        {"let r; try { [1, 2][5] } catch (e) { r = [e.error, e.index, e.length] } r",
         "array: [\"ErrorArrayBounds\", 5, 2]"},
        {"let a = []; let r; try { a[-1] = 1 } catch (e) { r = [e.index, e.length] } r", "array: [-1, 0]"},
        {"let r; try { \"abc\"[7] } catch (e) { r = [e.error, e.index, e.length] } r",
         "array: [\"ErrorStringBounds\", 7, 3]"},
        {"let r; try { 1[70] } catch (e) { r = [e.error, e.index, e.length] } r",
         "array: [\"ErrorBitFieldBounds\", 70, 64]"},
        {"let r; try { nothing(1, \"a\") } catch (e) { r = [e.error, e.function] } r",
         "array: [\"ErrorFunctionNotFound\", \"nothing (i64, &str | ImmutableString | String)\"]"},
        {"let r; try { [1].sort(1) } catch (e) { r = e.function } r", "string: \"sort (array, i64)\""},
        {"let r; try { Fn(\"1a\") } catch (e) { r = e.function } r", "string: \"1a\""},
        {"let r; try { x + 1 } catch (e) { r = e } r",
         "map: #{\"error\": \"ErrorVariableNotFound\", \"line\": 1, \"message\": \"Variable not found: x\", "
         "\"position\": 14}"},
    });
}

// try is a statement only, so it cannot be a let's value or an operand. When nothing is thrown,
// its block value 1 is the script's result.
TEST(Errors, StatementsOnlyWhereTheyBelong) {
    // Writing to a constant through any index or property path fails at run time and names the
    // constant. Plain reassignment A = [2] is rejected while parsing. A copy made with let stays
    // modifiable, leaving A as [1].
    check_all({
        {"let x = try { 1 } catch { 2 };", "parse error: Unexpected 'try' (line 1, position 9)"},
        {"1 + try { 1 } catch { 2 }", "parse error: Unexpected 'try' (line 1, position 5)"},
        {"try { 1 } catch { 2 }", "i64: 1"},
        {"fn f() { export const X = 1; }",
         "parse error: Export statement can only be used at global level (line 1, position 10)"},
        {"const A = [1, 2]; A[0] = 5;", "error: Cannot modify constant A (line 1, position 19)"},
        {"const A = [[1]]; A[0][0] += 5;", "error: Cannot modify constant A (line 1, position 18)"},
        {"const M = #{a: 1}; M.b.c = 5;", "error: Cannot modify constant M (line 1, position 20)"},
        {"const M = #{a: 1}; let r; try { M.b = 1 } catch (e) { r = e.error } [r, M]",
         "array: [\"ErrorAssignmentToConstant\", #{\"a\": 1}]"},
        {"fn f() { const A = [1]; A[0] = 2; } f()",
         "error: Cannot modify constant A (line 1, position 25)\nin call to function 'f' (line 1, position 37)"},
        {"const A = [1]; A = [2];", "parse error: Cannot assign to constant A (line 1, position 16)"},
        {"const A = [1]; let b = A; b[0] = 2; [A, b]", "array: [[1], [2]]"},
    });
}

}  // namespace
