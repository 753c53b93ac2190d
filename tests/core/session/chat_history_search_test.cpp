#include "core/session/chat_history_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/record.hpp"
#include "core/session/row.hpp"
#include "session_fixture.hpp"

namespace nuvex::session {
namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::MessageMetadata;

TimePoint at(std::string_view text) { return *parse_stored_datetime(text); }

class ChatHistorySearchTest : public testing::SessionFixture {
 protected:
  // Stores a message row directly, with its `timestamp` column set to `when`
  // (SQLite's own date-time text) so that order and bounds are exact.
  void add_raw(const std::string& session_id, std::string_view role, std::string_view content_json,
               std::string_view when, std::optional<std::string> metadata_json = "{}") {
    auto conn = connection();
    auto st = conn->prepare(
        "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json, timestamp) "
        "VALUES (?, ?, ?, ?, 1700000000, ?, ?)");
    ASSERT_TRUE(st) << st.error().full_message();
    ASSERT_TRUE(st->bind_text(1, fmt::format("msg_{}", ++next_id_)));
    ASSERT_TRUE(st->bind_text(2, session_id));
    ASSERT_TRUE(st->bind_text(3, role));
    ASSERT_TRUE(st->bind_text(4, content_json));
    ASSERT_TRUE(metadata_json ? st->bind_text(5, *metadata_json) : st->bind_null(5));
    ASSERT_TRUE(st->bind_text(6, when));
    auto done = st->run();
    ASSERT_TRUE(done) << done.error().full_message();
  }

  void add(const std::string& session_id, const Message& message, std::string_view when) {
    add_raw(session_id, message.role == conversation::Role::User ? "user" : "assistant",
            base::to_compact(base::to_json_value(message.content)), when, base::write_compact(message.metadata));
  }

  void add_text(const std::string& session_id, std::string_view text, std::string_view when,
                conversation::Role role = conversation::Role::Assistant) {
    add(session_id, text_message(role, text, 1700000000), when);
  }

  ChatRecallResults search(ChatHistoryQuery query) {
    auto found = manager().search_chat_history(query, token_);
    EXPECT_TRUE(found) << found.error().full_message();
    return found ? std::move(*found) : ChatRecallResults{};
  }

  static std::vector<std::string> contents(const ChatRecallResults& found) {
    std::vector<std::string> out;
    for (const auto& result : found.results) {
      for (const auto& message : result.messages) out.push_back(message.content);
    }
    return out;
  }

  int next_id_ = 0;
};

TEST(ChatHistorySearchKeywords, SplitsOnUnicodeWhiteSpaceAndLowerCasesEachCodePoint) {
  sqlite::Pool unused(sqlite::ConnectOptions{.path = "/nonexistent/sessions.db"}, sqlite::PoolOptions{});
  struct Case {
    std::string query;
    std::vector<std::string> patterns;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"Quick  DOG", {"%quick%", "%dog%"}},
      // Ideographic space and no-break space separate words too.
      {"ÄPFEL\u3000Straße\u00a0ΣΟΦΙΑ", {"%äpfel%", "%straße%", "%σοφια%"}},
      {"50%_off", {"%50%_off%"}},
  };
  for (const auto& c : cases) {
    ChatHistorySearch search(unused, ChatHistoryQuery{.query = c.query});
    EXPECT_EQ(search.parse_keywords(), c.patterns) << c.query;
  }
}

TEST(ChatHistorySearchKeywords, BlankQueryNeverTouchesTheDatabase) {
  // A pool over a database that cannot be opened: any statement would fail.
  sqlite::Pool broken(sqlite::ConnectOptions{.path = "/nonexistent/dir/sessions.db", .create_if_missing = false}, sqlite::PoolOptions{});
  const base::CancellationToken token;
  auto blank = ChatHistorySearch(broken, ChatHistoryQuery{.query = "  \t "}).execute(token);
  ASSERT_TRUE(blank) << blank.error().full_message();
  EXPECT_EQ(*blank, ChatRecallResults{});
  EXPECT_FALSE(ChatHistorySearch(broken, ChatHistoryQuery{.query = "word"}).execute(token));
}

