// The release binary against loopback fakes of the code host and the
// Copilot API: the device-code sign-in over ACP, and headless turns.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/copilot_routes.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;
using fakes::CopilotRoutes;
using fakes::FakeProviderServer;

const fs::path kScenario = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "copilot_signin_e2e.mjs";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether any file under `root` holds `text` (the secrets file, wherever the
// store keeps it with the keyring off).
bool stored_anywhere(const fs::path& root, const std::string& text) {
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && fakes::read_file(entry.path()).find(text) != std::string::npos) return true;
  return false;
}

TEST(CopilotOverAcp, TheClientGetsTheCodeAndTheGithubTokenIsStored) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "no custom notifications" : "custom notifications");
    fakes::DeviceCodeServer server;
    fakes::TempDir root, record;
    std::vector<std::string> args = {kScenario.string(), "--record", record.path().string()};
    if (plain) args.push_back("--plain");
    args.insert(args.end(), {"--", NUVEX_BINARY, "acp"});
    const auto run = cli::testing::run_nuvex(
        root.path(), args,
        {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"GITHUB_COPILOT_HOST", server.origin()}, {"BROWSER", "/bin/true"}},
        "node");
    const std::string err = fakes::read_file(record.path() / "agent.stderr");
    EXPECT_EQ(run.status, 0) << run.out << run.err << err;

    auto device = server.device_requests();
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].json, base::Json({{"client_id", "Iv1.b507a08c87ecfe98"}, {"scope", "read:user"}}));
    for (const char* name : {"accept", "content-type", "user-agent", "editor-version", "editor-plugin-version"})
      EXPECT_NE(device[0].header(name), "<absent>") << name;
    auto polls = server.polls();
    ASSERT_EQ(polls.size(), 2u);  // pending, then the token
    EXPECT_EQ(polls[0].json["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    const auto times = server.poll_times();
    EXPECT_GE(times[0] - server.device_time(), std::chrono::seconds(1));
    EXPECT_GE(times[1] - times[0], std::chrono::seconds(1));

    EXPECT_TRUE(stored_anywhere(root.path(), "gho_device_token"));
    const std::string line = "Please visit " + server.url("/device") + " and enter code WDJB-MJHT";
    EXPECT_EQ(err.find(line) != std::string::npos, plain) << err;
    // Standard output carries the protocol and nothing else.
    for (const auto& out : lines_of(fakes::read_file(record.path() / "agent.ndjson"))) {
      auto parsed = base::Json::parse(out, nullptr, false);
      EXPECT_TRUE(!parsed.is_discarded() && parsed.value("jsonrpc", "") == "2.0") << out;
    }
  }
}

}  // namespace
}  // namespace nuvex::providers

namespace nuvex::providers {
namespace {

// The stand-in's non-streamed answer for the models outside both streamed routes.
fakes::FakeReply whole_reply() {
  return fakes::FakeReply::json(
      200, {{"model", "claude-sonnet-4.5"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hello"}}}}}},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}});
}

TEST(CopilotTurns, HeadlessTurnsExchangeOnceAndTakeEachModelsRoute) {
  FakeProviderServer server;
  CopilotRoutes::install(server);
  fakes::TempDir root("nuvex-copilot");
  auto run = [&](const char* model, std::vector<std::string> args = {"run", "-t", "hi", "--no-profile"}) {
    return cli::testing::run_nuvex(root.path(), args,
                                   {{"NUVEX_PROVIDER", "github_copilot"},
                                    {"NUVEX_MODEL", model},
                                    {"GITHUB_COPILOT_HOST", server.origin()},
                                    {"GITHUB_COPILOT_TOKEN", "gho_e2e"},
                                    {"NUVEX_TELEMETRY_ENABLED", "false"}});
  };

  auto first = run("gpt-4.1");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Hello"), std::string::npos) << first.out;
  auto exchanges = server.seen("GET", CopilotRoutes::kExchange);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].header("authorization"), "bearer gho_e2e");
  EXPECT_EQ(exchanges[0].header("editor-version"), "vscode/1.85.1");
  // The turn is the user's; naming the session, which may go out first, is the agent's.
  auto chats = server.seen("POST", "/api/chat/completions");
  auto turn = std::ranges::find_if(chats, [](const auto& c) { return c.header("X-Initiator") == "user"; });
  ASSERT_NE(turn, chats.end());
  EXPECT_EQ(turn->header("Authorization"), "Bearer cop-1");
  EXPECT_EQ(turn->json["model"], "gpt-4.1");
  EXPECT_EQ(turn->json["stream"], true);
  for (const auto& c : chats) EXPECT_NE(c.header("X-Initiator"), "<absent>");

  const auto cache = root.path() / "config" / "githubcopilot" /
                     ("http...127.0.0.1." + server.origin().substr(server.origin().rfind(':') + 1)) / "info.json";
  EXPECT_EQ(fakes::mode_of(cache) & 0777, 0600u);
  const std::string text = fakes::read_file(cache);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto stored = base::Json::parse(text, nullptr, false);
  ASSERT_TRUE(stored.is_object()) << text;
  EXPECT_EQ(stored.begin().key(), "expires_at");
  EXPECT_TRUE(stored.contains("info"));

  // A new process takes the cached token.
  ASSERT_EQ(run("gpt-4.1").status, 0);
  EXPECT_EQ(server.count("GET", CopilotRoutes::kExchange), 1u);

  ASSERT_EQ(run("gpt-5-mini").status, 0);
  auto responses = server.seen("POST", "/api/responses");
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses[0].json["stream"], true);

  server.route("POST", "/api/chat/completions", {whole_reply()});
  const std::size_t before = server.count("POST", "/api/chat/completions");
  auto whole = run("claude-sonnet-4.5");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find("Hello"), std::string::npos) << whole.out;
  chats = server.seen("POST", "/api/chat/completions");
  ASSERT_GT(chats.size(), before);
  for (std::size_t i = before; i < chats.size(); ++i) {
    EXPECT_EQ(chats[i].json["model"], "claude-sonnet-4.5");
    EXPECT_FALSE(chats[i].json.value("stream", false));
  }

