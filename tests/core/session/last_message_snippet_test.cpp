#include "core/session/last_message_snippet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/session/session_fixture.hpp"

namespace nuvex::session {
namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::Role;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

Message with_texts(std::vector<std::string> texts) {
  auto m = Message::assistant();
  for (auto& t : texts) m = std::move(m).with_text(t);
  return m;
}

TEST(MessageSnippet, CollapsesWhiteSpaceAndCutsAtTheCharacterLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::optional<std::string> snippet;
  };
  const std::string a128 = repeat("a", 128);
  const Case cases[] = {
      {"exactly the limit", {a128}, a128},
      {"one over the limit", {a128 + "b"}, a128 + "\u2026"},
      {"cut before a space", {repeat("a", 127) + " b"}, repeat("a", 127) + "\u2026"},
      {"runs collapse before counting", {repeat("a", 126) + " \t\n b"}, repeat("a", 126) + " b"},
      {"characters, not bytes", {repeat("\u00E9", 129)}, repeat("\u00E9", 128) + "\u2026"},
      {"blocks joined, runs collapsed", {"  hello\n\n world ", "\tagain\u3000 now\r\n"}, "hello world again now"},
      {"only white space", {" \n\t "}, std::nullopt},
      {"no text", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_snippet(with_texts(c.texts), 128), c.snippet) << c.name;
  }
}

TEST(MessageSnippet, OnlyTextMeantForTheUserCounts) {
  auto hidden = with_texts({"hello"});
  hidden.metadata.user_visible = false;
  EXPECT_EQ(message_snippet(hidden, 128), std::nullopt);

  auto agent_only = with_texts({"shown"});
  agent_only.metadata.agent_visible = false;
  EXPECT_EQ(message_snippet(agent_only, 128), "shown");

  mcp::TextContent for_model{.text = "for the model", .meta = {}, .annotations = mcp::Annotations{}};
  for_model.annotations->audience = std::vector{mcp::Role::Assistant};
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{.text = "tool output", .meta = {}, .annotations = {}});
  auto mixed = Message::assistant()
                   .with_thinking("pondering", "")
                   .with_content(MessageContentBlock(for_model))
                   .with_tool_response("t", result)
                   .with_text("visible");
  EXPECT_EQ(message_snippet(mixed, 128), "visible");
  EXPECT_EQ(message_snippet(std::move(mixed).with_text("more"), 8), "visible\u2026");
}

TEST(MessageFromRecentRow, ReadsKnownRolesAndReadableContentOnly) {
  RecentMessageRow row{.row_id = 3,
                       .session_id = "s",
                       .role = "assistant",
                       .content_json = R"([{"type":"text","text":"hi"}])",
                       .created_timestamp = 42,
                       .metadata_json = R"({"userVisible":false,"agentVisible":true})",
                       .message_id = "m1"};
  auto m = message_from_recent_row(row);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, Role::Assistant);
  EXPECT_EQ(m->id, "m1");
  EXPECT_EQ(m->created, 42);
  EXPECT_EQ(m->as_concat_text(), "hi");
  EXPECT_FALSE(m->metadata.user_visible);

  auto bad_metadata = row;
  bad_metadata.metadata_json = "not json";
  bad_metadata.message_id.reset();
  auto defaulted = message_from_recent_row(bad_metadata);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->metadata, conversation::MessageMetadata{});
  EXPECT_EQ(defaulted->id, std::nullopt);

  auto system = row;
  system.role = "system";
  EXPECT_FALSE(message_from_recent_row(system));
  auto bad_content = row;
  bad_content.content_json = "not json";
  EXPECT_FALSE(message_from_recent_row(bad_content));
  bad_content.content_json = R"({"type":"text","text":"not a list"})";
  EXPECT_FALSE(message_from_recent_row(bad_content));
}

class LastMessageSnippets : public testing::SessionFixture {
 protected:
  void add_session(std::string_view id) {
    exec(fmt::format("INSERT INTO sessions (id, working_dir) VALUES ('{}', '/w')", id));
  }



  void store_text(std::string_view session_id, Role role, std::string_view text, std::int64_t created,
                  bool visible = true) {
    auto m = text_message(role, text, created);
    m.metadata.user_visible = visible;
    store(session_id, m);
  }

  sqlite::Pool pool() {
    auto p = manager().storage()->pool(token_);
    EXPECT_TRUE(p) << p.error().full_message();
    return *p;
  }

