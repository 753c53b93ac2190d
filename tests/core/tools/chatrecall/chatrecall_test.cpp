#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/tools/chatrecall/chatrecall_client.hpp"
#include "core/tools/chatrecall/factory.hpp"
#include "core/tools/pext_fixture.hpp"

namespace nuvex::tools::chatrecall {
namespace {

using base::Json;
using conversation::Message;
using conversation::Role;
using session::SessionType;

class ChatRecallTest : public testing_support::PlatformExtensionTest {
 protected:
  ChatRecallTest() : client(context) {}

  std::string make_session(std::string name, SessionType type = SessionType::User,
                           std::filesystem::path dir = "/home/me/project") {
    auto s = sessions->create_session(dir, name, type, conversation::NuvexMode::Auto, {});
    EXPECT_TRUE(s) << s.error().full_message();
    return s ? s->id : std::string{};
  }

  // Stores `message` and sets its stored time, SQLite's date-time text.
  void add(const std::string& id, Message message, std::string_view when = "2025-03-04 05:06:07") {
    auto added = sessions->add_message(id, message, {});
    ASSERT_TRUE(added) << added.error().full_message();
    exec(fmt::format("UPDATE messages SET timestamp = '{}' WHERE id = (SELECT MAX(id) FROM messages)", when));
  }

  void add_text(const std::string& id, Role role, std::string_view text,
                std::string_view when = "2025-03-04 05:06:07") {
    add(id, (role == Role::User ? Message::user() : Message::assistant()).with_text(text), when);
  }

  void exec(const std::string& sql) {
    auto pool = sessions->storage()->pool({});
    ASSERT_TRUE(pool);
    auto conn = pool->acquire({});
    ASSERT_TRUE(conn);
    auto done = (*conn)->exec(sql);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  mcp::CallToolResult call(Json arguments, std::string caller = {}) {
    auto result = client.call_tool(call_context(std::move(caller)), "chatrecall", std::move(arguments), {});
    EXPECT_TRUE(result);
    return result ? std::move(*result) : mcp::CallToolResult{};
  }

  static bool for_assistant_only(const mcp::CallToolResult& result) {
    const auto& annotations = mcp::annotations_of(result.content.at(0));
    return annotations && annotations->audience == std::vector<mcp::Role>{mcp::Role::Assistant} &&
           !annotations->priority;
  }

  ChatRecallClient client;
};

TEST(ChatRecallRecord, ToolAndServerInformation) {
  const auto tool = ChatRecallClient::tool();
  EXPECT_EQ(base::to_compact(mcp::to_json(tool)),
            R"({"name":"chatrecall","description":"Search past chat or load session summaries. Use when it is clear )"
            R"(user expects some memory or context.\n\nsearch mode (query): Use multiple keywords/synonyms. Returns )"
            R"(messages grouped by session, ordered by recency. Supports date filters.\nload mode (session_id): )"
            R"(Returns first/last 3 messages of a session.\n","inputSchema":{"$schema":)"
            R"("https://json-schema.org/draft/2020-12/schema","title":"ChatRecallParams","type":"object",)"
            R"("properties":{"query":{"description":"Search keywords. Use multiple related terms/synonyms (e.g., )"
            R"('database postgres sql'). Mutually exclusive with session_id.","type":["string","null"]},)"
            R"("session_id":{"description":"Session ID to load. Returns first/last 3 messages. Mutually exclusive )"
            R"(with query.","type":["string","null"]},"limit":{"description":"Max results (default: 10, max: 50). )"
            R"(Search mode only.","type":["integer","null"],"format":"int64"},"after_date":{"description":)"
            R"("ISO 8601 date (e.g., '2025-10-01T00:00:00Z'). Search mode only.","type":["string","null"]},)"
            R"("before_date":{"description":"ISO 8601 date (e.g., '2025-10-15T23:59:59Z'). Search mode only.",)"
            R"("type":["string","null"]}}},"annotations":{"title":"Recall past conversations","readOnlyHint":true,)"
            R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})");

  ChatRecallClient client{PlatformExtensionContext{}};
  auto tools = client.list_tools("", std::nullopt, {});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->tools, std::vector<mcp::Tool>{tool});
  EXPECT_FALSE(tools->next_cursor);
  auto info = client.get_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->server_info, (Json{{"name", "chatrecall"}, {"version", "1.0.0"}, {"title", "Chat Recall"}}));
  EXPECT_EQ(client.get_instructions("", ""),
            "Chat Recall\n\nSearch past conversations and load session summaries when the user expects some memory "
            "or context.\n\nTwo modes:\n- Search mode: Use query with keywords/synonyms to find relevant messages\n"
            "- Load mode: Use session_id to get first and last messages of a specific session\n");
  EXPECT_FALSE(client.get_moim("", {}));
}

