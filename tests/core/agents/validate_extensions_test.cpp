#include "core/agents/validate_extensions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fakes/temp_dir.hpp"

namespace nuvex::agents {
namespace {

class ValidateExtensionsTest : public ::testing::Test {
 protected:
  base::Result<std::string> validate(std::string_view text) {
    fakes::write_file(file_, text);
    return validate_bundled_extensions(file_);
  }
  // The report of a file that has problems.
  std::string report(std::string_view text) {
    auto result = validate(text);
    EXPECT_FALSE(result) << "unexpected success: " << *result;
    return result ? std::string() : result.error().full_message();
  }

  const fakes::TempDir dir_{"nuvex-validate-extensions"};
  const std::filesystem::path file_ = dir_ / "bundled-extensions.json";
};

constexpr std::string_view kStdio =
    R"({"id": "dev", "name": "Developer", "type": "stdio", "enabled": true, "cmd": "dev-server", "args": []})";
constexpr std::string_view kBuiltin = R"({"id": "memory", "name": "Memory", "type": "builtin", "enabled": false})";
constexpr std::string_view kPlatform = R"({"id": "todo", "name": "Todo", "type": "platform"})";
constexpr std::string_view kRemote =
    R"({"id": "docs", "name": "Docs", "type": "streamable_http", "uri": "https://example.invalid/mcp"})";

std::string array(std::initializer_list<std::string_view> elements) {
  std::string out = "[";
  for (auto e : elements) {
    if (out.size() > 1) out += ",\n";
    out += e;
  }
  return out + "]";
}

TEST_F(ValidateExtensionsTest, EveryKindPasses) {
  auto result = validate(array({kStdio, kBuiltin, kPlatform, kRemote}));
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, "\u2713 All 4 extensions validated successfully.");
}

TEST_F(ValidateExtensionsTest, EmptyArrayCountsNoExtensions) {
  auto result = validate("[]");
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, "\u2713 All 0 extensions validated successfully.");
}

TEST_F(ValidateExtensionsTest, ElementWithoutEnabledPassesTheMetadataReading) {
  auto result = validate(array({kPlatform}));
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result, "\u2713 All 1 extensions validated successfully.");
}

TEST_F(ValidateExtensionsTest, BareStringIsAMetadataProblemOfAnUnknownEntry) {
  EXPECT_EQ(report(R"(["developer"])"),
            "\u2717 Found 1 error(s) in 1 extensions:\n"
            "\n"
            "  [0] unknown (id=unknown): missing required metadata fields: invalid type: string \"developer\", "
            "expected struct BundledExtensionEntry");
}

TEST_F(ValidateExtensionsTest, MetadataProblemsNameWhatTheElementHas) {
  EXPECT_EQ(report(array({R"({"name": "Dev", "type": "stdio", "cmd": "x", "args": []})",
                          R"({"id": "d2", "name": 7, "type": "builtin"})",
                          R"({"id": "d3", "name": "Three", "type": "builtin", "enabled": "yes"})"})),
            "\u2717 Found 3 error(s) in 3 extensions:\n"
            "\n"
            "  [0] Dev (id=unknown): missing required metadata fields: missing field `id`\n"
            "  [1] unknown (id=d2): missing required metadata fields: invalid type: integer `7`, expected a string\n"
            "  [2] Three (id=d3): missing required metadata fields: invalid type: string \"yes\", expected a boolean");
}

TEST_F(ValidateExtensionsTest, RemoteWithUrlInsteadOfUri) {
  EXPECT_EQ(report(R"([{"id": "docs", "name": "Docs", "type": "streamable_http", "url": "https://x.invalid"}])"),
            "\u2717 Found 1 error(s) in 1 extensions:\n"
            "\n"
            "  [0] Docs (id=docs): has \"url\" field but streamable_http expects \"uri\" \u2014 did you mean \"uri\"?");
}

TEST_F(ValidateExtensionsTest, RemoteWithUrlAndUriGoesOnToTheFullReading) {
  auto result = validate(
      R"([{"id": "docs", "name": "Docs", "type": "streamable_http", "url": "https://x.invalid", "uri": "https://x.invalid"}])");
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(report(R"([{"id": "docs", "name": "Docs", "type": "streamable_http", "url": "a", "uri": 5}])"),
            "\u2717 Found 1 error(s) in 1 extensions:\n"
            "\n"
            "  [0] Docs (id=docs): invalid type: integer `5`, expected a string");
}

TEST_F(ValidateExtensionsTest, StdioWithoutCmd) {
  EXPECT_EQ(report(R"([{"id": "dev", "name": "Developer", "type": "stdio", "args": []}])"),
            "\u2717 Found 1 error(s) in 1 extensions:\n"
            "\n"
            "  [0] Developer (id=dev): stdio extension is missing required \"cmd\" field");
}

TEST_F(ValidateExtensionsTest, StdioWithNullCmdIsJudgedByTheFullReading) {
  EXPECT_EQ(report(R"([{"id": "dev", "name": "Developer", "type": "stdio", "cmd": null, "args": []}])"),
            "\u2717 Found 1 error(s) in 1 extensions:\n"
            "\n"
            "  [0] Developer (id=dev): invalid type: null, expected a string");
}

TEST_F(ValidateExtensionsTest, FullReadingProblems) {
  EXPECT_EQ(report(array({R"({"id": "a", "name": "A", "type": "sse", "uri": "x"})",
                          R"({"id": "b", "name": "B", "type": "stdio", "cmd": "run"})"})),
            "\u2717 Found 2 error(s) in 2 extensions:\n"
            "\n"
            "  [0] A (id=a): unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, "
            "`streamable_http`\n"
            "  [1] B (id=b): missing field `args`");
}

TEST_F(ValidateExtensionsTest, EveryDefectiveElementIsReportedInOrder) {
  EXPECT_EQ(report(array({kStdio, R"({"id": "x", "name": "X", "type": "stdio", "args": []})", R"(42)"})),
            "\u2717 Found 2 error(s) in 3 extensions:\n"
            "\n"
            "  [1] X (id=x): stdio extension is missing required \"cmd\" field\n"
            "  [2] unknown (id=unknown): missing required metadata fields: invalid type: integer `42`, expected "
            "struct BundledExtensionEntry");
}

TEST_F(ValidateExtensionsTest, UnreadableFileGivesTheSystemMessage) {
  auto result = validate_bundled_extensions(dir_ / "absent.json");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(), "No such file or directory");
}

TEST_F(ValidateExtensionsTest, TopLevelThatIsNoArrayEndsTheCheck) {
  EXPECT_EQ(report(R"({"extensions": []})"), "invalid type: map, expected a sequence");
}

TEST_F(ValidateExtensionsTest, TextThatIsNoJsonEndsTheCheck) {
  const auto message = report("[{\"id\": ");
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("Found"), std::string::npos) << message;
}

}  // namespace
}  // namespace nuvex::agents
