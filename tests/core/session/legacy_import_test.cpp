#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/session/legacy_session_file.hpp"
#include "core/session/row.hpp"
#include "fakes/temp_dir.hpp"
#include "session_fixture.hpp"

namespace nuvex::session {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using testing::SessionFixture;

TimePoint at(std::string_view rfc3339) { return *base::parse_rfc3339(rfc3339); }

constexpr std::string_view kTarget = "nuvex::session::session_manager";

// --- Reading one file ----------------------------------------------------------

class LegacySessionFile : public SessionFixture {
 protected:
  fs::path file(std::string_view name, std::string_view bytes) {
    fs::path path = data_dir_ / name;
    write_file(path, bytes);
    return path;
  }
};

TEST_F(LegacySessionFile, ReadsTheMetadataLineAndTheMessagesAfterIt) {
  const fs::path path = file("20240501_143000.jsonl",
                             "{\"id\":\"other\",\"description\":\"  Fix\\n the   build\\t\",\"working_dir\":\"/w\","
                             "\"input_tokens\":5,\"accumulated_total_tokens\":9,\"message_count\":4}\r\n"
                             "{\"id\":\"m1\",\"role\":\"user\",\"created\":10,\"content\":[{\"type\":\"text\",\"text\":"
                             "\"hi\"}],\"metadata\":{\"userVisible\":false,\"agentVisible\":true}}\n"
                             "\n"
                             "not json\n"
                             "{\"x\":1}\n"
                             "{\"role\":\"assistant\",\"created\":11,\"content\":[{\"type\":\"text\",\"text\":\"yo\"}]}");
  auto session = legacy::load_session("20240501_143000", path);
  ASSERT_TRUE(session) << session.error().full_message();
  EXPECT_EQ(session->id, "20240501_143000") << "the file name wins over the stored id";
  EXPECT_EQ(session->name, "Fix the build");
  EXPECT_EQ(session->working_dir, "/w");
  EXPECT_EQ(session->usage.input_tokens, 5);
  EXPECT_EQ(session->usage.output_tokens, std::nullopt);
  EXPECT_EQ(session->accumulated_usage.total_tokens, 9);
  EXPECT_EQ(session->message_count, 4u) << "taken from the file, not recounted";

  ASSERT_TRUE(session->conversation);
  const auto& messages = session->conversation->messages();
  ASSERT_EQ(messages.size(), 2u) << "blank, broken and non-message lines are skipped";
  EXPECT_EQ(messages[0].id, "m1");
  EXPECT_FALSE(messages[0].metadata.user_visible);
  EXPECT_EQ(messages[1].id, std::nullopt);
  EXPECT_EQ(messages[1].metadata, conversation::MessageMetadata{}) << "missing metadata: visible to both";
  EXPECT_EQ(messages[1].as_concat_text(), "yo");
}

TEST_F(LegacySessionFile, FillsWhatTheMetadataLacksFromTheFile) {
  const fs::path path = file("s1.jsonl", "{\"description\":\"d\"}\n");
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(at("2024-03-04T05:06:07.25Z")));
  auto session = legacy::load_session("s1", path);
  ASSERT_TRUE(session) << session.error().full_message();
  EXPECT_EQ(session->id, "s1");
  EXPECT_EQ(session->working_dir, "");
  EXPECT_TRUE(session->extension_data.empty());
  EXPECT_EQ(session->message_count, 0u);
  EXPECT_EQ(session->updated_at, at("2024-03-04T05:06:07.25Z"));
  EXPECT_NE(session->created_at, TimePoint{});
  EXPECT_EQ(session->conversation, std::nullopt);
}

