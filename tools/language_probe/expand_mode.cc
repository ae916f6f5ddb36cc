// expand FILE: reads FILE as a policy source, merges the built-in macro
// library under the policy's own definitions, expands every macro call and
// prints "ok" and the printed policy file, or "error START END" and the first
// error's message. Offsets of a library error count in the library text.
#include <cstdio>
#include <string>

#include "defaults.h"
#include "macros/expand.h"
#include "macros/table.h"
#include "modes.h"
#include "parser/parse.h"
#include "parser/policy_print.h"
#include "read_file.h"

namespace probe {
namespace {

int print_error(const kestrum::SpannedError& error) {
    std::printf("error %llu %llu\n%s\n", static_cast<unsigned long long>(error.start),
                static_cast<unsigned long long>(error.end), error.message.c_str());
    return 0;
}

}  // namespace

int expand_mode(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: language_probe expand FILE\n", stderr);
        return 2;
    }
    const auto text = read_file(args[0]);
    if (!text) {
        std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[0].size()), args[0].data());
        return 2;
    }
    auto file = kestrum::parse_policy_source(kestrum::share_source(*text));
    if (!file) return print_error(file.error().front());

    auto library = kestrum::parse_policy_source(kestrum::share_source(std::string(kestrum::DEFAULT_MACROS)));
    if (!library) return print_error(library.error().front());
    if (auto valid = kestrum::validate_macro_library(library->macro_defs); !valid) return print_error(valid.error());

    kestrum::ExpandOptions options;
    options.own_definitions = kestrum::merge_macro_library(*file, std::move(library->macro_defs));
    if (auto expanded = kestrum::expand_macros(*file, options); !expanded) return print_error(expanded.error());
    std::printf("ok\n%s", kestrum::print_policy_file(*file).c_str());
    return 0;
}

}  // namespace probe
