// `nuvex run` as a whole process through the subscription providers: the
// built binary against loopback stand-ins for the vendor's backend and
// authorization server, in a settings root of its own, the keyring off.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/subscription_auth_server.hpp"
#include "fakes/temp_dir.hpp"
#include "net/form_query.hpp"
#include "net/loopback_server.hpp"
#include "net/pkce.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using testing::EnvList;
using namespace std::chrono_literals;

FakeReply responses_hello() {
  return FakeReply::sse(fakes::kResponsesStart + fakes::responses_delta("Hel") + fakes::responses_delta("lo") +
                        fakes::kResponsesEnd);
}

fs::path token_file(const fs::path& root) { return root / "config" / "chatgpt_codex" / "tokens.json"; }

void write_tokens(const fs::path& root, std::chrono::seconds left) {
  fs::create_directories(token_file(root).parent_path());
  const Json record = {{"access_token", "file-access"},
                       {"refresh_token", "file-refresh"},
                       {"id_token", nullptr},
                       {"expires_at", base::format_rfc3339(std::chrono::system_clock::now() + left)},
                       {"account_id", "acct-e2e"}};
  fakes::write_file(token_file(root), record.dump());
}

struct CodexRun {
  fakes::TempDir root{"nuvex-subscription-kinds"};
  FakeProviderServer backend;
  fakes::SubscriptionAuthServer auth;
  fs::path browser_marker = root.path() / "browser-ran";

  testing::NuvexRun turn() {
    const fs::path browser = root.path() / "browser.sh";
    fakes::write_file(browser, "#!/bin/sh\ntouch '" + browser_marker.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_all);
    const EnvList env = {{"NUVEX_PROVIDER", "chatgpt_codex"},
                         {"NUVEX_MODEL", "gpt-5.5"},
                         {"CHATGPT_CODEX_HOST", backend.origin()},
                         {"CHATGPT_CODEX_AUTH_HOST", auth.origin()},
                         {"BROWSER", browser.string()},
                         {"NUVEX_TELEMETRY_ENABLED", "false"}};
    return testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, env);
  }
};

TEST(ChatGptCodexKind, AHeadlessTurnUsesTheTokenFileAndRenewsItFirstWhenItExpires) {
  CodexRun run;
  write_tokens(run.root.path(), 30s);
  // The session's naming call may renew beside the turn: one answer each.
  for (int i = 0; i < 2; ++i)
    run.auth.tokens({{"access_token", "renewed-access"}, {"refresh_token", "renewed-refresh"}, {"expires_in", 3600}});
  run.backend.route("POST", "/backend-api/codex/responses", {responses_hello(), responses_hello()});
  const auto result = run.turn();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Hello"), std::string::npos) << result.out;

  const auto sent = run.backend.seen("POST", "/backend-api/codex/responses");
  ASSERT_FALSE(sent.empty());
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("Authorization"), "Bearer renewed-access");
    EXPECT_EQ(request.header("chatgpt-account-id"), "acct-e2e");
    EXPECT_NE(request.header("agent-session-id"), "<absent>");
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent[0].json.items()) keys.push_back(k);
  // A run without extensions offers no tools.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "input", "store", "instructions", "reasoning", "stream"}));

  const auto stored = Json::parse(base::read_file(token_file(run.root.path())).value_or("{}"));
  EXPECT_EQ(stored.value("access_token", ""), "renewed-access");
  EXPECT_EQ(stored.value("account_id", ""), "acct-e2e");
  struct stat st {};
  ASSERT_EQ(::stat(token_file(run.root.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ChatGptCodexKind, WithoutALoginAHeadlessTurnFailsAndNoBrowserOpens) {
  CodexRun run;
  const auto result = run.turn();
  EXPECT_NE(result.status, 0);
  EXPECT_NE((result.out + result.err).find("ChatGPT Codex is not signed in. Run `nuvex configure` to sign in, then try again."),
            std::string::npos)
      << result.out << result.err;
  EXPECT_FALSE(fs::exists(run.browser_marker));
  EXPECT_TRUE(run.backend.seen().empty());
}

TEST(ChatGptCodexKind, ARefusedRenewalDeletesTheFileAndAnUnavailableOneKeepsIt) {
  for (const auto& [status, kept] : std::vector<std::pair<int, bool>>{{400, false}, {503, true}}) {
    SCOPED_TRACE(status);
    CodexRun run;
    write_tokens(run.root.path(), -30s);
    run.auth.answer(status, status == 400 ? R"({"error":"invalid_grant"})" : "busy");
    (void)run.turn();
    EXPECT_EQ(fs::exists(token_file(run.root.path())), kept);
    EXPECT_FALSE(fs::exists(run.browser_marker));
  }
}


// A browser that reads the state out of the authorize URL (or forges one)
// and calls the loopback callback back, saving the URL it was given.
void write_browser(const fs::path& script, const fs::path& url_file, bool forge) {
  fakes::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + url_file.string() +
                                "'\nstate=$(printf '%s' \"$1\" | sed 's/.*[?&]state=\\([^&]*\\).*/\\1/')\n" +
                                (forge ? std::string("state=forged\n") : std::string()) +
                                "curl -s -o /dev/null \"http://127.0.0.1:1455/auth/callback?code=the-code&state=$state\"\n");
  fs::permissions(script, fs::perms::owner_all);
}

TEST(ChatGptCodexKind, SignsInOverAcpThroughTheBrowserAndRefusesAForgedState) {
  const fs::path scenario = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "chatgpt_signin_e2e.mjs";
  for (const bool forge : {false, true}) {
    SCOPED_TRACE(forge ? "forged state" : "browser");
    fakes::TempDir root, record;
    fakes::SubscriptionAuthServer auth;
    auth.tokens({{"access_token", "acp-access"}, {"refresh_token", "acp-refresh"}, {"expires_in", 3600}});
    const fs::path browser = root.path() / "browser.sh", url_file = root.path() / "authorize-url";
    write_browser(browser, url_file, forge);
    std::vector<std::string> args = {scenario.string(), "--record", record.path().string()};
    if (forge) args.insert(args.end(), {"--expect-failure", "OAuth callback error: Invalid state - potential CSRF attack"});
    args.insert(args.end(), {"--", NUVEX_BINARY, "acp"});
    const auto run = testing::run_nuvex(root.path(), args,
                                        {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                         {"CHATGPT_CODEX_AUTH_HOST", auth.origin()},
                                         {"CHATGPT_CODEX_CLIENT_ID", "acp-client"},
                                         {"BROWSER", browser.string()}},
                                        "node");
    EXPECT_EQ(run.status, 0) << run.out << run.err << fakes::read_file(record.path() / "agent.stderr");
    if (forge) {
      EXPECT_FALSE(fs::exists(token_file(root.path())));
      continue;
    }
    const std::string url = fakes::read_file(url_file);
    EXPECT_TRUE(url.ends_with("&originator=nuvex")) << url;
    const auto pairs = net::parse_form_query(url.substr(url.find('?') + 1));
    ASSERT_EQ(pairs.size(), 10u);
    const auto form = net::parse_form_query(auth.last("/oauth/token").body);
    ASSERT_EQ(form.size(), 5u);
    EXPECT_EQ(net::pkce_code_challenge(form[4].second), pairs[4].second);
    const auto stored = Json::parse(fakes::read_file(token_file(root.path())));
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "id_token", "expires_at", "account_id"}));
    EXPECT_EQ(stored["access_token"], "acp-access");
  }
}