TEST_F(LegacySessionFile, AnUnreadableFirstLineKeepsTheDefaultRecord) {
  const std::string message =
      R"({"role":"user","created":1,"content":[{"type":"text","text":"a"}]})";
  const fs::path path = file("bad-utf8.jsonl", "{\"description\":\"\xff\"}\n" + message + "\n");
  auto session = legacy::load_session("bad-utf8", path);
  ASSERT_TRUE(session) << session.error().full_message();
  EXPECT_EQ(session->id, "bad-utf8");
  EXPECT_EQ(session->name, "");
  EXPECT_EQ(session->working_dir, Session::default_working_dir());
  ASSERT_TRUE(session->conversation);
  EXPECT_EQ(session->conversation->size(), 1u);

  // A later unreadable line ends the messages without failing the load.
  const fs::path cut = file("cut.jsonl", "{\"description\":\"d\"}\n" + message + "\n\xff\n" + message + "\n");
  session = legacy::load_session("cut", cut);
  ASSERT_TRUE(session) << session.error().full_message();
  ASSERT_TRUE(session->conversation);
  EXPECT_EQ(session->conversation->size(), 1u);
}

TEST_F(LegacySessionFile, FailsOnFilesItCannotUse) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"", "Empty session file"},
      {"\n", "Invalid session metadata JSON"},
      {"{\"description\": \n", "Invalid session metadata JSON"},
      {"{\"working_dir\":\"/w\"}\n", "missing field `name`"},
      {"[1]\n", "invalid type: sequence, expected struct Session"},
  };
  for (const auto& c : cases) {
    auto session = legacy::load_session("x", file("x.jsonl", c.bytes));
    ASSERT_FALSE(session) << c.bytes;
    EXPECT_EQ(session.error().full_message(), c.error) << c.bytes;
  }

  const fs::path missing = data_dir_ / "missing.jsonl";
  auto session = legacy::load_session("missing", missing);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().full_message(),
            "Failed to open session file " + missing.string() + ": No such file or directory");
}

TEST_F(LegacySessionFile, RefusesFilesAboveFiftyMebibytes) {
  const fs::path path = file("big.jsonl", "{\"description\":\"d\"}\n");
  fs::resize_file(path, legacy::kMaxSessionFileBytes);  // the rest of the file: one line of NUL bytes
  auto session = legacy::load_session("big", path);
  ASSERT_TRUE(session) << session.error().full_message();
  EXPECT_EQ(session->name, "d");

  fs::resize_file(path, legacy::kMaxSessionFileBytes + 1);
  session = legacy::load_session("big", path);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().full_message(), "Session file too large");
}

TEST_F(LegacySessionFile, ListsOnlyJsonlFilesByTheirStem) {
  const fs::path folder = data_dir_ / "legacy";
  fs::create_directory(folder);
  for (const char* name : {"a.jsonl", "a.b.jsonl", "C.JSONL", "d.json", "noext", ".jsonl"}) {
    write_file(folder / name, "{}\n");
  }
  auto listed = legacy::list_sessions(folder);
  ASSERT_TRUE(listed) << listed.error().full_message();
  std::sort(listed->begin(), listed->end());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (std::pair<std::string, fs::path>{"a", folder / "a.jsonl"}));
  EXPECT_EQ((*listed)[1], (std::pair<std::string, fs::path>{"a.b", folder / "a.b.jsonl"}));

  EXPECT_FALSE(legacy::list_sessions(data_dir_ / "nowhere"));
}

// --- Importing into a new database ------------------------------------------------

class LegacyImport : public SessionFixture {
 protected:
  fs::path sessions_dir() const { return data_dir_ / "sessions"; }

  // The store's own records, in order.
  static std::vector<base::log::Record> import_records(const base::log::Capture& capture) {
    const std::pair<std::string, std::string> target{"target", kTarget};
    std::vector<base::log::Record> out;
    for (const auto& r : capture.records()) {
      if (std::find(r.fields.begin(), r.fields.end(), target) != r.fields.end()) out.push_back(r);
    }
    return out;
  }

  void open_database() {
    auto pool = manager().storage()->pool(token_);
    ASSERT_TRUE(pool) << pool.error().full_message();
  }
};