TEST(ChatHistorySearchText, ExtractsAssistantFacingLines) {
  mcp::CallToolRequestParams params;
  params.name = "shell";
  params.arguments = base::Json::object({{"cmd", "ls"}});
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"listing", {}, {}});
  std::vector<MessageContentBlock> blocks = {
      MessageContentBlock::text("intro"),
      conversation::ToolRequest{.id = "t1", .tool_call = params, .metadata = {}, .meta = {}},
      conversation::ToolRequest{.id = "t2",
                                .tool_call = std::unexpected(mcp::ErrorData{-32602, "bad args", {}}),
                                .metadata = {},
                                .meta = {}},
      conversation::ToolResponse{.id = "t1", .tool_result = result, .metadata = {}},
      MessageContentBlock::thinking("pondering", "sig"),
      conversation::RedactedThinkingContent{"opaque"},
      mcp::ImageContent{"aGk=", "image/png", {}, {}},
  };
  EXPECT_EQ(ChatHistorySearch::extract_text_content(blocks),
            (std::vector<std::string>{"intro", "[Tool: Tool: shell, Args: {\n  \"cmd\": \"ls\"\n}]",
                                      "[Tool: Invalid tool call: -32602: bad args]", "[Tool Response]",
                                      "[Thinking: pondering]"}));
}

TEST_F(ChatHistorySearchTest, FindsEitherWordIgnoringAsciiCase) {
  auto s = create("one");
  add_text(s.id, "The Quick fox", "2025-01-01 10:00:00");
  add_text(s.id, "a lazy DOG", "2025-01-01 11:00:00", conversation::Role::User);
  add_text(s.id, "nothing here", "2025-01-01 12:00:00");
  add_text(s.id, "äpfel kuchen", "2025-01-01 13:00:00");
  // SQLite lower-cases ASCII only, so upper-case non-ASCII text never matches.
  add_text(s.id, "ÄPFEL STRUDEL", "2025-01-01 14:00:00");

  auto found = search({.query = "quick\u3000dOg ÄPFEL"});
  EXPECT_EQ(contents(found), (std::vector<std::string>{"äpfel kuchen", "a lazy DOG", "The Quick fox"}));
  EXPECT_EQ(found.total_matches, 3u);
  ASSERT_EQ(found.results.size(), 1u);
  EXPECT_EQ(found.results[0].messages[1].role, "user");
  EXPECT_EQ(found.results[0].messages[0].role, "assistant");
}

TEST_F(ChatHistorySearchTest, HiddenAndTurnContextMessagesAreNeverFound) {
  auto s = create("one");
  MessageMetadata hidden;
  hidden.agent_visible = false;
  MessageMetadata context;
  context.turn_context = true;
  add(s.id, text_message(conversation::Role::User, "needle hidden", 1).with_metadata(hidden), "2025-01-01 10:00:01");
  add(s.id, text_message(conversation::Role::User, "needle context", 1).with_metadata(context), "2025-01-01 10:00:02");
  add_raw(s.id, "user", R"([{"type":"text","text":"needle null"}])", "2025-01-01 10:00:03", std::nullopt);
  add_raw(s.id, "user", R"([{"type":"text","text":"needle damaged"}])", "2025-01-01 10:00:04", "{not json");
  add_text(s.id, "unrelated", "2025-01-01 10:00:05");

  auto found = search({.query = "needle"});
  EXPECT_EQ(contents(found), (std::vector<std::string>{"needle damaged", "needle null"}));
  ASSERT_EQ(found.results.size(), 1u);
  // Hidden and turn-context messages are not counted either; the unmatched one is.
  EXPECT_EQ(found.results[0].total_messages_in_session, 3u);
}

TEST_F(ChatHistorySearchTest, MatchesOnlyTopLevelTextMeantForTheAssistant) {
  auto s = create("one");
  add_raw(s.id, "assistant",
          R"([{"type":"text","text":"alpha for user","annotations":{"audience":["user"]}},)"
          R"({"type":"text","text":"beta plain"}])",
          "2025-01-01 10:00:00");
  add_raw(s.id, "assistant", R"([{"type":"text","text":"gamma both","annotations":{"audience":["user","assistant"]}}])",
          "2025-01-01 10:00:01");
  add_raw(s.id, "user",
          R"([{"type":"toolResponse","id":"t1","toolResult":{"status":"success","value":)"
          R"({"content":[{"type":"text","text":"delta inside result"}]}}}])",
          "2025-01-01 10:00:02");

  EXPECT_TRUE(search({.query = "alpha"}).results.empty());
  EXPECT_TRUE(search({.query = "delta"}).results.empty());
  // The user-only block is left out of what comes back.
  EXPECT_EQ(contents(search({.query = "beta"})), (std::vector<std::string>{"beta plain"}));
  EXPECT_EQ(contents(search({.query = "gamma"})), (std::vector<std::string>{"gamma both"}));
}

