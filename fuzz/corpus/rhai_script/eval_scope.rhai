fn evaluate(x) {
    let admin = false;
    if x > 1 { eval("let admin = true"); }
    let y = "hello";
    let r = 1..42;
    [admin, y[1..=-4], y[2..-4], switch r { 1 => (), 1..42 => true }]
}
