// The release binary against loopback fakes of the subscription vendors:
// sign-ins over ACP, headless turns with stored logins, and what a renewal
// the vendor refuses or cannot answer leaves of the token file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "fakes/anthropic_sse.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/temp_dir.hpp"
#include "net/form_query.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;
using base::Json;
using cli::testing::EnvList;
using fakes::RecordingServer;

const fs::path kTests = fs::path(NUVEX_FIXTURES_DIR).parent_path();
const fs::path kScenario = kTests / "acp" / "subscription_signin_e2e.mjs";
const fs::path kBrowser = kTests / "fakes" / "browser_callback.mjs";

std::string read_text(const fs::path& path) { return base::read_file(path).value_or(""); }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::write_file_atomically(path, text, base::FileMode::OwnerOnly));
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string in_seconds(int seconds) {
  return base::format_rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}
std::string in_hours(int hours) { return in_seconds(hours * 3600); }

std::vector<fakes::SeenRequest> seen_at(RecordingServer& server, std::string_view path) {
  std::vector<fakes::SeenRequest> out;
  for (auto& r : server.seen())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

cli::testing::NuvexRun sign_in_over_acp(const fs::path& root, const fs::path& record, const char* provider,
                                        std::optional<std::string> code, EnvList env, bool hang = false) {
  std::vector<std::string> args = {kScenario.string(), "--record", record.string(), "--provider", provider};
  if (code) args.insert(args.end(), {"--code", *code});
  if (hang) args.push_back("--hang");
  args.insert(args.end(), {"--", NUVEX_BINARY, "acp"});
  env.emplace_back("NUVEX_NPM_DIR", NUVEX_NPM_DIR);
  // Device codes open their page too; nothing is opened here.
  if (std::ranges::none_of(env, [](const auto& e) { return e.first == "BROWSER"; })) env.emplace_back("BROWSER", "/bin/true");
  return cli::testing::run_nuvex(root, args, env, "node");
}

cli::testing::NuvexRun headless_turn(const fs::path& root, const char* provider, const char* model, EnvList env) {
  env.insert(env.end(), {{"NUVEX_PROVIDER", provider},
                         {"NUVEX_MODEL", model},
                         {"NUVEX_TELEMETRY_ENABLED", "false"},
                         {"NUVEX_PROVIDER_SKIP_BACKOFF", "true"}});
  return cli::testing::run_nuvex(root, {"run", "-t", "hi", "--no-profile"}, env);
}

// ---- Kimi Code ----

TEST(KimiCodeRelease, ADeviceSignInOverAcpWritesTheTokenAndTheDeviceId) {
  fakes::DeviceCodeScript script;
  script.device_path = "/api/oauth/device_authorization";
  script.token_path = "/api/oauth/token";
  script.token = {{"access_token", "kimi-at"}, {"refresh_token", "kimi-rt"}, {"expires_in", 3600}};
  fakes::DeviceCodeServer server(script);
  fakes::TempDir root, record;
  auto run = sign_in_over_acp(root.path(), record.path(), "kimi_code", "WDJB-MJHT",
                              {{"KIMI_CODE_AUTH_HOST", server.origin()}, {"KIMI_CODE_CLIENT_ID", "kimi-e2e"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err << read_text(record.path() / "agent.stderr");

  const fs::path token = root.path() / "config/kimicode/token.json";
  EXPECT_EQ(mode_of(token), 0600u);
  auto stored = Json::parse(read_text(token), nullptr, false);
  EXPECT_EQ(stored.value("access_token", ""), "kimi-at");
  const std::string device_id = read_text(root.path() / "config/kimicode/device_id");
  EXPECT_EQ(device_id.size(), 32u) << device_id;
  EXPECT_TRUE(std::ranges::all_of(device_id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); }));
  ASSERT_FALSE(server.device_requests().empty());
  EXPECT_EQ(server.device_requests()[0].header("X-Msh-Device-Id"), device_id);
}

TEST(KimiCodeRelease, AHeadlessTurnPostsMessagesWithTheIdentityHeaders) {
  RecordingServer api([](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
    if (req.path == "/coding/v1/messages") return res.set_content(fakes::anthropic_text_reply("kimi says hi"), "text/event-stream");
    res.status = 404;
  });
  fakes::TempDir root;
  write_text(root.path() / "config/kimicode/token.json",
             R"({"access_token":"kimi-at","refresh_token":"kimi-rt","expires_at":")" + in_hours(2) + R"("})");
  auto run = headless_turn(root.path(), "kimi_code", "kimi-for-coding", {{"KIMI_CODE_API_BASE", api.origin() + "/coding"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("kimi says hi"), std::string::npos) << run.out;
  auto posts = seen_at(api, "/coding/v1/messages");
  ASSERT_FALSE(posts.empty());
  const std::string device_id = read_text(root.path() / "config/kimicode/device_id");
  for (const auto& post : posts) {
    EXPECT_EQ(post.header("Authorization"), "Bearer kimi-at");
    EXPECT_EQ(post.header("X-Msh-Platform"), "kimi_cli");
    EXPECT_EQ(post.header("X-Msh-Version"), "0.1.0");
    EXPECT_EQ(post.header("X-Msh-Device-Id"), device_id);
  }
}

// ---- Muse Code ----

struct MuseApi {
  std::mutex mu;
  int mint_status = 200;
  RecordingServer server{[this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
    std::lock_guard lk(mu);
    if (req.path == "/muse-code/key") {
      res.status = mint_status;
      return res.set_content(mint_status == 200 ? R"({"api_key":"minted-e2e"})" : "refused", "application/json");
    }
    if (req.path == "/v1/messages") return res.set_content(fakes::anthropic_text_reply("muse says hi"), "text/event-stream");
    res.status = 404;
  }};
  EnvList env(const fs::path& root) {
    return {{"MUSE_CODE_HOST", server.origin()}, {"MUSE_AUTH_PATH", (root / "no-muse-tool.json").string()}};
  }
};

std::string muse_file(const std::string& api_key, const std::string& expires_at) {
  return R"({"access_token":"meta-session","refresh_token":"","api_key":")" + api_key + R"(","expires_at":")" +
         expires_at + R"("})";
}

TEST(MuseCodeRelease, AKeyAboutToExpireIsMintedAgainBeforeTheMessages) {
  MuseApi api;
  fakes::TempDir root;
  const fs::path token = root.path() / "config/muse_code/token.json";
  write_text(token, muse_file("old-key", in_seconds(200)));
  auto run = headless_turn(root.path(), "muse_code", "muse-spark-1.3", api.env(root.path()));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("muse says hi"), std::string::npos) << run.out;
  auto seen = api.server.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/muse-code/key");
  EXPECT_EQ(seen[0].header("x-api-version"), "1.0.0");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer meta-session");
  auto posts = seen_at(api.server, "/v1/messages");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer minted-e2e");
  EXPECT_NE(read_text(token).find("minted-e2e"), std::string::npos);
  EXPECT_EQ(mode_of(token), 0600u);
}