  // Each session id with the snippet it got.
  std::vector<std::pair<std::string, std::optional<std::string>>> hydrate(std::vector<std::string> session_ids) {
    std::vector<Session> sessions;
    for (auto& id : session_ids) {
      Session s;
      s.id = id;
      s.last_message_snippet = "stale";
      sessions.push_back(std::move(s));
    }
    auto p = pool();
    auto done = hydrate_last_message_snippets(p, sessions, token_);
    EXPECT_TRUE(done) << done.error().full_message();
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (auto& s : sessions) out.emplace_back(s.id, s.last_message_snippet);
    return out;
  }
};

TEST_F(LastMessageSnippets, NewestUserVisibleTextAmongTheLatestEightRows) {
  using Result = std::vector<std::pair<std::string, std::optional<std::string>>>;
  for (auto id : {"tool", "hidden8", "none", "tie", "odd-role", "damaged", "seven-hidden"}) add_session(id);

  store_text("tool", Role::User, "please look", 5);
  store_text("tool", Role::Assistant, "Let me check\nthat for you", 10);
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{.text = "raw output", .meta = {}, .annotations = {}});
  auto response = Message::user().with_tool_response("t1", result);
  response.created = 20;
  store("tool", response);

  store_text("hidden8", Role::User, "too old", 1);
  for (int i = 0; i < 4; ++i) store_text("hidden8", Role::User, "hidden", 10 + i, false);
  for (int i = 0; i < 4; ++i) store_raw("hidden8", "assistant", "[]", 20 + i);

  store_text("seven-hidden", Role::User, "eighth newest", 1);
  for (int i = 0; i < 7; ++i) store_text("seven-hidden", Role::User, "hidden", 10 + i, false);

  store_text("tie", Role::User, "first", 7);
  store_text("tie", Role::Assistant, "second", 7);

  store_text("odd-role", Role::User, "real", 1);
  store_raw("odd-role", "system", R"([{"type":"text","text":"system text"}])", 9);

  store_text("damaged", Role::User, "readable", 1);
  store_raw("damaged", "user", "not json", 9, "not json");

  EXPECT_EQ(hydrate({"tool", "hidden8", "none", "tie", "odd-role", "damaged", "seven-hidden"}),
            (Result{{"tool", "Let me check that for you"},
                    {"hidden8", std::nullopt},
                    {"none", std::nullopt},
                    {"tie", "second"},
                    {"odd-role", "real"},
                    {"damaged", "readable"},
                    {"seven-hidden", "eighth newest"}}));
  EXPECT_TRUE(hydrate({}).empty());
}

TEST_F(LastMessageSnippets, RowsComeGroupedBySessionNewestFirst) {
  add_session("b");
  add_session("a");
  for (int i = 0; i < 10; ++i) store_text("b", Role::User, fmt::format("b{}", i), 100 + i);
  store_text("a", Role::User, "a-old", 5);
  store_text("a", Role::User, "a-tie-1", 6);
  store_text("a", Role::User, "a-tie-2", 6);

  auto p = pool();
  const std::string session_ids[] = {"b", "a", "missing"};
  auto rows = recent_message_rows(p, session_ids, token_);
  ASSERT_TRUE(rows) << rows.error().full_message();
  std::vector<std::string> seen;
  for (const auto& row : *rows) {
    seen.push_back(fmt::format("{}:{}", row.session_id, row.created_timestamp));
    EXPECT_EQ(row.role, "user");
    EXPECT_FALSE(row.message_id);
    EXPECT_TRUE(row.metadata_json);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a:6", "a:6", "a:5", "b:109", "b:108", "b:107", "b:106", "b:105",
                                            "b:104", "b:103", "b:102"}));
  EXPECT_GT((*rows)[0].row_id, (*rows)[1].row_id);
}

TEST_F(LastMessageSnippets, LargePagesGetTheirSnippets) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO sessions (id, working_dir) SELECT printf('s%04d', i), '/w' FROM n");
  exec("INSERT INTO messages (session_id, role, content_json, created_timestamp) "
       "SELECT id, 'user', json_array(json_object('type', 'text', 'text', 'hello ' || id)), 1 FROM sessions");
  std::vector<std::string> session_ids;
  for (int i = 1; i <= 600; ++i) session_ids.push_back(fmt::format("s{:04}", i));
  auto snippets = hydrate(session_ids);
  ASSERT_EQ(snippets.size(), 600u);
  for (const auto& [id, snippet] : snippets) ASSERT_EQ(snippet, "hello " + id);
}

}  // namespace
}  // namespace nuvex::session
