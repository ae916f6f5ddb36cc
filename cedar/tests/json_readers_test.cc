// The JSON readers take no comments at all, ended by a line feed or not:
// a `//` in entity, value or schema JSON is malformed text, never skipped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cedar/entities.h"
#include "cedar/schema.h"
#include "cedar/schema_data.h"
#include "cedar/schema_fragment.h"

namespace json_readers_test {

TEST(JsonReaders, CommentsAreMalformedText) {
    auto schema = cedar::Schema::from_text("entity User;");
    ASSERT_TRUE(schema) << schema.error().message;
    using Reader = std::function<bool(std::string_view)>;
    // Each reader is paired with a JSON text it accepts, so any refusal below comes only from the
    // added comment.
    const std::vector<std::pair<Reader, std::string>> readers = {
        {[](std::string_view t) { return cedar::value_from_json_text(t).has_value(); }, R"({"a": 1})"},
        {[](std::string_view t) { return cedar::uid_from_json_text(t).has_value(); }, R"({"type": "User", "id": "a"})"},
        {[](std::string_view t) { return cedar::entities_from_json_text(t).has_value(); },
         R"([{"uid": {"type": "User", "id": "a"}, "attrs": {}, "parents": []}])"},
        {[&](std::string_view t) { return cedar::entities_from_json_text(*schema, t).has_value(); },
         R"([{"uid": {"type": "User", "id": "a"}, "attrs": {}, "parents": []}])"},
        {[](std::string_view t) { return cedar::fragment_from_json_text(t).has_value(); },
         R"({"": {"entityTypes": {"User": {}}, "actions": {}}})"},
    };
    for (const auto& [read, json] : readers) {
        SCOPED_TRACE(json);
        EXPECT_TRUE(read(json));
        // Line comments ended by a line feed or a carriage return, and block comments, must each
        // be refused whether they come before or after valid JSON.
        for (const char* comment : {"// c\n", "// c\r", "/* c */"}) {
            EXPECT_FALSE(read(comment + json)) << comment;
            EXPECT_FALSE(read(json + comment)) << comment;
        }
    }
}

}  // namespace
