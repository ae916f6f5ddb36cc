let i = 0; let out = [];
while i < 20 { i += 1; if i % 2 == 0 { continue; } out.push(i); }
do { i -= 1; } until i < 5;
fn evaluate(x) { x ** 2 / 3 % 5 }
