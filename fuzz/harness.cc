/*
 * Defines the libFuzzer entry point, which hands the bytes to the target's `fuzz_one` as text and
 * reports any escaping exception through `fail`, plus the input splitter and `fail` itself.
 */
#include "harness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "base/internal_error.h"

namespace fuzz {

namespace {
constexpr std::string_view SEPARATOR = "\n%%\n";
}  // namespace

std::vector<std::string_view> split_parts(std::string_view input, std::size_t count) {
    std::vector<std::string_view> parts;
    // Stops once count-1 parts are cut, so the final push keeps the rest: with count 2,
    // "a\n%%\nb\n%%\nc" gives "a" and "b\n%%\nc"; count 0 or 1 gives the whole input.
    while (parts.size() + 1 < count) {
        const std::size_t at = input.find(SEPARATOR);
        if (at == std::string_view::npos) break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + SEPARATOR.size());
    }
    parts.push_back(input);
    return parts;
}

void fail(std::string_view what, std::string_view detail) {
    // `%.*s` takes an explicit length, so the views need no terminating null.
    std::fprintf(stderr, "==fuzz== %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        fuzz::fuzz_one(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const base::InternalError& stop) {
        fuzz::fail("internal-error stop", stop.message());
    } catch (const std::bad_alloc&) {
        fuzz::fail("escaping exception", "std::bad_alloc");
    } catch (const std::exception& e) {
        fuzz::fail("escaping exception", e.what());
    } catch (...) {
        fuzz::fail("escaping exception", "not a std::exception");
    }
    return 0;
}
