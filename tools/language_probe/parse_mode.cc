/*
 * Runs the parse mode. It reads the file and parses it as a policy source, then prints either
 * every error with its byte span or "ok" and the printed policy file.
 */
#include <cstdio>
#include <string>

#include "modes.h"
#include "parser/parse.h"
#include "parser/policy_print.h"
#include "read_file.h"

namespace probe {

int parse_mode(Args args) {
    if (args.size() != 1) {
        std::fputs("usage: language_probe parse FILE\n", stderr);
        return 2;
    }
    const auto text = read_file(args[0]);
    if (!text) {
        std::fprintf(stderr, "cannot read %.*s\n", static_cast<int>(args[0].size()), args[0].data());
        return 2;
    }
    const auto file = kestrum::parse_policy_source(*text);
    if (!file) {
        for (const kestrum::SpannedError& error : file.error()) {
            // The offsets are cast to unsigned long long so that %llu matches them whatever their
            // declared width.
            std::printf("error %llu %llu\n", static_cast<unsigned long long>(error.start),
                        static_cast<unsigned long long>(error.end));
            // fwrite writes the message by its size, so embedded NUL bytes are kept, where printf
            // with %s would stop at the first one.
            std::fwrite(error.message.data(), 1, error.message.size(), stdout);
            std::fputc('\n', stdout);
        }
        return 0;
    }
    std::puts("ok");
    const std::string printed = kestrum::print_policy_file(*file);
    // The printed file is written as is, with no newline added after it, unlike each error
    // message.
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    return 0;
}

}  // namespace probe
