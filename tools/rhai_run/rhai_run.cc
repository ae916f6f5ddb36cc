// rhai_run SCRIPT_FILE FUNCTION [ARG...]
//
// Compiles the script and calls its function FUNCTION with the arguments,
// each a JSON value (integers without a fraction, {"decimal": "1.50"} for a
// decimal). Prints "ok", the result's type and its debug form, or "error",
// "compile" or "run", and the error text. Exit status 0 either way, 2 for
// bad usage.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "rhai/packages.h"
#include "rhai/rhai.h"

namespace {

// Converts a parsed JSON argument into a script value, recursing through arrays and objects. A
// nullopt from any nested element aborts the whole conversion, and main then reports bad usage.
std::optional<rhai::Value> to_value(const nlohmann::json& j) {
    using nlohmann::json;
    switch (j.type()) {
        case json::value_t::null: return rhai::Value();
        case json::value_t::boolean: return rhai::Value(j.get<bool>());
        case json::value_t::number_integer: return rhai::Value(j.get<std::int64_t>());
        // Unsigned numbers above INT64_MAX become doubles and lose precision, so
        // 18446744073709551615 turns into about 1.8e19; anything up to INT64_MAX stays an exact
        // int64.
        case json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return rhai::Value(static_cast<double>(u));
            return rhai::Value(static_cast<std::int64_t>(u));
        }
        case json::value_t::number_float: return rhai::Value(j.get<double>());
        case json::value_t::string: return rhai::Value(j.get<std::string>());
        case json::value_t::array: {
            rhai::Array a;
            for (const auto& e : j) {
                auto v = to_value(e);
                if (!v) return std::nullopt;
                a.push_back(std::move(*v));
            }
            return rhai::Value(std::move(a));
        }
        case json::value_t::object: {
            // Only an object with exactly one key, decimal, whose value is a string is read as a
            // decimal; {"decimal": 1}, or an object with a second key, becomes an ordinary map.
            if (j.size() == 1 && j.contains("decimal") && j["decimal"].is_string()) {
                std::string text = j["decimal"].get<std::string>();
                auto d = rhai::Decimal::parse(text);
                // Plain parsing is tried first, and scientific parsing only when that fails and
                // the text contains e or E, so "1.5e3" can still become a decimal.
                if (!d && text.find_first_of("eE") != std::string::npos) d = rhai::Decimal::parse_scientific(text);
                if (d) return rhai::Value(*d);
                // Text that parses neither way becomes a string value rather than an error.
                return rhai::Value(text);
            }
            rhai::Map m;
            for (const auto& [k, e] : j.items()) {
                auto v = to_value(e);
                if (!v) return std::nullopt;
                m.insert_or_assign(k, std::move(*v));
            }
            return rhai::Value(std::move(m));
        }
        // Any other JSON kind, such as binary, yields nullopt.
        default: return std::nullopt;
    }
}

int usage() {
    std::cerr << "usage: rhai_run SCRIPT_FILE FUNCTION [ARG...]  (each ARG a JSON value)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The script file and the function name are required; arguments after them are optional.
    if (argc < 3) return usage();
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "rhai_run: cannot read " << argv[1] << "\n";
        return 2;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::vector<rhai::Value> args;
    // Script arguments start at argv[3]; the error message counts them from 1, so argv[3] is
    // argument 1.
    for (int i = 3; i < argc; ++i) {
        // With exceptions turned off, malformed JSON gives a discarded value instead of throwing,
        // and the check below tests for that.
        auto j = nlohmann::json::parse(argv[i], nullptr, false);
        if (j.is_discarded()) {
            std::cerr << "rhai_run: argument " << (i - 2) << " is not JSON: " << argv[i] << "\n";
            return 2;
        }
        auto v = to_value(j);
        if (!v) return usage();
        args.push_back(std::move(*v));
    }
    rhai::Engine engine;
    // The standard packages are registered on the engine before compiling and calling, so their
    // functions are present for both steps.
    rhai::register_standard_packages(engine.natives());
    auto script = engine.compile(buffer.str());
    // Compile and run failures both exit 0; the second output line, compile or run, tells a script
    // which stage failed.
    if (!script) {
        std::cout << "error\ncompile\n" << script.error().display() << "\n";
        return 0;
    }
    // argv[2] names the function to call; args is moved in and is not used again.
    auto result = engine.call_script_function(*script, argv[2], std::move(args));
    if (!result) {
        std::cout << "error\nrun\n" << result.error().display() << "\n";
        return 0;
    }
    // On success three lines follow: ok, the result's type name, and its debug form.
    std::cout << "ok\n" << result->type_name() << "\n" << result->to_debug() << "\n";
    return 0;
}
