// Used by the rhai_run smoke test.
fn evaluate(x) { x }
fn evaluate(a, b) { a + b }
fn fails() { 1 / 0 }