TEST(ChatGptCodexKind, ASignInKilledWhileItWaitsForTheBrowserKeepsTheOldFile) {
  const fs::path scenario = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "chatgpt_signin_e2e.mjs";
  fakes::TempDir root, record;
  write_tokens(root.path(), 3600s);
  const auto before = fakes::read_file(token_file(root.path()));
  // The browser only says it was opened; nobody calls back.
  const fs::path browser = root.path() / "browser.sh", opened = root.path() / "browser-opened";
  fakes::write_file(browser, "#!/bin/sh\ntouch '" + opened.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  const auto run = testing::run_nuvex(
      root.path(), {scenario.string(), "--record", record.path().string(), "--kill-when", opened.string(), "--", NUVEX_BINARY, "acp"},
      {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"CHATGPT_CODEX_CLIENT_ID", "acp-client"}, {"BROWSER", browser.string()}}, "node");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(opened));
  EXPECT_EQ(fakes::read_file(token_file(root.path())), before);
}

// ---- xAI (SuperGrok Subscription) ----

fs::path xai_token_file(const fs::path& root) { return root / "config" / "xai_oauth" / "tokens.json"; }

void write_xai_tokens(const fs::path& root, std::chrono::seconds left) {
  fs::create_directories(xai_token_file(root).parent_path());
  const Json record = {{"access_token", "file-access"},
                       {"refresh_token", "file-refresh"},
                       {"id_token", nullptr},
                       {"expires_at", base::format_rfc3339(std::chrono::system_clock::now() + left)}};
  fakes::write_file(xai_token_file(root), record.dump());
}

FakeReply chat_hello() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }

struct XaiRun {
  fakes::TempDir root{"nuvex-subscription-kinds"};
  FakeProviderServer api;
  fakes::SubscriptionAuthServer auth;
  XaiRun() { auth.set_token_path("/oauth2/token"); }