TEST_F(ChatRecallTest, CallsThatCannotRunFailInBand) {
  struct Case {
    std::string tool;
    std::optional<Json> arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"recall", Json{{"query", "x"}}, "Error: Unknown tool: recall"},
      {"chatrecall", std::nullopt, "Error: Missing arguments"},
      {"chatrecall", Json::object(), "Error: Missing required parameter: query or session_id"},
      {"chatrecall", Json{{"query", 5}, {"session_id", nullptr}},
       "Error: Missing required parameter: query or session_id"},
      {"chatrecall", Json{{"session_id", "20990101_1"}}, "Error: Failed to load session: Session not found"},
  };
  for (const auto& c : cases) {
    auto result = client.call_tool(call_context(), c.tool, c.arguments, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(text_of(*result), c.text) << c.tool;
    EXPECT_EQ(result->is_error, true) << c.text;
  }
}

TEST_F(ChatRecallTest, LoadShowsTheFirstAndLastThreeMessagesTheModelSaw) {
  const auto id = make_session("Planning");
  conversation::MessageMetadata hidden;
  hidden.agent_visible = false;
  conversation::MessageMetadata context_only;
  context_only.turn_context = true;
  add_text(id, Role::User, "one");
  add(id, Message::user().with_text("never shown").with_metadata(hidden));
  add(id, Message::assistant().with_text("two").with_text("two again"));
  add(id, Message::user().with_text("turn context").with_metadata(context_only));
  add(id, Message::assistant().with_thinking("thought", "sig"));
  add_text(id, Role::User, "four");

  // Both modes asked for: load runs.
  auto result = call(Json{{"session_id", id}, {"query", "one"}});
  EXPECT_EQ(result.is_error, false);
  EXPECT_EQ(text_of(result), fmt::format("Session: Planning (ID: {})\n"
                                         "Working Dir: /home/me/project\n"
                                         "Total Messages: 4\n"
                                         "\n"
                                         "--- First Few Messages ---\n"
                                         "\n"
                                         "1. [User] one\n\n"
                                         "2. [Assistant] two\ntwo again\n\n"
                                         // No text block: the header line alone.
                                         "3. [Assistant] \n"
                                         "--- Last Few Messages ---\n"
                                         "\n"
                                         "2. [Assistant] two\ntwo again\n\n"
                                         "3. [Assistant] \n"
                                         "4. [User] four\n\n",
                                         id));
  EXPECT_TRUE(for_assistant_only(result));
}

TEST_F(ChatRecallTest, LoadOfASessionWithNothingToShowIsAPlainAnswer) {
  const auto empty = make_session("empty");
  const auto hidden_only = make_session("hidden");
  conversation::MessageMetadata hidden;
  hidden.agent_visible = false;
  add(hidden_only, Message::user().with_text("secret").with_metadata(hidden));
  const auto few = make_session("few");
  add_text(few, Role::User, "hello");

  for (const auto& id : {empty, hidden_only}) {
    auto result = call(Json{{"session_id", id}});
    EXPECT_EQ(text_of(result), fmt::format("Session {} has no messages.", id));
    EXPECT_EQ(result.is_error, false);
    EXPECT_FALSE(mcp::annotations_of(result.content.at(0)));
  }
  // Three or fewer: no second heading.
  EXPECT_TRUE(text_of(call(Json{{"session_id", few}}))
                  .ends_with("Total Messages: 1\n\n--- First Few Messages ---\n\n1. [User] hello\n\n"));
}

