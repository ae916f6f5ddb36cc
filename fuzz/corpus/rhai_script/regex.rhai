fn evaluate(x) { regex_count("a+", "caaab aa") + (if regex_is_match("^[0-9]+$", `${x}`) { 1 } else { 0 }) }
