#include "core/tools/developer/developer_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tools/register.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "image_fixtures.hpp"

namespace nuvex::tools::developer {
namespace {

namespace fs = std::filesystem;
using base::Json;

const mcp::Annotations kVisible{.audience = std::nullopt, .priority = 0.0, .last_modified = std::nullopt};

class DeveloperClientTest : public ::testing::Test {
 protected:
  fakes::TempDir work_{"nuvex-dev-client"};
  fakes::TempDir overflow_{"nuvex-dev-overflow"};
  std::shared_ptr<DeveloperClient> client_ = DeveloperClient::create({}, {.temp_root = overflow_.path()}).value();

  mcp::CallToolResult call(const std::string& name, std::optional<Json> arguments) {
    ToolCallContext context;
    context.session_id = "s1";
    context.working_dir = work_.path();
    auto result = client_->call_tool(context, name, std::move(arguments), {});
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(result->is_error.has_value());
    return *result;
  }
  static const mcp::TextContent& text_of(const mcp::CallToolResult& result) {
    EXPECT_EQ(result.content.size(), 1u);
    return std::get<mcp::TextContent>(result.content.at(0));
  }
};

TEST_F(DeveloperClientTest, DeclaresFiveToolsInOrder) {
  nuvex::testing::ScopedEnv shell("NUVEX_SHELL", "/usr/bin/zsh");
  auto listed = client_->list_tools("any", std::string("cursor"), {});
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->next_cursor.has_value());
  std::vector<std::string> names;
  for (const auto& tool : listed->tools) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"write", "edit", "shell", "tree", "read_image"}));

  const auto& tools = listed->tools;
  EXPECT_EQ(base::to_compact(tools[0].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"FileWriteParams","type":"object",)"
            R"("properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})");
  EXPECT_EQ(base::to_compact(tools[1].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"FileEditParams","type":"object",)"
            R"("properties":{"path":{"type":"string"},"before":{"type":"string"},"after":{"type":"string"}},)"
            R"("required":["path","before","after"]})");
  EXPECT_EQ(tools[2].input_schema, ShellParams::schema());
  EXPECT_EQ(tools[3].input_schema, TreeParams::schema());
  EXPECT_EQ(tools[4].input_schema, image_read_params_schema());

  struct Hints {
    std::string annotations;
    bool output_schema;
  };
  const std::vector<Hints> hints = {
      {R"({"title":"Write","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false})",
       false},
      {R"({"title":"Edit","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false})",
       false},
      {R"({"title":"Shell","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})",
       true},
      {R"({"title":"Tree","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})",
       false},
      {R"({"title":"Read Image","readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,)"
       R"("openWorldHint":true})",
       false},
  };
  for (std::size_t i = 0; i < hints.size(); ++i) {
    EXPECT_EQ(base::to_compact(*tools[i].annotations), hints[i].annotations) << tools[i].name;
    EXPECT_EQ(tools[i].output_schema.has_value(), hints[i].output_schema) << tools[i].name;
    EXPECT_FALSE(tools[i].title.has_value());
  }
  EXPECT_EQ(tools[2].output_schema, ShellOutput::schema());
  EXPECT_EQ(tools[0].description,
            "Create a new file or overwrite an existing file. Creates parent directories if needed.");
  EXPECT_EQ(tools[3].description, "List a directory tree with line counts. Traversal respects .gitignore rules.");
  EXPECT_EQ(tools[4].description,
            "Read an image from a local file path or http(s) URL and return it as image content for the model to "
            "inspect. Supports png, jpeg, gif, and webp.");
  EXPECT_EQ(tools[2].description,
            "Execute a shell command in the current dir. Commands run under `zsh` (set NUVEX_SHELL to override) - "
            "write command strings in that shell's syntax. Returns an object with stdout and stderr as separate "
            "fields. The output of each stream is limited to up to 2000 lines, and longer outputs will be saved to a "
            "temporary file.");
}

// The description follows NUVEX_SHELL on every listing.
TEST_F(DeveloperClientTest, ShellDescriptionNotesCmd) {
  nuvex::testing::ScopedEnv shell("NUVEX_SHELL", "cmd");
  const std::string description = *client_->list_tools("", std::nullopt, {})->tools[2].description;
  EXPECT_NE(description.find("Commands run under `cmd` (set NUVEX_SHELL to override) - write command strings in that "
                             "shell's syntax. Commands must be on a single line \u2014 cmd.exe silently truncates at "
                             "the first newline. Use `&` to chain (e.g. `echo a & echo b`) or set "
                             "NUVEX_SHELL=powershell for multi-line support. Returns an object"),
            std::string::npos)
      << description;
}

TEST_F(DeveloperClientTest, IdentityAndInstructions) {
  const auto info = client_->get_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(base::to_compact(*info->server_info), R"({"name":"developer","version":"1.0.0","title":"Developer"})");
  EXPECT_EQ(info->protocol_version, "2025-11-25");
  EXPECT_EQ(base::to_compact(info->capabilities), R"({"tools":{}})");
  const auto instructions = client_->get_instructions("", "");
  ASSERT_TRUE(instructions);
  EXPECT_EQ(instructions->size(), 785u);
  EXPECT_EQ(std::count(instructions->begin(), instructions->end(), '\n'), 13);
  EXPECT_TRUE(instructions->starts_with("Use the developer extension to build software and operate a terminal.\n\n"));
  EXPECT_TRUE(instructions->ends_with(
      "\n\nWhen running Python scripts or commands, always use `python3` instead of `python`.\n"));
  EXPECT_FALSE(client_->list_prompts("", std::nullopt, {}).has_value());
  EXPECT_NE(agents::extension_manager::platform_extension_factory("developer").value()(PlatformExtensionContext{}), nullptr);
}

