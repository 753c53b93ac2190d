#pragma once

// The session store the benchmarks measure at scale: 20,000 sessions holding
// 500,000 messages, one of them 2,000 messages long; about one message in a
// thousand holds the rare keyword "zebra". Seeded once per process into a
// temporary folder that is removed at exit.

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/session/session_manager.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::bench {

namespace fs = std::filesystem;
namespace sqlite = nuvex::sqlite;
using nuvex::session::SessionManager;

constexpr int kSessions = 20'000;
constexpr int kMessages = 500'000;
constexpr int kLongSession = 2'000;
constexpr std::string_view kLongId = "20250101_1";

inline std::string words(std::uint64_t& state, int count) {
  static constexpr std::array<const char*, 16> kWords = {"the",    "session", "reads",  "a",      "file",   "and",
                                                         "writes", "its",     "result", "into",   "buffer", "while",
                                                         "tokens", "stream",  "slowly", "through"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    if (i > 0) out += ' ';
    out += kWords[(state >> 33) % kWords.size()];
  }
  return out;
}

inline void check(const auto& result, std::string_view what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error().full_message());
    std::abort();
  }
}

// One seeded database per process, removed at exit.
struct Store {
  fs::path dir;
  std::optional<SessionManager> manager;

  Store() {
    std::string tmpl = (fs::temp_directory_path() / "nuvex-session-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto m = SessionManager::create(dir);
    check(m, "create");
    manager.emplace(std::move(*m));
    check(manager->storage()->pool(nuvex::base::CancellationToken()), "open");
    seed();
  }
  ~Store() {
    manager.reset();
    // Set to keep the seeded database for a look at query plans.
    if (const char* keep = std::getenv("NUVEX_SESSION_BENCH_KEEP"); keep && *keep) {
      fmt::print(stderr, "kept {}\n", dir.string());
      return;
    }
    fs::remove_all(dir);
  }

  void seed() {
    auto conn = sqlite::Connection::open(dir / "sessions" / "sessions.db");
    check(conn, "open");
    auto tx = conn->begin(sqlite::BeginKind::Immediate);
    check(tx, "begin");
    auto session = conn->prepare(
        "INSERT INTO sessions (id, name, working_dir, session_type, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, datetime(1700000000 + ?, 'unixepoch'), datetime(1700000000 + ?, 'unixepoch'))");
    check(session, "prepare");
    for (int i = 1; i <= kSessions; ++i) {
      check(session->reset(), "reset");
      check(session->bind_text(1, fmt::format("20250101_{}", i)), "bind");
      check(session->bind_text(2, fmt::format("Session {}", i)), "bind");
      check(session->bind_text(3, fmt::format("/home/u/project{}", i % 50)), "bind");
      check(session->bind_text(4, i % 10 == 0 ? "scheduled" : "user"), "bind");
      check(session->bind_int64(5, i * 60), "bind");
      check(session->bind_int64(6, i * 60 + 30), "bind");
      check(session->run(), "insert session");
    }
    auto message = conn->prepare(
        "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json, "
        "timestamp) VALUES (?, ?, ?, ?, ?, '{\"userVisible\":true,\"agentVisible\":true}', "
        "datetime(?, 'unixepoch'))");
    check(message, "prepare");
    std::uint64_t state = 42;
    for (int i = 0; i < kMessages; ++i) {
      // The first session holds the long conversation; the rest are spread evenly.
      int owner = i < kLongSession ? 1 : 2 + (i - kLongSession) % (kSessions - 1);
      std::int64_t created = 1'700'000'000 + static_cast<std::int64_t>(owner) * 60 + i / kSessions;
      std::string text = words(state, 24);
      if (i % 997 == 0) text += " zebra";  // the rare keyword
      check(message->reset(), "reset");
      check(message->bind_text(1, fmt::format("msg_{}", i)), "bind");
      check(message->bind_text(2, fmt::format("20250101_{}", owner)), "bind");
      check(message->bind_text(3, i % 2 == 0 ? "user" : "assistant"), "bind");
      check(message->bind_text(4, fmt::format(R"([{{"type":"text","text":"{}"}}])", text)), "bind");
      check(message->bind_int64(5, created), "bind");
      check(message->bind_int64(6, created), "bind");
      check(message->run(), "insert message");
    }
    check(tx->commit(), "commit");
    check(conn->exec("ANALYZE"), "analyze");
  }
};

inline Store& store() {
  static Store s;
  return s;
}

}  // namespace nuvex::bench
