#include "core/session/export_markdown.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "base/record.hpp"
#include "core/session/session.hpp"

namespace nuvex::session {
namespace {

using base::Json;
using conversation::Message;
using conversation::Role;
using conversation::ToolRequest;
using conversation::ToolResponse;

const std::filesystem::path kGoldens = std::filesystem::path(NUVEX_FIXTURES_DIR) / "interchange" / "markdown";

// The document the export commands write: the user-visible messages under
// the session's name.
std::string export_fixture(const std::filesystem::path& session_file) {
  auto text = base::read_file(session_file);
  EXPECT_TRUE(text) << session_file;
  auto session = base::read_json_text<Session>(*text);
  EXPECT_TRUE(session) << session.error().message();
  std::vector<Message> messages;
  if (session->conversation) messages = session->conversation->user_visible_messages();
  return export_session_to_markdown(std::move(messages), session->name);
}

TEST(ExportMarkdown, FixturesMatchTheirGoldensByteForByte) {
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kGoldens)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".session.json")) continue;
    const auto golden = kGoldens / (file.substr(0, file.size() - std::string(".session.json").size()) + ".md");
    auto expected = base::read_file(golden);
    ASSERT_TRUE(expected) << golden;
    EXPECT_EQ(export_fixture(entry.path()), *expected) << golden;
    ++compared;
  }
  EXPECT_GE(compared, 2);
}

TEST(ExportMarkdown, EmptySessionHasOnlyTitleAndNote) {
  EXPECT_EQ(export_session_to_markdown({}, "S"), "# Session Export: S\n\n*(This session has no messages)*\n");
}

TEST(ExportMarkdown, UserMessagesWithoutProseGetNoHeadingButKeepTheirSeparator) {
  Message responses = Message::user().with_tool_response("c", conversation::ToolResult(mcp::CallToolResult{}));
  std::vector<Message> messages{Message::user(), std::move(responses), Message::assistant().with_text("a")};
  EXPECT_EQ(export_session_to_markdown(std::move(messages), "n"),
            "# Session Export: n\n\n*Total messages: 3*\n\n---\n\n"
            "\n\n---\n\n"
            "#### Tool Response:\n*No textual output from tool.*\n\n---\n\n"
            "### Assistant:\na\n\n---\n\n");
}

ToolRequest call(std::string name, std::optional<Json> arguments) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return ToolRequest{"id", conversation::ToolCall(std::move(params)), std::nullopt, std::nullopt};
}