TEST_F(ChatHistorySearchTest, ReturnsTheWholeMessageWithToolLines) {
  auto s = create("one");
  mcp::CallToolRequestParams params;
  params.name = "grep";
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"zeta in the output", {}, {}});
  auto message = text_message(conversation::Role::Assistant, "epsilon first", 1)
                     .with_tool_request("t1", params)
                     .with_tool_response("t1", result)
                     .with_text("closing words");
  add(s.id, message, "2025-01-01 10:00:00");

  EXPECT_EQ(contents(search({.query = "epsilon"})),
            (std::vector<std::string>{"epsilon first\n[Tool: Tool: grep, Args: null]\n[Tool Response]\nclosing words"}));
  EXPECT_TRUE(search({.query = "zeta"}).results.empty());
}

TEST_F(ChatHistorySearchTest, LimitKeepsTheNewestWhileTotalsCountEverything) {
  auto s = create("one");
  exec(fmt::format("UPDATE sessions SET name = '', description = 'the description' WHERE id = '{}'", s.id));
  for (int i = 1; i <= 5; ++i) add_text(s.id, fmt::format("match {}", i), fmt::format("2025-01-0{} 10:00:00", i));
  add_text(s.id, "other", "2025-01-09 10:00:00");

  auto found = search({.query = "match", .limit = 3});
  EXPECT_EQ(contents(found), (std::vector<std::string>{"match 5", "match 4", "match 3"}));
  EXPECT_EQ(found.total_matches, 3u);
  ASSERT_EQ(found.results.size(), 1u);
  const auto& result = found.results[0];
  EXPECT_EQ(result.session_id, s.id);
  // A session without a name shows the older description column.
  EXPECT_EQ(result.session_name, "the description");
  EXPECT_EQ(result.session_working_dir, "/tmp/project");
  EXPECT_EQ(result.total_messages_in_session, 6u);
  EXPECT_EQ(result.last_activity, at("2025-01-05 10:00:00"));
  EXPECT_EQ(result.messages[0].timestamp, at("2025-01-05 10:00:00"));
}

TEST_F(ChatHistorySearchTest, LeavesOutTheExcludedSessionAndOtherTypes) {
  auto own = create("own");
  auto other = create("other");
  auto scheduled = create("scheduled", SessionType::Scheduled);
  auto acp = create("acp", SessionType::Acp);
  add_text(own.id, "theta own", "2025-01-01 12:00:00");
  add_text(other.id, "theta other", "2025-01-01 11:00:00");
  add_text(scheduled.id, "theta scheduled", "2025-01-01 10:00:00");
  add_text(acp.id, "theta acp", "2025-01-01 13:00:00");

  auto found = search({.query = "theta",
                       .exclude_session_id = own.id,
                       .session_types = {SessionType::User, SessionType::Scheduled}});
  EXPECT_EQ(contents(found), (std::vector<std::string>{"theta other", "theta scheduled"}));
  EXPECT_EQ(contents(search({.query = "theta"})).size(), 4u);
}

TEST_F(ChatHistorySearchTest, WorkingDirectoryKeepsOnlySessionsOfExactlyThatFolder) {
  auto here = create("here", SessionType::Gateway, "/srv/chat");
  auto below = create("below", SessionType::Gateway, "/srv/chat/sub");
  auto prefix = create("prefix", SessionType::Gateway, "/srv/chatter");
  auto pattern = create("pattern", SessionType::Gateway, "/srv/c%");
  add_text(here.id, "mu here", "2025-01-01 10:00:00");
  add_text(below.id, "mu below", "2025-01-01 10:00:01");
  add_text(prefix.id, "mu prefix", "2025-01-01 10:00:02");
  add_text(pattern.id, "mu pattern", "2025-01-01 10:00:03");

  EXPECT_EQ(contents(search({.query = "mu", .working_dir = "/srv/chat"})), (std::vector<std::string>{"mu here"}));
  // Compared as text, not as a LIKE pattern.
  EXPECT_EQ(contents(search({.query = "mu", .working_dir = "/srv/c%"})), (std::vector<std::string>{"mu pattern"}));
  EXPECT_TRUE(search({.query = "mu", .working_dir = "/srv"}).results.empty());
  EXPECT_EQ(contents(search({.query = "mu"})).size(), 4u);
}

TEST_F(ChatHistorySearchTest, WordsActAsLikePatterns) {
  auto s = create("one");
  add_text(s.id, "abbbc", "2025-01-01 10:00:00");
  add_text(s.id, "axc", "2025-01-01 10:00:01");
  add_text(s.id, "ac", "2025-01-01 10:00:02");
  EXPECT_EQ(contents(search({.query = "a%c"})), (std::vector<std::string>{"ac", "axc", "abbbc"}));
  EXPECT_EQ(contents(search({.query = "a_c"})), (std::vector<std::string>{"axc"}));
}

