// The keyed hash computes SipHash as published, keys differ between keys,
// and its table hasher finds text without a copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/keyed_hash.h"
#include "base/testing/std_hash_collisions.h"

namespace base {
namespace keyed_hash_test {

const HashKey REFERENCE_KEY{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::string counting_bytes(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

TEST(KeyedHash, SipHash24MatchesThePublishedValues) {
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{8, 0x93f5f5799a932462ULL},
                          Case{15, 0xa129ca6149be45e5ULL}}) {
        EXPECT_EQ((sip_hash_rounds<2, 4>(REFERENCE_KEY, counting_bytes(c.length))), c.hash) << c.length;
    }
}

TEST(KeyedHash, DependsOnTheKeyAndEveryByte) {
    const std::string text = "a text of some length, more than one word";
    const std::uint64_t plain = sip_hash(REFERENCE_KEY, text);
    EXPECT_NE(plain, sip_hash(HashKey{REFERENCE_KEY.k0 + 1, REFERENCE_KEY.k1}, text));
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string changed = text;
        changed[i] ^= 1;
        EXPECT_NE(plain, sip_hash(REFERENCE_KEY, changed)) << i;
    }
    EXPECT_NE(sip_hash(REFERENCE_KEY, ""), sip_hash(REFERENCE_KEY, std::string(1, '\0')));
}

TEST(KeyedHash, PartsAreFramedByTheirLengths) {
    const auto of = [](std::string_view a, std::string_view b) { return KeyedHasher(REFERENCE_KEY).add(a).add(b).finish(); };
    EXPECT_EQ(of("ab", "c"), of("ab", "c"));
    EXPECT_NE(of("ab", "c"), of("a", "bc"));
    EXPECT_NE(of("", "abcdefgh"), of("abcdefgh", ""));
    // Around the seven bytes the length's word holds, and the length past
    // which it is written in a word of its own.
    const std::string long_text(300, 'x');
    struct Split {
        std::size_t at;
        std::size_t size;
    };
    for (const Split split : {Split{6, 8}, Split{7, 8}, Split{7, 15}, Split{8, 16}, Split{254, 262},
                              Split{255, 300}, Split{256, 300}}) {
        const std::string_view text = std::string_view(long_text).substr(0, split.size);
        EXPECT_NE(of(text.substr(0, split.at), text.substr(split.at)), of(text, ""))
            << split.at << " of " << split.size;
        EXPECT_NE(of(text.substr(0, split.at), text.substr(split.at)),
                  of(text.substr(0, split.at + 1), text.substr(split.at + 1)))
            << split.at << " of " << split.size;
    }
    EXPECT_NE(KeyedHasher(REFERENCE_KEY).add(std::uint64_t{1}).add(std::uint64_t{2}).finish(),
              KeyedHasher(REFERENCE_KEY).add(std::uint64_t{2}).add(std::uint64_t{1}).finish());
}

TEST(KeyedHash, ProcessKeyIsDrawnOnceAndNotZero) {
    const HashKey& key = process_hash_key();
    EXPECT_EQ(&key, &process_hash_key());
    EXPECT_FALSE(key.k0 == 0 && key.k1 == 0);
}

TEST(KeyedHash, TextHashFindsByView) {
    std::unordered_map<std::string, int, TextHash, std::equal_to<>> table{{"one", 1}, {"two", 2}};
    EXPECT_EQ(table.find(std::string_view("two"))->second, 2);
    EXPECT_EQ(TextHash{}(std::string("one")), TextHash{}(std::string_view("one")));
}

// Texts made to share one value of the standard library's hash (as anyone
// may make them) land in one chain of a table hashed by it, and in chains of
// a few each of one hashed by the keyed hash.
TEST(KeyedHash, TextsCollidingUnderTheStandardHashSpreadOverChains) {
    const std::string prefix = "s20:";
    testing::StdHashCollisions collisions(prefix, "");
    std::vector<std::string> texts;
    for (const std::string& body : collisions.bodies(2000)) texts.push_back(prefix + body);
    const auto largest_chain = [&](const auto& table) {
        std::size_t largest = 0;
        for (std::size_t b = 0; b < table.bucket_count(); ++b) largest = std::max(largest, table.bucket_size(b));
        return largest;
    };
    std::unordered_set<std::string> plain(texts.begin(), texts.end());
    ASSERT_EQ(plain.size(), texts.size());
    EXPECT_EQ(largest_chain(plain), texts.size());
    std::unordered_set<std::string, TextHash> keyed(texts.begin(), texts.end());
    EXPECT_LE(largest_chain(keyed), 12U);
}

TEST(KeyedHash, WrittenOutStandardHashIsTheLibrarysOwn) {
    for (const std::string_view text : {"", "a", "abcdefg", "abcdefgh", "abcdefghijklmnopq"}) {
        EXPECT_EQ(testing::std_string_hash(text), std::hash<std::string_view>{}(text)) << text;
    }
}

}  // namespace
}  // namespace base