constexpr std::string_view kAlpha =
    R"({"description":"Alpha","working_dir":"/proj","created_at":"2024-05-01T14:30:00Z",)"
    R"("updated_at":"2024-05-02T10:00:00.5Z","total_tokens":30,"input_tokens":10,"output_tokens":20,)"
    R"("accumulated_cost":0.25,"schedule_id":"nightly","user_recipe_values":{"k":"v"},"nuvex_mode":"chat",)"
    R"("session_type":"scheduled","extension_data":{"todo.v0":{"content":"x"}},)"
    R"("recipe":{"title":"t","description":"d","instructions":"use {{ used }}","parameters":[)"
    R"({"key":"used","input_type":"string","requirement":"required","description":"u"},)"
    R"({"key":"unused","input_type":"string","requirement":"required","description":"n"}]}})"
    "\n"
    R"({"id":"m1","role":"user","created":1714573800,"content":[{"type":"text","text":"hi"}]})"
    "\n"
    R"({"role":"assistant","created":1714573801000,"content":[{"type":"text","text":"hello"}],)"
    R"("metadata":{"userVisible":true,"agentVisible":false}})"
    "\n";

TEST_F(LegacyImport, ImportsEveryLoadableFileAndCountsTheRest) {
  write_file(sessions_dir() / "alpha.jsonl", kAlpha);
  write_file(sessions_dir() / "beta.jsonl", "{\"description\":\"Beta\"}\n");
  write_file(sessions_dir() / "broken.jsonl", "not json\n");

  base::log::Capture capture;
  open_database();

  auto records = import_records(capture);
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> lines;
  for (const auto& r : records) {
    EXPECT_EQ(r.level, base::log::Level::Info) << r.message;
    lines.push_back(r.message);
  }
  std::sort(lines.begin(), lines.end() - 1);  // files come in directory order
  EXPECT_EQ(lines, (std::vector<std::string>{"  ✓ Imported: alpha", "  ✓ Imported: beta",
                                             "  ✗ Failed to load broken: Invalid session metadata JSON",
                                             "Import complete: 2 successful, 1 failed"}));

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "2");
  EXPECT_EQ(scalar("SELECT name || '|' || user_set_name || '|' || session_type || '|' || working_dir || '|' || "
                   "created_at || '|' || updated_at || '|' || nuvex_mode || '|' || schedule_id "
                   "FROM sessions WHERE id = 'alpha'"),
            "Alpha|0|scheduled|/proj|2024-05-01 14:30:00|2024-05-02 10:00:00|chat|nightly");
  EXPECT_EQ(scalar("SELECT total_tokens || ',' || input_tokens || ',' || output_tokens || ',' || "
                   "COALESCE(cache_read_tokens, 'null') || ',' || COALESCE(accumulated_total_tokens, 'null') || ',' "
                   "|| accumulated_cost FROM sessions WHERE id = 'alpha'"),
            "30,10,20,null,null,0.25");
  EXPECT_EQ(scalar("SELECT extension_data FROM sessions WHERE id = 'alpha'"), R"({"todo.v0":{"content":"x"}})");
  EXPECT_EQ(scalar("SELECT user_recipe_values_json FROM sessions WHERE id = 'alpha'"), R"({"k":"v"})");
  EXPECT_EQ(scalar("SELECT json_extract(recipe_json, '$.parameters[0].key') || ','"
                   " || json_array_length(recipe_json, '$.parameters') FROM sessions WHERE id = 'alpha'"),
            "used,1")
      << "parameters the recipe does not use are dropped";
  EXPECT_EQ(scalar("SELECT COALESCE(recipe_json, 'null') || COALESCE(model_config_json, 'null') "
                   "FROM sessions WHERE id = 'beta'"),
            "nullnull");

  // Ids kept or made up; times kept as the file has them.
  EXPECT_EQ(scalar("SELECT group_concat(message_id || ':' || role || ':' || created_timestamp, ' ') FROM "
                   "(SELECT * FROM messages WHERE session_id = 'alpha' ORDER BY id) WHERE message_id = 'm1'"),
            "m1:user:1714573800");
  const std::string generated =
      scalar("SELECT message_id FROM messages WHERE session_id = 'alpha' AND created_timestamp = 1714573801000");
  ASSERT_EQ(generated.size(), std::string_view("msg_alpha_").size() + 36) << generated;
  EXPECT_EQ(generated.rfind("msg_alpha_", 0), 0u) << generated;
  EXPECT_EQ(scalar("SELECT json_extract(metadata_json, '$.agentVisible') FROM messages WHERE message_id = 'm1'"), "1")
      << "missing metadata means visible to the agent too";

  auto alpha = manager().get_session("alpha", true, token_);
  ASSERT_TRUE(alpha) << alpha.error().full_message();
  ASSERT_TRUE(alpha->conversation);
  EXPECT_EQ(alpha->conversation->size(), 2u);

  EXPECT_TRUE(fs::exists(sessions_dir() / "alpha.jsonl")) << "the legacy files are left in place";
  EXPECT_TRUE(fs::exists(sessions_dir() / "broken.jsonl"));
}

