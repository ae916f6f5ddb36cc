// Every schema of the conformance corpus parses and prints back to its own
// bytes (the file holds the printed text and one line break).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "cedar/schema.h"
#include "cedar/schema_fragment.h"
#include "corpus_path.h"

namespace schema_corpus_test {

namespace fs = std::filesystem;

// The conformance data kept in the repository; empty when it is missing, which
// fails the tests below.
fs::path conformance_dir() {
    // The root comes from corpus_path.h. Anything that is not an existing directory becomes an
    // empty path, so callers only have to test root.empty().
    const fs::path root = cedar::testing::conformance_root();
    return fs::is_directory(root) ? root : fs::path{};
}

using cedar::testing::read_file;

// Each corpus file goes through one chain. It is parsed, printed and compared byte for byte, then
// compared with the direct text-to-JSON route. Then a Schema is built, and the fragment is
// qualified, passed through JSON, printed, read again and its types compared. Each stage needs the
// one before it, hence ASSERT, which ends the whole test at the first failing file.
TEST(SchemaCorpus, EveryCorpusSchemaRoundTripsByteForByte) {
    const fs::path root = conformance_dir();
    ASSERT_FALSE(root.empty()) << "conformance data not found at " << cedar::testing::conformance_root();
    std::vector<fs::path> files;
    // Only files whose own directory is named corpus-tests are taken. A .cedarschema elsewhere
    // under the root, such as in sample-data, is left to the next test.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".cedarschema" &&
            entry.path().parent_path().filename() == "corpus-tests")
            files.push_back(entry.path());
    // A floor of 100 files keeps a directory that exists but is nearly empty from passing after
    // only a few checks.
    ASSERT_GT(files.size(), 100u);
    for (const auto& file : files) {
        const std::string text = read_file(file);
        auto fragment = cedar::parse_schema_text(text);
        ASSERT_TRUE(fragment) << file << ": " << fragment.error().message;
        auto printed = cedar::print_schema_text(*fragment);
        ASSERT_TRUE(printed) << file << ": " << printed.error().message;
        // The whole file is compared, so spacing, order and quoting printed from the parsed
        // fragment must match the file exactly; the added line break is the one the file holds
        // after the printed text.
        EXPECT_EQ(*printed + "\n", text) << file;
        // The JSON form carries everything the printer needs.
        auto json = cedar::parse_schema_text_json(text);
        ASSERT_TRUE(json);
        EXPECT_EQ(cedar::fragment_to_json(*fragment), *json) << file;
        // Every corpus schema is a valid schema.
        auto schema = cedar::Schema::from_fragment(*fragment);
        ASSERT_TRUE(schema) << file << ": " << schema.error().message;
        // Its fully qualified copy means the same, and its types survive the
        // JSON form and printing.
        auto qualified = cedar::qualified_copy(*fragment);
        ASSERT_TRUE(qualified) << file << ": " << qualified.error().message;
        auto requalified = cedar::fragment_from_json(cedar::fragment_to_json(*qualified));
        ASSERT_TRUE(requalified) << file << ": " << requalified.error().message;
        auto qualified_text = cedar::print_schema_text(*requalified);
        ASSERT_TRUE(qualified_text) << file;
        auto reread = cedar::Schema::from_text(*qualified_text);
        ASSERT_TRUE(reread) << file << ": " << reread.error().message;
        // Only the original schema's names are looked up, so the check runs one way: a type found
        // only in the reread schema is not visited. attributes is dereferenced on both sides, so
        // the records are compared, not the pointers.
        for (const auto& [name, e] : schema->entity_types()) {
            const auto* other = reread->entity_type(name);
            ASSERT_NE(other, nullptr) << file << ": " << name.to_string();
            EXPECT_EQ(*other->attributes, *e.attributes) << file << ": " << name.to_string();
        }
        for (const auto& [uid, a] : schema->actions()) {
            const auto* other = reread->action(uid);
            ASSERT_NE(other, nullptr) << file;
            // Contexts are compared as records and ancestors as values, for each action of the
            // original schema.
            EXPECT_EQ(*other->context, *a.context) << file << ": " << uid.to_string();
            EXPECT_EQ(other->ancestors, a.ancestors) << file << ": " << uid.to_string();
        }
    }
}

