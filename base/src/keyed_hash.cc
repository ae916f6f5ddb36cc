/*
 * Computes keyed SipHash, with its compression and finishing round counts given as template
 * parameters; sip_hash uses one and three. One random key per process comes from getrandom where
 * its header exists, and from std::random_device otherwise.
 */
#include "base/keyed_hash.h"

#include <random>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define BASE_HAS_GETRANDOM 1
#endif

namespace base {

namespace {

HashKey draw_key() {
    HashKey key;
#ifdef BASE_HAS_GETRANDOM
    std::uint64_t words[2];
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked, so it is called until all 16 arrive; an error or
    // a zero return falls through to random_device.
    while (got < sizeof words) {
        const ssize_t n = getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof words) return HashKey{words[0], words[1]};
#endif
    // Without getrandom: the library's own source, which reads the system's.
    std::random_device device;
    for (std::uint64_t* word : {&key.k0, &key.k1}) {
        *word = static_cast<std::uint64_t>(device()) << 32 | device();
    }
    return key;
}

}  // namespace

template <int C, int D>
std::uint64_t sip_hash_rounds(const HashKey& key, std::string_view bytes) {
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
    const auto take = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i) detail::sip_round(v0, v1, v2, v3);
        v0 ^= m;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, p += 8) take(detail::load_le(p, 8));
    // The final word holds the 0 to 7 leftover bytes in its low bytes and the length modulo 256 in
    // its top byte: 15 bytes give one whole word, then a word of 7 bytes with 15 on top.
    take(detail::load_le(p, left) | static_cast<std::uint64_t>(bytes.size() & 0xff) << 56);
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) detail::sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}
template std::uint64_t sip_hash_rounds<1, 3>(const HashKey&, std::string_view);
template std::uint64_t sip_hash_rounds<2, 4>(const HashKey&, std::string_view);

const HashKey& process_hash_key() {
    // A function-local static, so the key is drawn on the first call only, and its initialization
    // is safe across threads.
    static const HashKey key = draw_key();
    return key;
}

std::uint64_t sip_hash(const HashKey& key, std::string_view bytes) { return sip_hash_rounds<1, 3>(key, bytes); }

}  // namespace base