TEST_F(ChatRecallTest, SearchListsOtherSessionsNewestFirstWithIndentedText) {
  const auto older = make_session("Older work", SessionType::Scheduled, "/srv/a");
  const auto newer = make_session("Newer work", SessionType::User, "/srv/b");
  add_text(older, Role::User, "Deploy the database", "2025-01-02 10:00:00");
  add_text(older, Role::Assistant, "unrelated", "2025-01-02 10:00:01");
  mcp::CallToolResult tool_output;
  tool_output.content.push_back(mcp::TextContent{"output", std::nullopt, std::nullopt});
  add(newer, Message::assistant().with_text("postgres line a\nline b").with_tool_response("t1", tool_output),
      "2025-02-03 23:59:59");
  add_text(newer, Role::User, "and the DATABASE?", "2025-02-03 12:00:00");
  // The caller's own matches never appear.
  add_text(session_id, Role::User, "database of the caller", "2025-03-01 00:00:00");

  auto result = call(Json{{"query", "database postgres"}});
  EXPECT_EQ(result.is_error, false);
  EXPECT_EQ(text_of(result),
            fmt::format("Found 3 matching message(s) across 2 session(s) for query: 'database postgres'\n"
                        "\n"
                        "1. Session: Newer work (ID: {})\n"
                        "   Working Dir: /srv/b\n"
                        "   Last Activity: 2025-02-03\n"
                        "   Showing 2 of 2 total message(s) in session:\n"
                        "\n"
                        "   1.1 [assistant]\n"
                        "      postgres line a\n"
                        "   line b\n"
                        "   [Tool Response]\n"
                        "\n"
                        "   1.2 [user]\n"
                        "      and the DATABASE?\n"
                        "\n"
                        "2. Session: Older work (ID: {})\n"
                        "   Working Dir: /srv/a\n"
                        "   Last Activity: 2025-01-02\n"
                        "   Showing 1 of 2 total message(s) in session:\n"
                        "\n"
                        "   2.1 [user]\n"
                        "      Deploy the database\n"
                        "\n",
                        newer, older));
  EXPECT_TRUE(for_assistant_only(result));

  // A session id that is no string counts as absent: the query runs.
  EXPECT_TRUE(
      text_of(call(Json{{"session_id", 12}, {"query", "postgres"}})).starts_with("Found 1 matching message(s)"));

  for (const char* query : {"   ", "nowhere"}) {
    auto none = call(Json{{"query", query}});
    EXPECT_EQ(text_of(none), fmt::format("No results found for query: '{}'", query));
    EXPECT_EQ(none.is_error, false);
    EXPECT_FALSE(mcp::annotations_of(none.content.at(0)));
  }
}