TEST(SchemaCorpus, HandWrittenSchemasParse) {
    const fs::path root = conformance_dir();
    ASSERT_FALSE(root.empty());
    int count = 0;
    // recursive_directory_iterator throws std::filesystem::filesystem_error when sample-data is
    // absent, and gtest reports that as a failure of this test.
    for (const auto& entry : fs::recursive_directory_iterator(root / "sample-data")) {
        if (entry.path().extension() != ".cedarschema") continue;
        ++count;
        // These files are written by hand, so their bytes are not expected to match the printer;
        // the test only asks that printing and parsing again give an equal fragment.
        auto fragment = cedar::parse_schema_text(read_file(entry.path()));
        ASSERT_TRUE(fragment) << entry.path() << ": " << fragment.error().message;
        auto printed = cedar::print_schema_text(*fragment);
        ASSERT_TRUE(printed) << entry.path();
        // Printed text reads back to the same fragment.
        auto again = cedar::parse_schema_text(*printed);
        ASSERT_TRUE(again) << again.error().message << "\n" << *printed;
        EXPECT_EQ(*again, *fragment) << entry.path();
        auto schema = cedar::Schema::from_fragment(*fragment);
        // EXPECT lets the loop go on past a schema that does not build, and the conditional calls
        // error() only when there is one.
        EXPECT_TRUE(schema) << entry.path() << ": " << (schema ? "" : schema.error().message);
    }
    // Confirms that the walk found at least one schema file.
    EXPECT_GT(count, 0);
}

}  // namespace

#include "cedar/schema_data.h"

namespace schema_corpus_test {

// The entities and contexts of every corpus test read with their schema, and
// every request conforms (the corpus asks for request validation throughout).
TEST(SchemaCorpus, EntitiesAndRequestsConformToTheirSchemas) {
    const fs::path root = conformance_dir();
    ASSERT_FALSE(root.empty());
    std::size_t requests = 0;
    // The walk is not recursive. Each .json file here other than the *.entities.json ones
    // describes one test: it names its schema and entities files relative to the root and lists
    // requests.
    for (const auto& entry : fs::directory_iterator(root / "corpus-tests")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json" || name.ends_with(".entities.json")) continue;
        const auto test = nlohmann::json::parse(read_file(entry.path()));
        auto schema = cedar::Schema::from_text(read_file(root / test["schema"].get<std::string>()));
        ASSERT_TRUE(schema) << name;
        auto entities = cedar::entities_from_json_text(*schema, read_file(root / test["entities"].get<std::string>()));
        ASSERT_TRUE(entities) << name << ": " << entities.error().message;
        for (const auto& r : test["requests"]) {
            ++requests;
            // dump turns each JSON UID back into text for uid_from_json_text.
            auto action = cedar::uid_from_json_text(r["action"].dump());
            auto principal = cedar::uid_from_json_text(r["principal"].dump());
            auto resource = cedar::uid_from_json_text(r["resource"].dump());
            ASSERT_TRUE(action && principal && resource) << name;
            // A request with no context key gets an empty object, and context_from_json types the
            // value with this action's declared context.
            auto context = cedar::context_from_json(*schema, *action, r.value("context", nlohmann::json::object()));
            ASSERT_TRUE(context) << name << ": " << context.error().message;
            auto request = cedar::Request::make(*principal, *action, *resource, *context);
            ASSERT_TRUE(request);
            auto valid = cedar::check_request(*schema, *request);
            EXPECT_TRUE(valid) << name << ": " << valid.error().message;
        }
    }
    // Across all tests at least 1000 requests must have been checked, so an empty or truncated
    // corpus fails.
    EXPECT_GT(requests, 1000u);
}

}  // namespace
