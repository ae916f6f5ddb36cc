let total = 0;
for i in 0..10 { total += i; if i == 7 { break; } }
let m = #{a: 1, b: [1, 2, "x"]};
m.c = total;
fn evaluate(x) { let s = `${x}:${m.a}`; s.len() + m.b.len() }
