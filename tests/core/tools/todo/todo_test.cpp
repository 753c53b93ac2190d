#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/tools/pext_fixture.hpp"
#include "core/tools/register.hpp"
#include "core/tools/todo/todo_client.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::tools::todo {
namespace {

using base::Json;

class TodoClientTest : public testing_support::PlatformExtensionTest {
 protected:
  TodoClientTest() : client(context) {}

  mcp::CallToolResult write(std::optional<Json> arguments, std::string id = {},
                            const std::string& name = "todo_write") {
    auto r = client.call_tool(call_context(std::move(id)), name, std::move(arguments), {});
    EXPECT_TRUE(r);
    return *r;
  }
  mcp::CallToolResult write_text(const std::string& content) { return write(Json{{"content", content}}); }

  TodoClient client;
};

TEST_F(TodoClientTest, DeclaresTodoWrite) {
  auto listed = client.list_tools(session_id, std::nullopt, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tools.size(), 1u);
  const auto& t = listed->tools.front();
  EXPECT_EQ(t.name, "todo_write");
  EXPECT_TRUE(t.description->starts_with("Overwrite the entire TODO content.\n\n"));
  EXPECT_TRUE(t.description->ends_with("all content you want to keep, not just the changes.\n"));
  EXPECT_EQ(base::to_compact(t.input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"TodoWriteParams","type":"object",)"
            R"("properties":{"content":{"type":"string"}},"required":["content"]})");
  EXPECT_EQ(base::to_compact(*t.annotations),
            R"({"title":"Write TODO","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,)"
            R"("openWorldHint":false})");
  EXPECT_TRUE(client.get_instructions(session_id, "/")
                  ->ends_with("- Never redo or re-verify completed work because of these notes\n"));
  EXPECT_EQ(base::to_compact(*client.get_info()->server_info), R"({"name":"todo","version":"1.0.0","title":"Todo"})");
  EXPECT_NE(agents::extension_manager::platform_extension_factory("todo").value()(context), nullptr);
}

TEST_F(TodoClientTest, TheLimitCountsCharactersAndFollowsTheEnvironment) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::size_t chars;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {nullptr, 50000, "Updated (50000 chars)"},
      {nullptr, 50001, "Error: Todo list too large: 50001 chars (max: 50000)"},
      {"0", 120000, "Updated (120000 chars)"},
      {"abc", 50001, "Error: Todo list too large: 50001 chars (max: 50000)"},
      {"-5", 50000, "Updated (50000 chars)"},
      {"+10", 11, "Error: Todo list too large: 11 chars (max: 10)"},
      {"10", 10, "Updated (10 chars)"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv limit("NUVEX_TODO_MAX_CHARS", c.setting);
    auto result = write_text(std::string(c.chars, 'x'));
    EXPECT_EQ(text_of(result), c.answer) << (c.setting ? c.setting : "unset") << " " << c.chars;
    EXPECT_EQ(*result.is_error, c.answer.starts_with("Error: "));
  }
  // 40000 two-byte characters are 80000 bytes but within the limit.
  std::string wide;
  for (int i = 0; i < 40000; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(text_of(write_text(wide)), "Updated (40000 chars)");
}

TEST_F(TodoClientTest, RefusedWritesLeaveThePadAlone) {
  ASSERT_EQ(text_of(write_text("keep me")), "Updated (7 chars)");
  const std::vector<std::pair<mcp::CallToolResult, std::string>> failures = {
      {write(Json{{"content", 5}}), "Error: Missing required parameter: content"},
      {write(Json::object()), "Error: Missing required parameter: content"},
      {write(std::nullopt), "Error: Missing arguments"},
      {write(Json{{"content", "x"}}, "", "todo_read"), "Error: Unknown tool: todo_read"},
      {write(Json{{"content", "x"}}, "no-such-session"), "Error: Failed to read session metadata"},
  };
  for (const auto& [result, text] : failures) {
    EXPECT_EQ(text_of(result), text);
    EXPECT_EQ(result.is_error, true) << text;
  }
  EXPECT_EQ(client.get_moim(session_id, {}),
            "Planning notes (for your reference; items need not be closed out):\nkeep me\n");
}

TEST_F(TodoClientTest, PerTurnTextRepeatsThePadOrSaysNone) {
  EXPECT_EQ(client.get_moim(session_id, {}), "Current tasks and notes:\n(none)\n");
  EXPECT_EQ(client.get_moim("no-such-session", {}), std::nullopt);

  write_text("  \n- plan it\n- do it \n\n");
  EXPECT_EQ(client.get_moim(session_id, {}),
            "Planning notes (for your reference; items need not be closed out):\n  \n- plan it\n- do it \n\n\n");
  write_text(" \n \n");
  EXPECT_EQ(client.get_moim(session_id, {}), "Current tasks and notes:\n(none)\n");
  auto session = sessions->get_session(session_id, false, {});
  EXPECT_EQ(base::to_compact(session::to_json(session->extension_data)), R"({"todo.v0":{"content":" \n \n"}})");
}

TEST_F(TodoClientTest, ConcurrentWritersOfOtherStatesKeepEveryKey) {
  constexpr int kTodoWriters = 8, kOtherWriters = 4, kRounds = 6;
  std::vector<std::thread> threads;
  for (int w = 0; w < kTodoWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        auto result =
            client.call_tool(call_context(), "todo_write", Json{{"content", "writer " + std::to_string(w)}}, {});
        EXPECT_EQ(text_of(*result).rfind("Updated (", 0), 0u) << text_of(*result);
      }
    });
  }
  for (int w = 0; w < kOtherWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        auto written = sessions->update_extension_data(session_id, [&](session::ExtensionData& data) {
          data.set_extension_state("other" + std::to_string(w), "v" + std::to_string(r), true);
          return base::Result<void>{};
        });
        EXPECT_TRUE(written);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto session = sessions->get_session(session_id, false, {});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->extension_data.values().size(), std::size_t{kOtherWriters * kRounds + 1});
  auto todo = session::TodoState::from_extension_data(session->extension_data);
  ASSERT_TRUE(todo);
  EXPECT_TRUE(todo->content.starts_with("writer "));
}

}  // namespace
}  // namespace nuvex::tools::todo