TEST(ExportMarkdown, ToolRequests) {
  struct Case {
    ToolRequest request;
    std::string expected;
  };
  const Json edit_args = Json::parse(R"({"path":"a.c","old":"x","new":"y"})");
  const Json shell_args = Json::parse(R"({"cwd":"/","command":" ls -l \n","timeout":5})");
  const std::vector<Case> cases{
      // Swap removal of "path" moves the last argument into its place.
      {call("edit", edit_args),
       "#### Tool Call: `edit` (namespace: `developer`)\n**Arguments:**\n*   **path**: `a.c`\n"
       "*   **new**: `y`\n*   **old**: `x`\n"},
      {call("write", Json::parse(R"({"path":7})")),
       "#### Tool Call: `write` (namespace: `developer`)\n**Arguments:**\n"},
      {call("edit", std::nullopt), "#### Tool Call: `edit` (namespace: `developer`)\n**Arguments:**\n*No arguments*\n"},
      {call("shell", shell_args),
       "#### Tool Call: `shell` (namespace: `developer`)\n**Arguments:**\n*   **command**:\n    ```sh\n    ls -l\n"
       "    ```\n*   **cwd**: `/`\n*   **timeout**: \n    5\n"},
      {call("shell", std::nullopt), "#### Tool Call: `shell` (namespace: `developer`)\n**Arguments:**\n"},
      // The special renderings compare the whole name.
      {call("developer__shell", Json::parse(R"({"command":"ls"})")),
       "#### Tool Call: `shell` (namespace: `developer`)\n**Arguments:**\n*   **command**: `ls`\n"},
      {call("lookup", std::nullopt), "#### Tool Call: `lookup` (namespace: `Tool`)\n**Arguments:**\n*No arguments*\n"},
      {call("a__b__c", Json::object()), "#### Tool Call: `b__c` (namespace: `a`)\n**Arguments:**\n*empty object*\n"},
      {ToolRequest{"id",
                   conversation::ToolCall(std::unexpect, mcp::ErrorData{-32602, "Bad", Json::parse(R"({"k":1})")}),
                   std::nullopt, std::nullopt},
       "**Error in Tool Call:**\n```\n-32602: Bad({\"k\":1})\n```\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_request_to_markdown(c.request), c.expected);
}

TEST(ExportMarkdown, JsonValuesAsNestedLists) {
  const std::string s80(80, 'x');
  const std::string s81(81, 'y');
  struct Case {
    Json value;
    std::size_t depth;
    std::string expected;
  };
  const std::vector<Case> cases{
      {Json{{"a", s80}}, 0, "*   **a**: `" + s80 + "`\n"},
      {Json{{"a", s81}}, 0, "*   **a**: \n    ```\n" + s81 + "\n    ```\n"},
      {Json{{"**k**", "a `b` [c]"}}, 0, "*   ****k****: `a \\`b\\` [c]`\n"},
      {Json{{"m", " first\n  second \n"}}, 1, "  *   **m**: \n      ```\n  first\n  second\n      ```\n"},
      {Json{{"list", Json::array({s81, nullptr, true, 2.5, Json::array(), Json::object()})}}, 0,
       "*   **list**: \n"
       "    *   - \n          ```\n    " +
           s81 +
           "\n          ```\n"
           "    *   - \n        _null_\n"
           "    *   - \n        *true*\n"
           "    *   - \n        2.5\n"
           "    *   - \n        *   *empty list*\n"
           "    *   - \n        *empty object*\n"},
      {Json::object(), 3, "      *empty object*\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_markdown(c.value, c.depth), c.expected) << c.value.dump();
  // The limit counts characters, not bytes.
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "é";
  EXPECT_EQ(value_to_markdown(Json{{"k", e80}}, 0), "*   **k**: `" + e80 + "`\n");
  EXPECT_EQ(value_to_markdown(Json{{"k", e80 + "é"}}, 0), "*   **k**: \n    ```\n" + e80 + "é\n    ```\n");
}

TEST(ExportMarkdown, ToolResultItemsFollowTheAudienceAndTheirShape) {
  auto text = [](std::string t, std::optional<std::vector<Role>> audience) {
    mcp::TextContent c{std::move(t), std::nullopt, std::nullopt};
    if (audience) c.annotations = mcp::Annotations{std::move(audience), std::nullopt, std::nullopt};
    return mcp::Content(std::move(c));
  };
  mcp::CallToolResult result;
  result.content = {text("mine", std::nullopt),          text("model only", std::vector{Role::Assistant}),
                    text("nobody", std::vector<Role>{}), text("both", std::vector{Role::Assistant, Role::User}),
                    text(" {\"a\": 1} ", std::nullopt),  text("<p>x</p>", std::nullopt),
                    text("<br>", std::nullopt)};
  ToolResponse response{"c", conversation::ToolResult(std::move(result)), std::nullopt};
  const std::vector<conversation::MessageContentBlock> content{response,
                                                               conversation::MessageContentBlock::text("\n\n")};
  EXPECT_EQ(message_to_markdown_for_audience(content, Role::User),
            "#### Tool Response:\nmine\n\nboth\n\n```json\n{\"a\": 1}\n```\n```xml\n<p>x</p>\n```\n<br>");
  EXPECT_NE(message_to_markdown_for_audience(content, Role::Assistant).find("model only"), std::string::npos);

  const std::vector<conversation::MessageContentBlock> failed{ToolResponse{
      "c", conversation::ToolResult(std::unexpect, mcp::ErrorData{-32603, "Tool failed", std::nullopt}), std::nullopt}};
  EXPECT_EQ(message_to_markdown_for_audience(failed, Role::User),
            "#### Tool Response:\n**Error in Tool Response:**\n```\n-32603: Tool failed\n```");
}

}  // namespace
}  // namespace nuvex::session
