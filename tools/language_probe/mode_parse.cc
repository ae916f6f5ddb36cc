// language_probe parse FILE
// Reads FILE ("-" for stdin) as a policy source. Prints "ok" and the printed
// PolicyFile, or for each error a line "error START END" followed by its
// message on a line of its own. Exit status 0 either way; 2 for bad usage.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "parser/parse.h"
#include "parser/policy_print.h"

namespace {

bool read_input(const char* path, std::string& out) {
    if (std::string_view(path) == "-") {
        out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = std::move(buffer).str();
    return true;
}

}  // namespace

int run_parse(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: language_probe parse FILE\n";
        return 2;
    }
    std::string text;
    if (!read_input(argv[2], text)) {
        std::cerr << "language_probe: cannot read " << argv[2] << '\n';
        return 2;
    }
    const auto result = kestrum::parse_policy_source(text);
    if (result) {
        std::cout << "ok\n" << kestrum::print_policy_file(*result);
        return 0;
    }
    for (const kestrum::SpannedError& error : result.error()) {
        std::cout << "error " << error.start << ' ' << error.end << '\n' << error.message << '\n';
    }
    return 0;
}
