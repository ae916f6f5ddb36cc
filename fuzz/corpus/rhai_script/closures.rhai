fn evaluate(x) {
  let f = |a| a * x;
  let arr = [3, 1, 2].map(f);
  arr.sort();
  switch arr[0] { 3 => "three", _ if x > 5 => "big", _ => "small" }
}