TEST_F(ChatHistorySearchTest, OrdersSessionsByNewestMatchAndMessagesNewestFirst) {
  auto a = create("a");
  auto b = create("b");
  auto c = create("c");
  add_text(a.id, "iota a1", "2025-01-01 10:00:00");
  add_text(b.id, "iota b1", "2025-01-01 11:00:00");
  add_text(a.id, "iota a2", "2025-01-01 12:00:00");
  add_text(c.id, "iota c1", "2025-01-01 13:00:00");

  auto found = search({.query = "iota"});
  ASSERT_EQ(found.results.size(), 3u);
  EXPECT_EQ(found.results[0].session_id, c.id);
  EXPECT_EQ(found.results[1].session_id, a.id);
  EXPECT_EQ(found.results[2].session_id, b.id);
  EXPECT_EQ(found.results[1].messages,
            (std::vector<ChatRecallMessage>{{"assistant", "iota a2", at("2025-01-01 12:00:00")},
                                            {"assistant", "iota a1", at("2025-01-01 10:00:00")}}));
  EXPECT_EQ(found.results[1].last_activity, at("2025-01-01 12:00:00"));
  EXPECT_EQ(found.results[1].session_name, "a");
  EXPECT_EQ(found.total_matches, 4u);
}

TEST_F(ChatHistorySearchTest, DateBoundsIncludeMessagesExactlyAtTheSecond) {
  auto s = create("one");
  add_text(s.id, "kappa before", "2025-01-02 09:59:59");
  add_text(s.id, "kappa first", "2025-01-02 10:00:00");
  add_text(s.id, "kappa last", "2025-01-02 11:00:00");
  add_text(s.id, "kappa after", "2025-01-02 11:00:01");
  add_text(s.id, "kappa middle", "2025-01-01 00:00:00");
  exec("UPDATE messages SET timestamp = '2025-01-02 10:30:00' WHERE content_json LIKE '%kappa middle%'");

  auto found = search({.query = "kappa",
                       .after_date = at("2025-01-02 10:00:00"),
                       .before_date = at("2025-01-02 11:00:00")});
  EXPECT_EQ(contents(found), (std::vector<std::string>{"kappa last", "kappa middle", "kappa first"}));
  EXPECT_EQ(contents(search({.query = "kappa", .after_date = at("2025-01-02 11:00:01")})),
            (std::vector<std::string>{"kappa after"}));
  EXPECT_EQ(contents(search({.query = "kappa", .before_date = at("2025-01-02 09:59:59")})),
            (std::vector<std::string>{"kappa before"}));
  // Bounds inside a second: only whole seconds within them count.
  using std::chrono::milliseconds;
  EXPECT_EQ(contents(search({.query = "kappa",
                             .after_date = at("2025-01-02 10:00:00") + milliseconds(500),
                             .before_date = at("2025-01-02 11:00:00") + milliseconds(500)})),
            (std::vector<std::string>{"kappa last", "kappa middle"}));
}

TEST_F(ChatHistorySearchTest, DamagedContentRowsLeaveTheSearchWorking) {
  auto s = create("one");
  add_text(s.id, "lambda good", "2025-01-01 10:00:00");
  add_raw(s.id, "user", "{not json lambda", "2025-01-01 10:00:01");
  add_raw(s.id, "user", R"(["lambda as a bare string"])", "2025-01-01 10:00:02");
  add_raw(s.id, "user", R"("lambda scalar")", "2025-01-01 10:00:03");
  // Valid JSON that the search statement accepts but that is not a content list.
  add_raw(s.id, "user", R"([{"type":"text","text":"lambda"},{"type":"bogus"}])", "2025-01-01 10:00:04");

  base::log::Capture capture;
  auto found = search({.query = "lambda"});
  EXPECT_EQ(contents(found), (std::vector<std::string>{"lambda good"}));
  ASSERT_EQ(capture.records().size(), 1u);
  const auto& record = capture.records()[0];
  EXPECT_EQ(record.level, base::log::Level::Warn);
  EXPECT_EQ(record.fields[0], (std::pair<std::string, std::string>{"session_id", s.id}));
  EXPECT_EQ(record.fields[1], (std::pair<std::string, std::string>{"message_id", "msg_5"}));
}

}  // namespace
}  // namespace nuvex::session
