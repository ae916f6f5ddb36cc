// language_probe temporal FILE
// Reads FILE ("-" for stdin) as the inner text of one `temporal { … }` block,
// then parses and checks it as a policy's block is. Prints
//   ok                    then the condition's printed form, or
//   error START END       then the message,
// offsets counting bytes of FILE. Exit status 0 either way; 2 when the
// arguments or the file cannot be used.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "extension/temporal/blocks.h"

namespace {

bool read_input(const std::string& path, std::string& out) {
    std::ostringstream buffer;
    if (path == "-") {
        buffer << std::cin.rdbuf();
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) return false;
        buffer << file.rdbuf();
    }
    out = buffer.str();
    return true;
}

}  // namespace

// `argv` as main's: the mode word `temporal` at argv[1] (optional) and FILE last.
int run_temporal(int argc, char** argv) {
    const bool with_mode = argc == 3 && std::string_view(argv[1]) == "temporal";
    if (argc != 2 && !with_mode) {
        std::cerr << "usage: language_probe temporal FILE\n";
        return 2;
    }
    const std::string path = argv[argc - 1];
    std::string text;
    if (!read_input(path, text)) {
        std::cerr << "language_probe: cannot read " << path << '\n';
        return 2;
    }
    auto block = kestrum::parse_temporal_block(text, 0, text.size());
    if (block) {
        std::cout << "ok\n" << kestrum::print_condition(block->condition) << '\n';
    } else {
        std::cout << "error " << block.error().start << ' ' << block.error().end << '\n'
                  << block.error().message << '\n';
    }
    return 0;
}