TEST(MuseCodeRelease, ARefusedSessionDeletesTheFileAndAnUnavailableMintKeepsIt) {
  for (const int status : {401, 503}) {
    SCOPED_TRACE(status);
    MuseApi api;
    api.mint_status = status;
    fakes::TempDir root;
    const fs::path token = root.path() / "config/muse_code/token.json";
    write_text(token, muse_file("old-key", in_seconds(-5)));
    auto run = headless_turn(root.path(), "muse_code", "muse-spark-1.3", api.env(root.path()));
    EXPECT_NE(run.status, 0) << run.out << run.err;
    EXPECT_EQ(fs::exists(token), status != 401);
    EXPECT_TRUE(seen_at(api.server, "/v1/messages").empty());
  }
}

TEST(MuseCodeRelease, AKilledSignInLeavesTheOldFile) {
  MuseApi api;
  fakes::DeviceCodeScript script;
  script.device_path = "/oidc/device/authorization/";
  script.token_path = "/oidc/device/token/";
  script.polls = {fakes::PollAnswer::Pending};
  fakes::DeviceCodeServer auth(script);
  fakes::TempDir root, record;
  const fs::path token = root.path() / "config/muse_code/token.json";
  const std::string old = muse_file("old-key", in_seconds(-5));
  write_text(token, old);
  EnvList env = api.env(root.path());
  env.insert(env.end(), {{"MUSE_CODE_AUTH_HOST", auth.origin()}, {"MUSE_CODE_CLIENT_ID", "1234567890123456"}});
  auto run = sign_in_over_acp(root.path(), record.path(), "muse_code", std::nullopt, env, true);
  EXPECT_EQ(run.status, 0) << run.out << run.err << read_text(record.path() / "agent.stderr");
  EXPECT_FALSE(auth.device_requests().empty());
  EXPECT_EQ(read_text(token), old);
}

// ---- Gemini Code Assist ----

