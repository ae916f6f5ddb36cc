/*
 * Checks identifier, name and entity-uid reading and printing, how scope and action constraints
 * print, and how uids spread in a hash set. Reserved words and badly formed texts are refused with
 * messages that quote the input.
 */
#include "cedar/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "base/testing/std_hash_collisions.h"

namespace cedar {
namespace names_test {

TEST(Names, IdentifierReaderRefusesReservedWordsAndBadTexts) {
    struct Case { const char* text; const char* error; };
    // "principal" reads as an identifier while "if" and "__cedar" are reserved; a non-ASCII letter
    // is refused.
    const Case cases[] = {
        {"abc", nullptr},
        {"_a1", nullptr},
        {"principal", nullptr},
        {"", "`` is not a valid identifier"},
        {"1a", "`1a` is not a valid identifier"},
        {"a-b", "`a-b` is not a valid identifier"},
        {"é", "`é` is not a valid identifier"},
        {"if", "`if` is a reserved word and cannot be used as an identifier"},
        {"__cedar", "`__cedar` is a reserved word and cannot be used as an identifier"},
    };
    for (const auto& c : cases) {
        auto id = Id::parse(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(id.has_value()) << c.text;
            EXPECT_EQ(id->str(), c.text);
        } else {
            ASSERT_FALSE(id.has_value()) << c.text;
            EXPECT_EQ(id.error().message, c.error);
        }
    }
}

TEST(Names, NamesAndUidsParseAndPrint) {
    auto name = Name::parse("A::B::C");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->namespace_text(), "A::B");
    EXPECT_EQ(name->to_string(), "A::B::C");
    // A reserved word is refused inside a name too, as is a space before "::" or an empty last
    // part.
    EXPECT_FALSE(Name::parse("A::__cedar"));
    EXPECT_FALSE(Name::parse("A ::B"));
    EXPECT_FALSE(Name::parse("A::"));

    // Escapes in the quoted id are decoded, and `to_string` writes them back escaped, so the text
    // round-trips.
    auto uid = EntityUid::parse(R"(NS::User::"a\"b\n")");
    ASSERT_TRUE(uid) << uid.error().message;
    EXPECT_EQ(uid->id, "a\"b\n");
    EXPECT_EQ(uid->to_string(), R"(NS::User::"a\"b\n")");
    EXPECT_TRUE(EntityUid::parse(R"(T::"")"));
    // An unescaped quote inside the id and an unknown escape are both refused.
    EXPECT_FALSE(EntityUid::parse(R"(T::"a"b")"));
    EXPECT_FALSE(EntityUid::parse(R"(T::"\q")"));
    EXPECT_FALSE(EntityUid::parse(R"(T:"a")"));
}

TEST(Names, ScopeConstraintsPrint) {
    auto uid = *EntityUid::parse(R"(T::"a")");
    EXPECT_EQ(to_string(ScopeConstraint::any(), "principal"), "principal");
    EXPECT_EQ(to_string(ScopeConstraint::eq(EntityRef::uid(uid)), "principal"), R"(principal == T::"a")");
    EXPECT_EQ(to_string(ScopeConstraint::in(EntityRef::slot(SlotId::Resource)), "resource"),
              "resource in ?resource");
    EXPECT_EQ(to_string(ScopeConstraint::is_in(uid.type, EntityRef::uid(uid)), "resource"),
              R"(resource is T in T::"a")");
    auto a = *EntityUid::parse(R"(Action::"a")");
    auto b = *EntityUid::parse(R"(Action::"b")");
    // An action list prints without spaces after the commas.
    EXPECT_EQ(to_string(ActionConstraint::in({a, b})), R"(action in [Action::"a",Action::"b"])");
    EXPECT_EQ(to_string(ActionConstraint::eq(a)), R"(action == Action::"a")");
}

// Ids made to share one value of the standard library's string hash, which
// the store's hash once multiplied in, spread over the store's chains.
TEST(Names, UidsWithCollidingIdsSpreadOverChains) {
    base::testing::StdHashCollisions collisions("", "");
    std::unordered_set<EntityUid> uids;
    const auto type = EntityUid::parse(R"(User::"x")")->type;
    // All 2000 ids share one standard string hash value, so only the uid's own hash can spread
    // them apart.
    for (const std::string& id : collisions.bodies(2000)) uids.insert(EntityUid{type, id, {}});
    ASSERT_EQ(uids.size(), 2000U);
    std::size_t largest = 0;
    for (std::size_t b = 0; b < uids.bucket_count(); ++b) largest = std::max(largest, uids.bucket_size(b));
    // With 2000 uids sharing one string hash value, a largest bucket of at most 12 shows they
    // still spread over many buckets.
    EXPECT_LE(largest, 12U);
}

}  // namespace
}  // namespace cedar
