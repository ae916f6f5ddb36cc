fn evaluate(x) {
  try { throw #{code: x}; } catch (e) { return e.code + 1; }
}
