fn evaluate(x) {
  let s = "héllo wörld";
  let d = parse_decimal("1.50");
  s.sub_string(1, 3) + s.to_upper() + (d * 2).to_string() + x.to_float().to_string()
}
