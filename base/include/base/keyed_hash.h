// A keyed hash for tables whose keys come from outside (request values and
// ids, trace lines, policy and schema text). An unkeyed hash lets whoever
// picks the keys put them all in one chain; SipHash-1-3 under a key drawn
// once per process from the system's random source leaves them nothing to
// aim at, and seeding a multiply-xor hash would not (its collisions hold for
// every seed).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace base {

// The process's key, drawn on first use.
struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};
const HashKey& process_hash_key();

// SipHash-c-d of the bytes under `key` (2-4 is instantiated for checking
// against published values).
template <int C, int D>
std::uint64_t sip_hash_rounds(const HashKey& key, std::string_view bytes);
// SipHash-1-3 of the bytes under `key`.
std::uint64_t sip_hash(const HashKey& key, std::string_view bytes);

namespace detail {

[[gnu::always_inline]] inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

// The `n` (at most 8) bytes at `p` as a little-endian word, zeros above.
// A short tail is read by two loads that may overlap, not by a copy of
// variable length, which would be a call.
[[gnu::always_inline]] inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        const auto load = [p]<typename Word>(Word, std::size_t at) {
            Word word;
            std::memcpy(&word, p + at, sizeof word);
            return static_cast<std::uint64_t>(word);
        };
        if (n == 8) return load(std::uint64_t{}, 0);
        if (n >= 4) return load(std::uint32_t{}, 0) | load(std::uint32_t{}, n - 4) << (8 * (n - 4));
        if (n >= 2) return load(std::uint16_t{}, 0) | load(std::uint16_t{}, n - 2) << (8 * (n - 2));
        return n == 1 ? p[0] : 0;
    } else {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return word;
    }
}

}  // namespace detail

// Hashes a value made of parts: each part's bytes, or a number standing for
// a part already hashed (an element's hash, a length), fed in turn. Parts
// are framed by their lengths, so ("ab", "c") and ("a", "bc") differ.
class KeyedHasher {
public:
    KeyedHasher() : KeyedHasher(process_hash_key()) {}
    explicit KeyedHasher(const HashKey& key)
        : v0_(key.k0 ^ 0x736f6d6570736575ULL),
          v1_(key.k1 ^ 0x646f72616e646f6dULL),
          v2_(key.k0 ^ 0x6c7967656e657261ULL),
          v3_(key.k1 ^ 0x7465646279746573ULL) {}

    // Defined here, as sets of many small parts feed them in their inner
    // loops: a call per word would cost more than the word's round.
    [[gnu::always_inline]] KeyedHasher& add(std::uint64_t word) {
        compress(word);
        return *this;
    }
    // Bytes go in framed by their length: the first word holds the length
    // (255 standing for "written in the next word") above the first seven
    // bytes, so that a short text costs one word and the words of a
    // sequence of texts read back one way only.
    [[gnu::always_inline]] KeyedHasher& add(std::string_view bytes) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t size = bytes.size();
        const std::size_t head = size < 7 ? size : 7;
        compress(detail::load_le(p, head) | static_cast<std::uint64_t>(size < LONG_TEXT ? size : LONG_TEXT) << 56);
        if (size >= LONG_TEXT) compress(size);
        p += head;
        std::size_t left = size - head;
        for (; left >= 8; left -= 8, p += 8) compress(detail::load_le(p, 8));
        if (left != 0) compress(detail::load_le(p, left));
        return *this;
    }
    std::uint64_t finish() const {
        std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
        const std::uint64_t last = words_ << 56;
        v3 ^= last;
        detail::sip_round(v0, v1, v2, v3);
        v0 ^= last;
        v2 ^= 0xff;
        for (int i = 0; i < 3; ++i) detail::sip_round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    static constexpr std::size_t LONG_TEXT = 255;

    [[gnu::always_inline]] void compress(std::uint64_t word) {
        v3_ ^= word;
        detail::sip_round(v0_, v1_, v2_, v3_);
        v0_ ^= word;
        ++words_;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t words_ = 0;
};

// For standard unordered containers: `std::unordered_map<std::string, T,
// base::TextHash, std::equal_to<>>` takes string_views without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return sip_hash(process_hash_key(), text); }
    std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
    std::size_t operator()(const char* text) const { return (*this)(std::string_view(text)); }
};

}  // namespace base
