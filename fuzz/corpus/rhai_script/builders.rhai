fn r(n, s) { if n > 3 { return 0; } [`${s}0`, `${s}1`, r(n + 1, s)].len() }
fn evaluate(x) {
    let t = "x";
    t.pad(300, "yz");
    let n = 0;
    let found = regex_is_match("[\\W\\S\\D]" + n, "a") || regex_is_match("(?:\\pL{999}){1}\\pL{999})", "a");
    let v = switch x { 1 => eval("let a = 7"), _ => 0 };
    try { eval("let = "); } catch (e) { n = 7; }
    [t.len(), r(0, t), found, v, n, ""[-1..0], "hello".sub_string(1..=0), [1, 2, 3].extract(0..=-1), "h"[0..=0]]
}