  // The configuration check is the agent's own call.
  server.route("POST", "/api/chat/completions", {fakes::FakeReply::sse(fakes::chat_event("ok") + fakes::kChatEnd)});
  const std::size_t checked = server.count("POST", "/api/chat/completions");
  auto info = run("gpt-4.1", {"info", "--check"});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  chats = server.seen("POST", "/api/chat/completions");
  ASSERT_GT(chats.size(), checked) << info.out << info.err;
  for (std::size_t i = checked; i < chats.size(); ++i) EXPECT_EQ(chats[i].header("X-Initiator"), "agent");

  // Neither token is in any file but the token cache: not in the request
  // logs, the run logs or the sessions.
  std::size_t logs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (!entry.is_regular_file() || entry.path() == cache) continue;
    const std::string content = fakes::read_file(entry.path());
    logs += entry.path().string().find("/logs/") != std::string::npos;
    EXPECT_EQ(content.find("gho_e2e"), std::string::npos) << entry.path();
    EXPECT_EQ(content.find("cop-1"), std::string::npos) << entry.path();
  }
  EXPECT_GT(logs, 0u);
}

TEST(CopilotTurns, ARefusedTokenGetsOneNewExchangeAndOneRepeat) {
  // The API refuses the first token handed out and takes the second.
  std::atomic<int> exchanged{0};
  fakes::RecordingServer server([&](const httplib::Request& req, httplib::Response& res,
                                    const base::CancellationToken&) {
    if (req.path == CopilotRoutes::kExchange) {
      const std::string token = "cop-" + std::to_string(++exchanged);
      const std::string api = "http://" + req.get_header_value("Host") + "/api";
      res.set_content(CopilotRoutes::exchange_reply(api, token).dump(), "application/json");
    } else if (req.get_header_value("Authorization") == "Bearer cop-1") {
      res.status = 401;
      res.set_content(R"({"error":{"message":"token expired"}})", "application/json");
    } else {
      res.set_content(fakes::chat_event("Hello") + fakes::kChatEnd, "text/event-stream");
    }
  });
  fakes::TempDir root("nuvex-copilot");
  const auto run = cli::testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile"},
                                           {{"NUVEX_PROVIDER", "github_copilot"},
                                            {"NUVEX_MODEL", "gpt-4.1"},
                                            {"GITHUB_COPILOT_HOST", server.origin()},
                                            {"GITHUB_COPILOT_TOKEN", "gho_e2e"},
                                            {"NUVEX_TELEMETRY_ENABLED", "false"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out;
  // The turn and the session's naming may both meet the refused token; the
  // first to be refused exchanges, the other finds the new token.
  EXPECT_EQ(exchanged.load(), 2);
  std::vector<std::string> turn;
  for (const auto& c : server.seen())
    if (c.path == "/api/chat/completions" && c.header("X-Initiator") == "user") turn.push_back(c.header("Authorization"));
  EXPECT_EQ(turn, (std::vector<std::string>{"Bearer cop-1", "Bearer cop-2"}));
}

}  // namespace
}  // namespace nuvex::providers