  EnvList env() const {
    return {{"XAI_HOST", api.origin() + "/v1"},
            {"XAI_AUTH_HOST", auth.origin()},
            {"XAI_CLIENT_ID", "e2e-client"},
            {"BROWSER", "/bin/true"},
            {"NUVEX_TELEMETRY_ENABLED", "false"}};
  }
  testing::NuvexRun turn() {
    auto with = env();
    with.push_back({"NUVEX_PROVIDER", "xai_oauth"});
    with.push_back({"NUVEX_MODEL", "grok-4.5"});
    return testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, with);
  }
  // `nuvex acp` signing in to xAI through tests/acp/xai_signin_e2e.mjs.
  testing::NuvexRun sign_in_over_acp(const fs::path& record, bool kill) {
    const fs::path scenario = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "xai_signin_e2e.mjs";
    std::vector<std::string> args = {scenario.string(), "--record", record.string()};
    if (kill) args.push_back("--kill");
    args.insert(args.end(), {"--", NUVEX_BINARY, "acp"});
    auto with = env();
    with.push_back({"NUVEX_NPM_DIR", NUVEX_NPM_DIR});
    return testing::run_nuvex(root.path(), args, with, "node");
  }
};

TEST(XaiOAuthKind, AHeadlessTurnSendsTheFilesBearerRenewedFirstWhenItExpires) {
  XaiRun run;
  write_xai_tokens(run.root.path(), 30s);
  run.auth.tokens({{"access_token", "renewed-access"}, {"refresh_token", "renewed-refresh"}, {"expires_in", 3600}});
  run.api.route("POST", "/v1/chat/completions", {chat_hello(), chat_hello()});
  const auto result = run.turn();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Hello"), std::string::npos) << result.out;
  const auto sent = run.api.seen("POST", "/v1/chat/completions");
  ASSERT_FALSE(sent.empty());
  for (const auto& request : sent) EXPECT_EQ(request.header("Authorization"), "Bearer renewed-access");
  // Calls that found the token expiring at once renewed it once.
  EXPECT_EQ(run.auth.count("/oauth2/token"), 1u);
  const auto stored = Json::parse(base::read_file(xai_token_file(run.root.path())).value_or("{}"));
  EXPECT_EQ(stored.value("access_token", ""), "renewed-access");
  struct stat st {};
  ASSERT_EQ(::stat(xai_token_file(run.root.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(XaiOAuthKind, WithoutALoginATurnFailsBeforeAnyRequestAndARefusedRenewalDeletesTheFile) {
  {
    XaiRun run;
    const auto result = run.turn();
    EXPECT_NE(result.status, 0);
    EXPECT_NE((result.out + result.err).find("Provider is not configured"), std::string::npos)
        << result.out << result.err;
    EXPECT_TRUE(run.api.seen().empty());
  }
  for (const auto& [status, kept] : std::vector<std::pair<int, bool>>{{400, false}, {503, true}}) {
    SCOPED_TRACE(status);
    XaiRun run;
    write_xai_tokens(run.root.path(), -30s);
    run.auth.answer(status, status == 400 ? R"({"error":"invalid_grant"})" : "busy");
    (void)run.turn();
    EXPECT_EQ(fs::exists(xai_token_file(run.root.path())), kept);
    EXPECT_TRUE(run.api.seen().empty());
  }
}

TEST(XaiOAuthKind, ARefusedLoopbackFallsBackToTheDeviceCodeOverAcpAndAKilledSignInKeepsTheOldFile) {
  // Another program holds the callback port.
  auto taken = net::LoopbackListener::bind(56121);
  ASSERT_TRUE(taken) << taken.error().message();
  {
    XaiRun run;
    fakes::TempDir record;
    run.auth.answer_at("/oauth2/device/code", 200,
                       Json{{"device_code", "dev-e2e"}, {"user_code", "XAI-CODE"},
                            {"verification_uri", "https://x.test/device"}, {"interval", 1}}
                           .dump());
    run.auth.answer(400, R"({"error":"authorization_pending"})");
    run.auth.tokens({{"access_token", "acp-access"}, {"refresh_token", "acp-refresh"}, {"expires_in", 3600}});
    const auto result = run.sign_in_over_acp(record.path(), false);
    EXPECT_EQ(result.status, 0) << result.out << result.err << fakes::read_file(record.path() / "agent.stderr");
    const auto stored = Json::parse(fakes::read_file(xai_token_file(run.root.path())));
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "id_token", "expires_at"}));
    EXPECT_EQ(stored["access_token"], "acp-access");
    struct stat st {};
    ASSERT_EQ(::stat(xai_token_file(run.root.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(net::parse_form_query(run.auth.last("/oauth2/token").body)[2],
              (std::pair<std::string, std::string>{"device_code", "dev-e2e"}));
  }
  {
    XaiRun run;
    fakes::TempDir record;
    write_xai_tokens(run.root.path(), 3600s);
    const auto before = fakes::read_file(xai_token_file(run.root.path()));
    run.auth.answer_at("/oauth2/device/code", 200,
                       Json{{"device_code", "dev-e2e"}, {"user_code", "XAI-CODE"},
                            {"verification_uri", "https://x.test/device"}, {"interval", 1}}
                           .dump());
    for (int i = 0; i < 60; ++i) run.auth.answer(400, R"({"error":"authorization_pending"})");
    const auto result = run.sign_in_over_acp(record.path(), true);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(fakes::read_file(xai_token_file(run.root.path())), before);
  }
}

}  // namespace
}  // namespace nuvex::cli
