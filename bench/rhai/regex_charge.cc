// What compiling a pattern costs against what it is charged, in a process
// that has compiled none of the patterns before: for each family, patterns
// made unique by a counter (as a script's `pattern + n` makes them) are
// compiled one after the other, and each row prints the operations charged
// per pattern, the microseconds it took, and `x plain`: that time over the
// time the plain loop (`regex_is_match("a", "a")` until the operation limit)
// takes for as many operations. A row near 1 stops a loop at the limit in
// about the plain loop's time; the first pattern of a family, which may
// spell out a class for the process, is timed on its own.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "extension/provider/regex_functions.h"
#include "extension/provider/script_engine.h"

namespace {

class Counting final : public kestrum::RegexMeter {
public:
    bool charge(std::uint64_t ops) override {
        spent += ops;
        return true;
    }
    void refuse(std::string) override { refused = true; }
    std::uint64_t spent = 0;
    bool refused = false;
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds per operation of the plain loop, run to the limit.
double plain_seconds_per_operation() {
    auto script = kestrum::compile_script(
        R"(fn evaluate() { let n = 0; loop { if regex_is_match("a", "a") { n += 1; } } })");
    if (!script) return 0;
    const double start = now();
    auto r = kestrum::call_script_function(*script, "evaluate", {});
    return (now() - start) / static_cast<double>(kestrum::SCRIPT_MAX_OPERATIONS);
}

struct Family {
    const char* label;
    std::string head, tail;
    int count;
};

std::string twenty_classes() {
    std::string p;
    for (int i = 0; i < 20; ++i) p += R"([\W\S\D])";
    return p;
}

}  // namespace

int main() {
    const Family families[] = {
        {"a+n", "a", "", 2000},
        {"a|n", "a|", "", 2000},
        {"\\w+n", "\\w", "", 50},
        {"\\w|n", "\\w|", "", 50},
        {"\\pL+n", "\\pL", "", 50},
        {"(?i)\\pL+n", "(?i)\\pL", "", 50},
        {"\\p{Nd}+n", "\\p{Nd}", "", 200},
        {"[^\\W\\S\\D]+n", "[^\\W\\S\\D]", "", 30},
        {"[\\W\\S\\D]+n", "[\\W\\S\\D]", "", 30},
        {"[\\W\\S\\D]+n+)", "[\\W\\S\\D]", ")", 30},
        {"(?i)[\\W\\S\\D]+n+)", "(?i)[\\W\\S\\D]", ")", 30},
        {"20 x [\\W\\S\\D]+n+)", twenty_classes(), ")", 10},
        {"(?i)\\pL\\p{Lu}\\p{Ll}+n+)", "(?i)\\pL\\p{Lu}\\p{Ll}", ")", 30},
        {"(?:\\pL{999}){1}\\pL{999}+n+)", "(?:\\pL{999}){1}\\pL{999}", ")", 5},
        {"a{1000}+n", "a{1000}", "", 50},
        {"(a|b){1000}+n", "(?:a|b){1000}", "", 50},
        {"\\pL{100}+n", "\\pL{100}", "", 5},
    };
    const double per_op = plain_seconds_per_operation();
    std::printf("plain loop: %.1f ns per operation\n", per_op * 1e9);
    std::printf("%-30s %10s %12s %8s %12s\n", "family", "ops", "us", "x plain", "first us");
    int unique = 0;
    for (const auto& f : families) {
        double first = 0, total = 0;
        std::uint64_t ops = 0;
        for (int i = 0; i < f.count; ++i) {
            Counting meter;
            const std::string pattern = f.head + std::to_string(++unique) + f.tail;
            const double start = now();
            kestrum::regex_is_match(pattern, "a", meter);
            const double took = now() - start;
            if (i == 0) {
                first = took;
                continue;
            }
            total += took;
            ops += meter.spent;
        }
        const double n = f.count - 1;
        const double us = total / n * 1e6;
        const double charged = static_cast<double>(ops) / n;
        std::printf("%-30s %10.0f %12.1f %8.2f %12.1f\n", f.label, charged, us, us / (charged * per_op * 1e6),
                    first * 1e6);
    }
    return 0;
}
