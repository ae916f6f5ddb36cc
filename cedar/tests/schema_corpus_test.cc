// Every schema of the conformance corpus parses and prints back to its own
// bytes (the file holds the printed text and one line break).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cedar/schema.h"
#include "cedar/schema_fragment.h"

namespace {

namespace fs = std::filesystem;

// The shared conformance data sits beside the checkout; tests run from the
// library folder, so look upwards for it.
fs::path conformance_dir() {
    fs::path dir = fs::current_path();
    for (int i = 0; i < 6; ++i) {
        const fs::path candidate = dir / "shared" / "conformance" / "cedar";
        if (fs::is_directory(candidate)) return candidate;
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return {};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SchemaCorpus, EveryCorpusSchemaRoundTripsByteForByte) {
    const fs::path root = conformance_dir();
    ASSERT_FALSE(root.empty()) << "conformance data not found above " << fs::current_path();
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".cedarschema" &&
            entry.path().parent_path().filename() == "corpus-tests")
            files.push_back(entry.path());
    ASSERT_GT(files.size(), 100u);
    for (const auto& file : files) {
        const std::string text = read_file(file);
        auto fragment = cedar::parse_schema_text(text);
        ASSERT_TRUE(fragment) << file << ": " << fragment.error().message;
        auto printed = cedar::print_schema_text(*fragment);
        ASSERT_TRUE(printed) << file << ": " << printed.error().message;
        EXPECT_EQ(*printed + "\n", text) << file;
        // The JSON form carries everything the printer needs.
        auto json = cedar::parse_schema_text_json(text);
        ASSERT_TRUE(json);
        EXPECT_EQ(cedar::fragment_to_json(*fragment), *json) << file;
        // Every corpus schema is a valid schema.
        auto schema = cedar::Schema::from_fragment(*fragment);
        EXPECT_TRUE(schema) << file << ": " << (schema ? "" : schema.error().message);
    }
}

TEST(SchemaCorpus, HandWrittenSchemasParse) {
    const fs::path root = conformance_dir();
    ASSERT_FALSE(root.empty());
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / "sample-data")) {
        if (entry.path().extension() != ".cedarschema") continue;
        ++count;
        auto fragment = cedar::parse_schema_text(read_file(entry.path()));
        ASSERT_TRUE(fragment) << entry.path() << ": " << fragment.error().message;
        auto printed = cedar::print_schema_text(*fragment);
        ASSERT_TRUE(printed) << entry.path();
        // Printed text reads back to the same fragment.
        auto again = cedar::parse_schema_text(*printed);
        ASSERT_TRUE(again) << again.error().message << "\n" << *printed;
        EXPECT_EQ(*again, *fragment) << entry.path();
        auto schema = cedar::Schema::from_fragment(*fragment);
        EXPECT_TRUE(schema) << entry.path() << ": " << (schema ? "" : schema.error().message);
    }
    EXPECT_GT(count, 0);
}

}  // namespace