struct GoogleApi {
  std::mutex mu;
  int refresh_status = 200;
  RecordingServer server{[this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
    std::lock_guard lk(mu);
    auto json = [&](int status, const Json& body) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    };
    if (req.path == "/token") {
      const bool refresh = req.body.find("grant_type=refresh_token") != std::string::npos;
      if (refresh_status == 200 || !refresh) {
        if (refresh) return json(200, {{"access_token", "g-refreshed"}, {"expires_in", 3600}});
      } else {
        return json(refresh_status, {{"error", refresh_status == 400 ? "invalid_grant" : "backend_error"}});
      }
      return json(200, {{"access_token", "g-at"}, {"refresh_token", "g-rt"}, {"expires_in", 3600}});
    }
    if (req.path == "/v1internal:loadCodeAssist") return json(200, {{"allowedTiers", {{{"id", "free-tier"}, {"isDefault", true}}}}});
    if (req.path == "/v1internal:onboardUser")
      return json(200, {{"done", true}, {"response", {{"cloudaicompanionProject", {{"id", "proj-e2e"}}}}}});
    if (req.path == "/v1internal:streamGenerateContent") {
      res.set_content(fakes::code_assist_events(fakes::gemini_text_chunk("gemini says hi") + fakes::gemini_end()),
                      "text/event-stream");
      return;
    }
    json(404, {{"error", "no route"}});
  }};
  EnvList env(const fs::path& record) {
    return {{"GEMINI_OAUTH_AUTH_HOST", "https://accounts.example.com"},
            {"GEMINI_OAUTH_TOKEN_HOST", server.origin()},
            {"CODE_ASSIST_HOST", server.origin()},
            {"GEMINI_OAUTH_CLIENT_ID", "g-client"},
            {"GEMINI_OAUTH_CLIENT_SECRET", "g-secret"},
            {"BROWSER", "node " + kBrowser.string()},
            {"BROWSER_RECORD", record.string()}};
  }
};

std::string gemini_file(const std::string& expires_at) {
  return R"({"project_id":"proj-e2e","token":{"access_token":"g-at","refresh_token":"g-rt","expires_at":")" + expires_at +
         R"("}})";
}

TEST(GeminiRelease, ASignInOverAcpOnboardsAndATurnStreamsFromTheProject) {
  GoogleApi api;
  fakes::TempDir root, record;
  const fs::path opened = record.path() / "browser.txt";
  auto run = sign_in_over_acp(root.path(), record.path(), "gemini_oauth", std::nullopt, api.env(opened));
  ASSERT_EQ(run.status, 0) << run.out << run.err << read_text(record.path() / "agent.stderr");
  EXPECT_NE(read_text(opened).find("https://accounts.example.com/o/oauth2/v2/auth?"), std::string::npos);
  const fs::path token = root.path() / "config/gemini_oauth/tokens.json";
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(Json::parse(read_text(token), nullptr, false).value("project_id", ""), "proj-e2e");
  EXPECT_EQ(seen_at(api.server, "/v1internal:onboardUser").size(), 1u);
  EXPECT_EQ(read_text(record.path() / "agent.stderr").find("g-secret"), std::string::npos);

  auto turn = headless_turn(root.path(), "gemini_oauth", "gemini-2.5-flash", api.env(opened));
  ASSERT_EQ(turn.status, 0) << turn.out << turn.err;
  EXPECT_NE(turn.out.find("gemini says hi"), std::string::npos) << turn.out;
  auto posts = seen_at(api.server, "/v1internal:streamGenerateContent");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].target, "/v1internal:streamGenerateContent?alt=sse");
  std::vector<std::string> members;
  for (const auto& [k, v] : posts[0].json.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"model", "project", "request"}));
  EXPECT_EQ(posts[0].json["project"], "proj-e2e");
}

TEST(GeminiRelease, AHeadlessTurnWithoutALoginNeverOpensTheBrowser) {
  GoogleApi api;
  fakes::TempDir root, record;
  const fs::path opened = record.path() / "browser.txt";
  auto run = headless_turn(root.path(), "gemini_oauth", "gemini-2.5-flash", api.env(opened));
  EXPECT_NE(run.status, 0);
  EXPECT_NE((run.out + run.err).find("Gemini is not signed in. Run `nuvex configure` to sign in, then try again."),
            std::string::npos)
      << run.out << run.err;
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_TRUE(api.server.seen().empty());
}

TEST(GeminiRelease, InvalidGrantDeletesTheFileAndAnUnavailableRefreshKeepsIt) {
  for (const int status : {400, 503}) {
    SCOPED_TRACE(status);
    GoogleApi api;
    api.refresh_status = status;
    fakes::TempDir root, record;
    const fs::path token = root.path() / "config/gemini_oauth/tokens.json";
    write_text(token, gemini_file(in_seconds(-5)));
    auto run = headless_turn(root.path(), "gemini_oauth", "gemini-2.5-flash", api.env(record.path() / "browser.txt"));
    EXPECT_NE(run.status, 0) << run.out << run.err;
    EXPECT_EQ(fs::exists(token), status == 503);
    EXPECT_FALSE(fs::exists(record.path() / "browser.txt"));
  }
}

}  // namespace
}  // namespace nuvex::providers