TEST_F(LegacyImport, AFolderWithoutLegacyFilesLogsNothing) {
  base::log::Capture capture;
  open_database();
  EXPECT_TRUE(import_records(capture).empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");

  // Later first opens of an existing database never import.
  write_file(sessions_dir() / "late.jsonl", "{\"description\":\"Late\"}\n");
  auto again = SessionManager::create(data_dir_);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->storage()->pool(token_));
  EXPECT_TRUE(import_records(capture).empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(LegacyImport, AMissingFolderLogsAWarning) {
  open_database();
  base::log::Capture capture;
  SessionStorage::import_legacy(*connection(), data_dir_ / "nowhere");
  ASSERT_EQ(capture.records().size(), 1u);
  const auto& r = capture.records()[0];
  EXPECT_EQ(r.level, base::log::Level::Warn);
  EXPECT_EQ(r.message, "No legacy sessions found to import");
  EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{{"target", std::string(kTarget)}}));
}

TEST_F(LegacyImport, ASessionIdAlreadyStoredCountsAsFailed) {
  open_database();
  exec("INSERT INTO sessions (id, name, working_dir) VALUES ('taken', 'Old', '/old')");
  const fs::path folder = data_dir_ / "more";
  fs::create_directory(folder);
  write_file(folder / "taken.jsonl",
             "{\"description\":\"New\"}\n"
             R"({"role":"user","created":1,"content":[{"type":"text","text":"new"}]})"
             "\n");

  base::log::Capture capture;
  SessionStorage::import_legacy(*connection(), folder);
  auto records = import_records(capture);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message.rfind("  ✗ Failed to import taken: UNIQUE constraint failed: sessions.id", 0), 0u)
      << records[0].message;
  EXPECT_EQ(records[1].message, "Import complete: 0 successful, 1 failed");
  EXPECT_EQ(scalar("SELECT name FROM sessions WHERE id = 'taken'"), "Old");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_id = 'taken'"), "0")
      << "nothing of the refused file is written";
}

TEST_F(LegacyImport, FailedMessagesKeepTheCommittedSessionRow) {
  open_database();
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const fs::path folder = data_dir_ / "more";
  fs::create_directory(folder);
  write_file(folder / "kept.jsonl",
             "{\"description\":\"Kept\"}\n"
             R"({"role":"user","created":1,"content":[{"type":"text","text":"lost"}]})"
             "\n");

  base::log::Capture capture;
  SessionStorage::import_legacy(*connection(), folder);
  auto records = import_records(capture);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "  ✗ Failed to import kept: refused");
  EXPECT_EQ(scalar("SELECT name FROM sessions WHERE id = 'kept'"), "Kept");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

}  // namespace
}  // namespace nuvex::session
