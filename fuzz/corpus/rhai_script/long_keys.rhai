fn down(m, n) { let c = m; c[`z${n}`] = n; if n == 0 { c.len() } else { down(c, n - 1) } }
fn evaluate(x) {
    let big = "x"; while big.len() < 600 { big += big; }
    let m = #{};
    for i in 0..100 { m[big + i] = i; }
    let keep = [];
    for i in 0..x { let s = big + i; keep.push(|| s); }
    down(m, x) + keep.len()
}
