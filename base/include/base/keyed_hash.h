// A keyed hash for tables whose keys come from outside (request values and
// ids, trace lines, policy and schema text). An unkeyed hash lets whoever
// picks the keys put them all in one chain; SipHash-1-3 under a key drawn
// once per process from the system's random source leaves them nothing to
// aim at, and seeding a multiply-xor hash would not (its collisions hold for
// every seed).
#pragma once

#include <cstddef>
#include <cstdint>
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

// Hashes a value made of parts: each part's bytes, or a number standing for
// a part already hashed (an element's hash, a length), fed in turn. Parts
// are framed by their lengths, so ("ab", "c") and ("a", "bc") differ.
class KeyedHasher {
public:
    KeyedHasher() : KeyedHasher(process_hash_key()) {}
    explicit KeyedHasher(const HashKey& key);

    KeyedHasher& add(std::uint64_t word);
    KeyedHasher& add(std::string_view bytes);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t word);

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