TEST_F(DeveloperClientTest, BadCallsFailInBand) {
  struct Case {
    std::string tool;
    std::optional<Json> arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Write", Json{{"path", "a"}, {"content", ""}}, "Error: Unknown tool: Write"},
      {"read_file", std::nullopt, "Error: Unknown tool: read_file"},
      {"write", std::nullopt, "Error: Missing arguments"},
      {"write", Json{{"path", "a"}}, "Error: Failed to parse arguments: missing field `content`"},
      {"edit", Json{{"path", "a"}, {"before", 1}, {"after", ""}},
       "Error: Failed to parse arguments: invalid type: integer `1`, expected a string"},
      {"edit", Json::array(),
       "Error: Failed to parse arguments: invalid type: sequence, expected struct FileEditParams"},
      {"tree", std::nullopt, "Error: Missing arguments"},
      {"tree", Json{{"path", "."}, {"depth", "3"}},
       "Error: Failed to parse arguments: invalid type: string \"3\", expected u32"},
      {"read_image", std::nullopt, "Error: Missing arguments"},
      {"read_image", Json{{"crop", nullptr}}, "Error: Failed to parse arguments: missing field `source`"},
  };
  for (const Case& c : cases) {
    auto result = call(c.tool, c.arguments);
    EXPECT_EQ(text_of(result).text, c.text);
    EXPECT_EQ(text_of(result).annotations, kVisible) << c.text;
    EXPECT_EQ(result.is_error, true);
    EXPECT_FALSE(result.structured_content.has_value()) << c.text;
  }
  // The shell's own error result: the text and its structured stderr.
  auto shell = call("shell", std::nullopt);
  EXPECT_EQ(text_of(shell).text, "Error: Missing arguments");
  EXPECT_EQ(shell.is_error, true);
  ASSERT_TRUE(shell.structured_content);
  EXPECT_EQ((*shell.structured_content)["stderr"], "Error: Missing arguments");
}

TEST_F(DeveloperClientTest, DispatchesToTheTools) {
  auto written = call("write", Json{{"path", "src/a.txt"}, {"content", "one\ntwo\n"}, {"extra", 1}});
  EXPECT_EQ(text_of(written).text, "Created src/a.txt (2 lines)");
  EXPECT_EQ(text_of(written).annotations, kVisible);
  EXPECT_EQ(written.is_error, false);
  EXPECT_EQ(text_of(call("edit", Json{{"path", "src/a.txt"}, {"before", "two"}, {"after", "2"}})).text,
            "Edited src/a.txt (1 lines -> 1 lines)");
  EXPECT_EQ(fakes::read_file(work_ / "src/a.txt"), "one\n2\n");

  auto tree = call("tree", Json{{"path", "src"}});
  EXPECT_EQ(text_of(tree).text, "a.txt  [2]\n");
  EXPECT_FALSE(text_of(tree).annotations.has_value());

  fakes::write_file(work_ / "pic.gif", test_images::gif(4, 3));
  auto image = call("read_image", Json{{"source", "pic.gif"}});
  EXPECT_EQ(image.is_error, false);
  ASSERT_EQ(image.content.size(), 2u);
  EXPECT_EQ(std::get<mcp::ImageContent>(image.content[1]).mime_type, "image/gif");

  auto shell = call("shell", Json{{"command", "cat src/a.txt"}});
  EXPECT_EQ(shell.is_error, false);
  ASSERT_TRUE(shell.structured_content);
  EXPECT_EQ((*shell.structured_content)["stdout"], "one\n2");
}

TEST(DeveloperArgs, ParseArgsReadsEveryRecord) {
  using Client = DeveloperClient;
  EXPECT_EQ(Client::parse_args<FileReadParams>(Json{{"path", "/a"}, {"line", 3}, {"limit", nullptr}}),
            (FileReadParams{.path = "/a", .line = 3, .limit = std::nullopt}));
  EXPECT_EQ(Client::parse_args<FileReadParams>(Json{{"path", "/a"}, {"line", -1}}).error(),
            "Failed to parse arguments: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(Client::parse_args<FileEditParams>(std::nullopt).error(), "Missing arguments");
  EXPECT_EQ(Client::parse_args<ShellParams>(Json::object()).error(),
            "Failed to parse arguments: missing field `command`");
  EXPECT_EQ(base::to_compact(FileReadParams::schema()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"FileReadParams","type":"object",)"
            R"("properties":{"path":{"description":"Absolute path to the file to read.","type":"string"},)"
            R"("line":{"description":"Line number to start reading from (1-based).","type":["integer","null"],)"
            R"("format":"uint32","minimum":1},"limit":{"description":"Maximum number of lines to read.",)"
            R"("type":["integer","null"],"format":"uint32","minimum":0}},"required":["path"]})");
}

}  // namespace
}  // namespace nuvex::tools::developer
