fn evaluate(x) {
    let n = 0;
    for i in 0..x * 100 {
        if regex_is_match("(?i)\\pL", "a") { n += 1; }
        n += regex_count("\\w", "ab c") + regex_find(`\\w{${i % 3 + 1}}`, "abcd").len();
    }
    n
}
