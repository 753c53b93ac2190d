#include "core/session/listing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/session/session_fixture.hpp"

namespace nuvex::session {
namespace {

using conversation::Message;
using conversation::Role;

constexpr std::int64_t kT = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

std::vector<std::string> ids(const std::vector<Session>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

const Session& find(const std::vector<Session>& sessions, std::string_view id) {
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const Session& s) { return s.id == id; });
  EXPECT_NE(it, sessions.end()) << id;
  return *it;
}

class SessionListing : public testing::SessionFixture {
 protected:
  // A session row with a chosen id and update time (Unix seconds).
  void add_session(std::string_view id, std::int64_t updated, SessionType type = SessionType::User,
                   std::string_view dir = "/w") {
    exec(fmt::format("INSERT INTO sessions (id, working_dir, session_type, updated_at) "
                     "VALUES ('{}', '{}', '{}', datetime({}, 'unixepoch'))",
                     id, dir, to_string(type), updated));
  }



  void store_text(std::string_view session_id, std::string_view text, std::int64_t created, bool visible = true) {
    auto m = text_message(Role::User, text, created);
    m.metadata.user_visible = visible;
    store(session_id, m);
  }

  std::vector<Session> list(SessionListQuery query) {
    auto r = manager().storage()->list_sessions_matching(query, token_);
    EXPECT_TRUE(r) << r.error().full_message();
    return r ? std::move(*r) : std::vector<Session>{};
  }

  SessionPage page(SessionPageQuery query) {
    auto r = manager().storage()->list_sessions_paged(query, token_);
    EXPECT_TRUE(r) << r.error().full_message();
    return r ? std::move(*r) : SessionPage{};
  }
};

TEST_F(SessionListing, ListsUserAndScheduledByNewestMessageElseUpdateTime) {
  add_session("old-with-new-message", kT);
  add_session("scheduled", kT + 100, SessionType::Scheduled);
  add_session("sub", kT + 500, SessionType::SubAgent);
  add_session("millis", kT + 10);
  store_text("old-with-new-message", "hi", kT + 200);
  store_text("old-with-new-message", "older", kT + 1);
  // Milliseconds: the same instant as kT + 150 seconds.
  store_text("millis", "ms", (kT + 150) * 1000);

  auto listed = manager().list_sessions(token_);
  ASSERT_TRUE(listed) << listed.error().full_message();
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"old-with-new-message", "millis", "scheduled"}));

  const auto& with_messages = find(*listed, "old-with-new-message");
  EXPECT_EQ(with_messages.message_count, 2u);
  EXPECT_EQ(with_messages.last_message_at, at(kT + 200));
  EXPECT_EQ(find(*listed, "millis").last_message_at, at(kT + 150));
  const auto& empty = find(*listed, "scheduled");
  EXPECT_EQ(empty.message_count, 0u);
  EXPECT_EQ(empty.last_message_at, std::nullopt);
  EXPECT_EQ(empty.updated_at, at(kT + 100));
  EXPECT_FALSE(empty.conversation);
  EXPECT_FALSE(empty.last_message_snippet);
}

TEST_F(SessionListing, SessionsCreatedByTheManagerAreListed) {
  auto s = create("made", SessionType::User, "/tmp/made");
  auto listed = manager().list_sessions(token_);
  ASSERT_TRUE(listed) << listed.error().full_message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, s.id);
  EXPECT_EQ((*listed)[0].name, "made");
  EXPECT_EQ((*listed)[0].working_dir, "/tmp/made");
}

TEST_F(SessionListing, CountsOnlyVisibleMessagesWithAndWithoutLimit) {
  add_session("none", kT + 30);
  add_session("hidden-only", kT + 20);
  add_session("mixed", kT + 10);
  store_text("hidden-only", "secret", kT, false);
  store_text("mixed", "a", kT - 5);
  store_text("mixed", "b", kT - 4, false);
  store_raw("mixed", "user", "[]", kT - 3);  // no metadata counts as visible

  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{10}}) {
    SCOPED_TRACE(limit ? "with limit" : "without limit");
    auto all = list({.limit = limit});
    EXPECT_EQ(ids(all), (std::vector<std::string>{"none", "hidden-only", "mixed"}));
    EXPECT_EQ(find(all, "none").message_count, 0u);
    EXPECT_EQ(find(all, "hidden-only").message_count, 0u);
    EXPECT_EQ(find(all, "hidden-only").last_message_at, at(kT));
    EXPECT_EQ(find(all, "mixed").message_count, 2u);

    auto with_messages = list({.limit = limit, .only_sessions_with_messages = true});
    EXPECT_EQ(ids(with_messages), (std::vector<std::string>{"hidden-only", "mixed"}));
    EXPECT_EQ(find(with_messages, "mixed").message_count, 2u);
  }
  EXPECT_EQ(ids(list({.limit = 2})), (std::vector<std::string>{"none", "hidden-only"}));
}