TEST_F(ChatRecallTest, LimitsAndDatesFallBackQuietly) {
  const auto other = make_session("many");
  for (int i = 0; i < 60; ++i) {
    add_text(other, Role::User, fmt::format("needle {}", i), fmt::format("2025-01-01 10:{:02}:00", i));
  }
  auto found = [&](Json arguments) {
    arguments["query"] = "needle";
    auto text = text_of(call(std::move(arguments)));
    if (text.starts_with("No results")) return 0;
    return std::stoi(text.substr(std::string_view("Found ").size()));
  };
  struct Case {
    Json limit;
    int found;
  };
  const std::vector<Case> cases = {
      {nullptr, 10}, {0, 0}, {3, 3}, {80, 50}, {-5, 50}, {2.5, 10}, {"7", 10}, {Json(18446744073709551615ULL), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(found(Json{{"limit", c.limit}}), c.found) << c.limit.dump();

  // Both bounds inclusive, any offset; text that is no date is ignored.
  EXPECT_EQ(found(Json{{"limit", 50}, {"after_date", "2025-01-01T11:55:00+01:00"}}), 5);
  EXPECT_EQ(found(Json{{"limit", 50}, {"before_date", "2025-01-01T10:02:00Z"}}), 3);
  EXPECT_EQ(found(Json{{"limit", 50}, {"after_date", "yesterday"}, {"before_date", 20250101}}), 50);
}

TEST_F(ChatRecallTest, EachKindOfCallerSearchesItsOwnSessionTypes) {
  const std::filesystem::path chat_dir = "/srv/chat";
  const auto user = make_session("user", SessionType::User, chat_dir);
  const auto scheduled = make_session("scheduled", SessionType::Scheduled, chat_dir);
  const auto acp = make_session("acp", SessionType::Acp, chat_dir);
  const auto acp_caller = make_session("acp caller", SessionType::Acp, chat_dir);
  const auto sub_agent = make_session("sub", SessionType::SubAgent, chat_dir);
  const auto gateway_peer = make_session("peer", SessionType::Gateway, chat_dir);
  const auto gateway_caller = make_session("caller", SessionType::Gateway, chat_dir);
  const auto gateway_elsewhere = make_session("elsewhere", SessionType::Gateway, "/srv/other");
  for (const auto& id :
       {user, scheduled, acp, acp_caller, sub_agent, gateway_peer, gateway_caller, gateway_elsewhere}) {
    add_text(id, Role::User, "shared word");
  }
  auto names = [&](const std::string& caller) {
    auto text = text_of(call(Json{{"query", "shared"}}, caller));
    std::set<std::string> out;
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{{"user", user},
                                                                                   {"scheduled", scheduled},
                                                                                   {"acp", acp},
                                                                                   {"acp caller", acp_caller},
                                                                                   {"sub", sub_agent},
                                                                                   {"peer", gateway_peer},
                                                                                   {"caller", gateway_caller},
                                                                                   {"elsewhere", gateway_elsewhere}}) {
      if (text.find("(ID: " + id + ")") != std::string::npos) out.insert(name);
    }
    return out;
  };
  EXPECT_EQ(names(user), (std::set<std::string>{"scheduled"}));
  EXPECT_EQ(names(acp_caller), (std::set<std::string>{"acp"}));
  EXPECT_EQ(names(gateway_caller), (std::set<std::string>{"peer"}));
  // A caller the store does not know gets the default types.
  EXPECT_EQ(names("unknown"), (std::set<std::string>{"user", "scheduled"}));
}

TEST_F(ChatRecallTest, AGatewayCallerLoadsOnlyItselfAndGatewaySessionsOfItsFolder) {
  const auto caller = make_session("caller", SessionType::Gateway, "/srv/chat");
  const auto peer = make_session("peer", SessionType::Gateway, "/srv/chat");
  const auto elsewhere = make_session("elsewhere", SessionType::Gateway, "/srv/other");
  const auto owners = make_session("owner's", SessionType::User, "/srv/chat");
  for (const auto& id : {caller, peer, elsewhere, owners}) add_text(id, Role::User, "hi");

  for (const auto& id : {caller, peer}) {
    EXPECT_TRUE(text_of(call(Json{{"session_id", id}}, caller)).starts_with("Session: ")) << id;
  }
  for (const auto& id : {elsewhere, owners, std::string("20990101_1")}) {
    auto result = call(Json{{"session_id", id}}, caller);
    EXPECT_EQ(text_of(result), "Error: Failed to load session: Session not found") << id;
    EXPECT_EQ(result.is_error, true);
  }
  // Other callers keep the wide view.
  EXPECT_TRUE(text_of(call(Json{{"session_id", elsewhere}}, owners)).starts_with("Session: elsewhere"));
}

TEST_F(ChatRecallTest, TheTableRowBuildsTheClient) {
  auto built = make_client(context);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->get_info()->server_info.value()["name"], "chatrecall");
  EXPECT_EQ(make_client(PlatformExtensionContext{}), nullptr);
}

}  // namespace
}  // namespace nuvex::tools::chatrecall
