// Texts that the standard library's own string hash (libstdc++'s 64-bit
// MurmurHash2, seed 0xc70f6907) maps to one value, as someone flooding a
// table keyed by it would send: printable ASCII, no quote or backslash, so
// that they pass through JSON and escaping unchanged. Its block mix can be
// run backwards, so each text costs a few hundred tries of one block.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

inline constexpr std::uint64_t MURMUR_MUL = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
inline constexpr std::uint64_t STD_HASH_SEED = 0xc70f6907;

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }

constexpr std::uint64_t inverse_of(std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
    return x;
}

inline std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// The library's hash of `text`, written out (little-endian machines).
inline std::uint64_t std_string_hash(std::string_view text) {
    const std::size_t aligned = text.size() & ~std::size_t{7};
    std::uint64_t hash = STD_HASH_SEED ^ (text.size() * MURMUR_MUL);
    for (std::size_t i = 0; i < aligned; i += 8) {
        hash ^= shift_mix(load_word(text.data() + i) * MURMUR_MUL) * MURMUR_MUL;
        hash *= MURMUR_MUL;
    }
    if (text.size() != aligned) {
        std::uint64_t tail = 0;
        for (std::size_t i = text.size(); i-- > aligned;) tail = tail << 8 | static_cast<unsigned char>(text[i]);
        hash ^= tail;
        hash *= MURMUR_MUL;
    }
    return shift_mix(shift_mix(hash) * MURMUR_MUL);
}

// `count` distinct texts `prefix + body + suffix`, all of one std::hash
// value, each body of `body_length(prefix)` bytes: padding up to a word
// boundary, then a chosen word and a word worked out from it.
class StdHashCollisions {
public:
    StdHashCollisions(std::string prefix, std::string suffix, std::uint64_t seed = 1)
        : prefix_(std::move(prefix)), suffix_(std::move(suffix)), random_(seed) {}

    static std::size_t body_length(std::size_t prefix_length) { return (8 - prefix_length % 8) % 8 + 16; }

    std::vector<std::string> bodies(std::size_t count) {
        const std::size_t pad = (8 - prefix_.size() % 8) % 8;
        const std::size_t length = prefix_.size() + pad + 16 + suffix_.size();
        std::string fixed = prefix_ + std::string(pad, 'p');
        std::uint64_t start = STD_HASH_SEED ^ (length * MURMUR_MUL);
        for (std::size_t i = 0; i < fixed.size(); i += 8) {
            start ^= shift_mix(load_word(fixed.data() + i) * MURMUR_MUL) * MURMUR_MUL;
            start *= MURMUR_MUL;
        }
        constexpr std::uint64_t INVERSE = inverse_of(MURMUR_MUL);
        const std::uint64_t target = 0x5eed5eed5eed5eedULL;  // the state after the two words, shared
        std::vector<std::string> out;
        std::string body(pad + 16, 'p');
        while (out.size() < count) {
            for (std::size_t i = 0; i < 8; ++i) body[pad + i] = printable(random_());
            std::uint64_t state = start ^ shift_mix(load_word(body.data() + pad) * MURMUR_MUL) * MURMUR_MUL;
            state *= MURMUR_MUL;
            // (state ^ mixed(word)) * MUL == target, so mixed(word) = state ^ target / MUL.
            const std::uint64_t mixed = state ^ (target * INVERSE);
            const std::uint64_t word = shift_mix(mixed * INVERSE) * INVERSE;
            std::memcpy(body.data() + pad + 8, &word, 8);
            if (all_printable(std::string_view(body).substr(pad + 8))) out.push_back(body);
        }
        return out;
    }

private:
    static bool allowed(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }
    static char printable(std::uint64_t r) {
        char c = static_cast<char>(0x20 + r % 95);
        return allowed(static_cast<unsigned char>(c)) ? c : 'q';
    }
    static bool all_printable(std::string_view bytes) {
        for (const char c : bytes) {
            if (!allowed(static_cast<unsigned char>(c))) return false;
        }
        return true;
    }

    std::string prefix_;
    std::string suffix_;
    std::mt19937_64 random_;
};

}  // namespace base::testing