TEST_F(SessionListing, EqualSortTimesOrderByIdDescending) {
  add_session("a", kT);
  add_session("c", kT - 50);
  add_session("b", kT - 50);
  store_text("c", "x", kT);
  EXPECT_EQ(ids(list({})), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(SessionListing, FiltersByTypeAndWorkingDirectory) {
  add_session("u", kT, SessionType::User, "/one");
  add_session("g", kT + 1, SessionType::Gateway, "/two");
  add_session("h", kT + 2, SessionType::Hidden, "/one");
  add_session("archived", kT + 3, SessionType::User, "/two");
  exec("UPDATE sessions SET archived_at = CURRENT_TIMESTAMP, project_id = 'p' WHERE id = 'archived'");

  EXPECT_EQ(ids(list({})), (std::vector<std::string>{"archived", "h", "g", "u"}));
  EXPECT_TRUE(list({.session_types = std::vector<SessionType>{}}).empty());
  EXPECT_EQ(ids(list({.session_types = std::vector{SessionType::Hidden, SessionType::User}})),
            (std::vector<std::string>{"archived", "h", "u"}));
  EXPECT_EQ(ids(list({.working_dir = "/one"})), (std::vector<std::string>{"h", "u"}));

  const SessionType gateway[] = {SessionType::Gateway};
  auto by_type = manager().list_sessions_by_types(gateway, token_);
  ASSERT_TRUE(by_type) << by_type.error().full_message();
  EXPECT_EQ(ids(*by_type), (std::vector<std::string>{"g"}));
  auto none = manager().list_sessions_by_types({}, token_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(KeywordTerms, SplitsOnUnicodeWhiteSpaceAndLowerCasesFully) {
  struct Case {
    std::optional<std::string> keyword;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" \t\n\u3000 ", {}},
      {"Foo  bar", {"foo", "bar"}},
      {"\tONE\u00A0Two\u2003three\n", {"one", "two", "three"}},
      {"\u00C4pfel", {"\u00E4pfel"}},
      // The dotted capital I keeps its dot as a combining character.
      {"\u0130stanbul", {"i\u0307stanbul"}},
      // A capital sigma ending a word takes the final form, elsewhere not.
      {"\u039F\u0394\u039F\u03A3 \u03A3\u0391", {"\u03BF\u03B4\u03BF\u03C2", "\u03C3\u03B1"}},
      {"\u03A3", {"\u03C3"}},
      {"\u039F\u03A3'", {"\u03BF\u03C2'"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyword_terms(c.keyword), c.terms) << c.keyword.value_or("<none>");
  }
}

TEST_F(SessionListing, KeywordMatchesVisibleTextBlocksOnly) {
  add_session("text", kT + 6);
  add_session("assistant", kT + 5);
  add_session("tool", kT + 4);
  add_session("hidden", kT + 3);
  add_session("other", kT + 2);
  add_session("thinking", kT + 1);
  store_text("text", "I like FOOD", kT);
  store("assistant", text_message(Role::Assistant, "Bar none", kT));

  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{.text = "foo bar", .meta = {}, .annotations = {}});
  store("tool", Message::user().with_tool_response("t1", result));
  store_text("hidden", "foo", kT, false);
  store_text("other", "nothing here", kT);
  store("thinking", Message::assistant().with_thinking("foo", ""));

  EXPECT_EQ(ids(list({.keyword = "Foo  bar"})), (std::vector<std::string>{"text", "assistant"}));
  EXPECT_EQ(ids(list({.session_types = std::vector{SessionType::User}, .keyword = "FOOD"})),
            (std::vector<std::string>{"text"}));
  EXPECT_EQ(list({.keyword = "   "}).size(), 6u);
  EXPECT_TRUE(list({.keyword = "absent"}).empty());

  // With a limit the counts come from their own queries; the filter is the same.
  auto limited = list({.limit = 5, .keyword = "bar"});
  EXPECT_EQ(ids(limited), (std::vector<std::string>{"assistant"}));
  EXPECT_EQ(limited[0].message_count, 1u);
}

TEST(RawTextPatterns, EscapeWildcardsAndRefuseCharactersJsonMayEscape) {
  EXPECT_EQ(raw_text_patterns({"foo", "50%", "a_b"}), (std::vector<std::string>{"%foo%", "%50\\%%", "%a\\_b%"}));
  for (std::string term : std::vector<std::string>{"say\"hi", "a\\b", "and/or", "\u00e4pfel", "tab\there", "a<b", "it's",
                           std::string(2000, 'x')}) {
    EXPECT_EQ(raw_text_patterns({"ok", term}), std::nullopt) << term;
  }
}

// The raw-text shortcut must never drop a row the exact test keeps, nor let a
// wildcard in a term match what the exact test would not.
TEST_F(SessionListing, KeywordsWithWildcardsQuotesAndSlashesMatchLiterally) {
  add_session("percent", kT + 5);
  add_session("digits", kT + 4);
  add_session("underscore", kT + 3);
  add_session("quoted", kT + 2);
  add_session("slash", kT + 1);
  store_text("percent", "a 50% discount", kT);
  store_text("digits", "a 500 discount", kT);
  store_text("underscore", "snake_case", kT);
  store_text("quoted", "she said \"Hi\" twice", kT);
  // Written by hand as another JSON writer may: with an escaped slash.
  store_raw("slash", "user", R"([{"type":"text","text":"either\/or"}])", kT);

  EXPECT_EQ(ids(list({.keyword = "50%"})), (std::vector<std::string>{"percent"}));
  EXPECT_EQ(ids(list({.keyword = "snake_"})), (std::vector<std::string>{"underscore"}));
  EXPECT_TRUE(list({.keyword = "snakexcase"}).empty());
  EXPECT_EQ(ids(list({.keyword = "\"hi\""})), (std::vector<std::string>{"quoted"}));
  EXPECT_EQ(ids(list({.keyword = "either/or"})), (std::vector<std::string>{"slash"}));
  EXPECT_TRUE(list({.keyword = std::string(60'000, 'q')}).empty());
}

TEST_F(SessionListing, NonAsciiCaseFoldsTheTermButNotTheStoredText) {
  add_session("lower", kT + 2);
  add_session("upper", kT + 1);
  store_text("lower", "frische \u00E4pfel", kT);
  store_text("upper", "FRISCHE \u00C4PFEL", kT);
  EXPECT_EQ(ids(list({.keyword = "\u00C4pfel"})), (std::vector<std::string>{"lower"}));
  EXPECT_EQ(ids(list({.keyword = "FRISCHE"})), (std::vector<std::string>{"upper", "lower"}));
}

TEST_F(SessionListing, DamagedMessageJsonDoesNotFailTheListing) {
  add_session("damaged", kT + 2);
  add_session("fine", kT + 1);
  store_raw("damaged", "user", "not json", kT, "not json");
  store_raw("damaged", "user", R"(["needle", 3])", kT - 2);
  store_text("fine", "needle", kT - 1);

  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{10}}) {
    SCOPED_TRACE(limit ? "with limit" : "without limit");
    auto all = list({.limit = limit});
    EXPECT_EQ(ids(all), (std::vector<std::string>{"damaged", "fine"}));
    EXPECT_EQ(find(all, "damaged").message_count, 2u);
    EXPECT_EQ(ids(list({.limit = limit, .keyword = "needle"})), (std::vector<std::string>{"fine"}));
    EXPECT_TRUE(list({.limit = limit, .keyword = "json"}).empty());
  }

  auto p = page({.page_size = 5, .include_last_message_snippet = true});
  ASSERT_EQ(p.sessions.size(), 2u);
  EXPECT_EQ(p.sessions[0].last_message_snippet, std::nullopt);
  EXPECT_EQ(p.sessions[1].last_message_snippet, "needle");
}

TEST_F(SessionListing, PagesResumeAfterTheCursorAcrossEqualSortTimes) {
  // Sort times 50, 40, 40 and 30, taken from messages (one in milliseconds)
  // or from the update time.
  add_session("x", kT);
  add_session("b", kT + 40);
  add_session("a", kT);
  add_session("c", kT + 30);
  store_text("x", "fifty", kT + 50);
  store_text("a", "forty", (kT + 40) * 1000);

  auto first = page({.page_size = 2, .include_last_message_snippet = true});
  EXPECT_EQ(ids(first.sessions), (std::vector<std::string>{"x", "b"}));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(*first.next_cursor, (SessionPageCursor{.session_id = "b", .sort_at = at(kT + 40)}));
  EXPECT_EQ(first.sessions[0].last_message_snippet, "fifty");
  EXPECT_EQ(first.sessions[1].last_message_snippet, std::nullopt);

  auto second = page({.cursor = first.next_cursor, .page_size = 2});
  EXPECT_EQ(ids(second.sessions), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(second.next_cursor);
  EXPECT_EQ(second.sessions[0].message_count, 1u);
  EXPECT_EQ(second.sessions[0].last_message_snippet, std::nullopt);  // not asked for

  // A cursor taken from a message time in milliseconds resumes after it too.
  auto third = page({.cursor = SessionPageCursor{.session_id = "a", .sort_at = at(kT + 40)}, .page_size = 1});
  EXPECT_EQ(ids(third.sessions), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(third.next_cursor);

  auto whole = page({.page_size = 4});
  EXPECT_EQ(whole.sessions.size(), 4u);
  EXPECT_FALSE(whole.next_cursor);
}

TEST_F(SessionListing, PagesOfSessionsWithMessagesWalkTheWholeListingInOrder) {
  // Empty sessions, a newer sub-agent session, messages of a session that is
  // gone, times in milliseconds and ties: the page walk must give what the
  // whole listing gives, in the same order.
  for (int i = 0; i < 12; ++i) {
    const auto id = fmt::format("s{:02}", i);
    add_session(id, kT + 1000 - i, i % 4 == 3 ? SessionType::Scheduled : SessionType::User, i % 2 ? "/w" : "/v");
    if (i % 3 == 2) continue;  // stays empty
    store_text(id, "x", i % 5 == 0 ? (kT + i / 2) * 1000 : kT + i / 2);
    store_text(id, "y", kT - 100);
  }
  add_session("sub", kT + 5000, SessionType::SubAgent);
  store_text("sub", "newest", kT + 5000);
  add_session("gone", kT);
  store_raw("gone", "user", "[]", kT + 9000);
  exec("PRAGMA foreign_keys = OFF; DELETE FROM sessions WHERE id = 'gone'; PRAGMA foreign_keys = ON");

  for (std::optional<std::string> dir : {std::optional<std::string>{}, std::optional<std::string>{"/w"}}) {
    SCOPED_TRACE(dir.value_or("every folder"));
    const std::vector<SessionType> types{SessionType::User, SessionType::Scheduled};
    auto whole = list({.session_types = types,
                       .working_dir = dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt,
                       .only_sessions_with_messages = true});
    ASSERT_FALSE(whole.empty());
    std::vector<Session> walked;
    std::optional<SessionPageCursor> cursor;
    for (int pages = 0; pages < 20; ++pages) {
      auto p = page({.cursor = cursor,
                     .page_size = 3,
                     .session_types = types,
                     .working_dir = dir,
                     .only_sessions_with_messages = true});
      for (auto& session : p.sessions) walked.push_back(std::move(session));
      if (!p.next_cursor) break;
      cursor = p.next_cursor;
    }
    ASSERT_EQ(ids(walked), ids(whole));
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(walked[i].last_message_at, whole[i].last_message_at) << whole[i].id;
      EXPECT_EQ(walked[i].message_count, whole[i].message_count) << whole[i].id;
      EXPECT_EQ(walked[i].updated_at, whole[i].updated_at) << whole[i].id;
    }
  }
}

TEST_F(SessionListing, EmptyPagesNeedNoDatabase) {
  add_session("a", kT);
  auto zero = page({.page_size = 0});
  EXPECT_TRUE(zero.sessions.empty());
  EXPECT_FALSE(zero.next_cursor);
  auto no_types = page({.page_size = 5, .session_types = std::vector<SessionType>{}});
  EXPECT_TRUE(no_types.sessions.empty());
  EXPECT_FALSE(no_types.next_cursor);

  auto filtered = page({.page_size = 5, .working_dir = "/elsewhere"});
  EXPECT_TRUE(filtered.sessions.empty());
  EXPECT_EQ(ids(page({.page_size = 5, .working_dir = "/w"}).sessions), (std::vector<std::string>{"a"}));
}

TEST_F(SessionListing, LimitedListingCountsEverySessionAcrossBatches) {
  // Session i has i % 5 visible messages and one hidden one.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
       "INSERT INTO sessions (id, working_dir, updated_at) SELECT printf('s%04d', i), '/w', '2024-01-01 00:00:00' "
       "FROM n");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500), "
       "k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 4) "
       "INSERT INTO messages (session_id, role, content_json, created_timestamp) "
       "SELECT printf('s%04d', i), 'user', '[]', 1000 + j FROM n, k WHERE j <= i % 5");
  exec("INSERT INTO messages (session_id, role, content_json, created_timestamp, metadata_json) "
       "SELECT id, 'user', '[]', 1, '{\"userVisible\":false}' FROM sessions");

  auto limited = list({.limit = 1500});
  ASSERT_EQ(limited.size(), 1500u);
  auto unlimited = list({});
  ASSERT_EQ(unlimited.size(), 1500u);
  for (std::size_t i = 0; i < limited.size(); ++i) {
    const int n = std::stoi(limited[i].id.substr(1));
    ASSERT_EQ(limited[i].message_count, static_cast<std::uint64_t>(n % 5)) << limited[i].id;
    ASSERT_EQ(unlimited[i].id, limited[i].id);
    ASSERT_EQ(unlimited[i].message_count, limited[i].message_count) << limited[i].id;
  }
}

}  // namespace
}  // namespace nuvex::session
