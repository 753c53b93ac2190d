// `nuvex run` as a whole process through the Databricks providers: the
// built binary against a loopback workspace, in a settings root of its own.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "fakes/anthropic_sse.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/free_port.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/tmux_screen.hpp"
#include "cli/session/e2e/session_pty.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using testing::EnvList;

FakeReply chat_hello() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }
FakeReply responses_hello() {
  return FakeReply::sse(fakes::kResponsesStart + fakes::responses_delta("Hello") + fakes::kResponsesEnd);
}

std::string answer_text(const Json& doc) {
  std::string text;
  if (!doc.contains("messages") || doc["messages"].empty()) return text;
  for (const auto& block : doc["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

Json endpoint(const std::string& name, Json entity) {
  return {{"name", name}, {"config", {{"served_entities", Json::array({std::move(entity)})}}}};
}

class DatabricksRun : public ::testing::Test {
 protected:
  testing::NuvexRun run(const std::string& provider, const std::string& model, EnvList extra = {}) {
    EnvList env = {{"NUVEX_PROVIDER", provider},
                   {"NUVEX_MODEL", model},
                   {"DATABRICKS_HOST", server.origin()},
                   {"NUVEX_TELEMETRY_ENABLED", "false"}};
    for (auto& e : extra) env.push_back(std::move(e));
    return testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, env);
  }
  static void answered(const testing::NuvexRun& r) {
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(answer_text(doc), "Hello") << r.out;
  }
  // A terminal chat with the Databricks model "llama" of the workspace at
  // `host`, the browser played by the script `browser`.
  fakes::TmuxScreen chat(const std::vector<std::string>& args, const std::string& host, const fs::path& browser) {
    auto options = testing::nuvex_pty_options(root.path(), args,
                                              {{"NUVEX_PROVIDER", "databricks"},
                                               {"NUVEX_MODEL", "llama"},
                                               {"DATABRICKS_HOST", host},
                                               {"BROWSER", browser.native()},
                                               {"NUVEX_TELEMETRY_ENABLED", "false"},
                                               {"NUVEX_DISABLE_SESSION_NAMING", "true"}});
    return fakes::TmuxScreen(120, 40, fakes::TmuxScreen::command_line(options.argv, options.env, options.env_remove));
  }
  fs::path token_file() const { return token_file_for(server.origin()); }
  fs::path token_file_for(const std::string& host) const {
    const std::string key = base::sha256_hex(host + "\ndatabricks-cli\nall-apis,offline_access");
    return root.path() / "config" / "databricks" / "oauth" / (key + ".json");
  }

  fakes::TempDir root{"nuvex-databricks"};
  FakeProviderServer server;
};

TEST_F(DatabricksRun, ServingEndpointsTakeTheRouteTheirMetadataNames) {
  Json responses_ep = endpoint("resp", {{"entity_name", "resp"}});
  responses_ep["config"]["served_entities"][0]["api_types"] = Json::array({"openai/v1/responses"});
  server.route("GET", "/api/2.0/serving-endpoints/resp", {FakeReply::json(200, responses_ep)});
  server.route("GET", "/api/2.0/serving-endpoints/A",
               {FakeReply::json(200, endpoint("A", {{"external_model",
                                                     {{"name", "B"}, {"provider", "databricks-model-serving"}}}}))});
  server.route("GET", "/api/2.0/serving-endpoints/B",
               {FakeReply::json(200, endpoint("B", {{"external_model",
                                                     {{"name", "claude-sonnet-4-5"}, {"provider", "anthropic"}}}}))});
  server.route("POST", "/serving-endpoints/responses", {responses_hello()});
  server.route("POST", "/serving-endpoints/A/invocations", {chat_hello()});

  answered(run("databricks", "resp", {{"DATABRICKS_TOKEN", "dapi-e2e"}}));
  auto responses = server.seen("POST", "/serving-endpoints/responses");
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses[0].json["model"], "resp");
  EXPECT_EQ(responses[0].json["stream"], true);
  EXPECT_EQ(responses[0].header("Authorization"), "Bearer dapi-e2e");

  answered(run("databricks", "A",
               {{"DATABRICKS_TOKEN", "dapi-e2e"}, {"NUVEX_DATABRICKS_CLIENT_REQUEST_ID", "true"}}));
  auto chat = server.seen("POST", "/serving-endpoints/A/invocations");
  ASSERT_FALSE(chat.empty());
  EXPECT_FALSE(chat[0].json.contains("model"));
  EXPECT_EQ(chat[0].json["stream_options"]["include_usage"], true);
  // Routed by B's model: the Claude form of the body.
  const auto& id = chat[0].json["client_request_id"];
  ASSERT_TRUE(id.is_string()) << chat[0].body;
  const auto session = Json::parse(id.get<std::string>())["sessionId"].get<std::string>();
  std::string instance;
  for (const auto& entry : fs::recursive_directory_iterator(root.path()))
    if (entry.path().filename() == "instance_id") instance = fakes::read_file(entry.path());
  while (!instance.empty() && std::isspace(static_cast<unsigned char>(instance.back()))) instance.pop_back();
  ASSERT_FALSE(instance.empty());
  EXPECT_TRUE(session.starts_with(instance + "_")) << session;
  EXPECT_GT(session.size(), instance.size() + 1);
}

TEST_F(DatabricksRun, HeadlessRunsUseAStoredSignInAndNeverOpenABrowser) {
  server.route("GET", "/api/2.0/serving-endpoints/", {FakeReply::json(404, {{"error", "none"}})});
  server.route("POST", "/serving-endpoints/llama/invocations", {chat_hello()});

  auto refused = run("databricks", "llama");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.out + refused.err).find("Databricks is not signed in. Run `nuvex configure` to sign in"),
            std::string::npos)
      << refused.out << refused.err;

  // An expired stored token is refreshed through the workspace's metadata.
  server.route("GET", "/oidc/.well-known/oauth-authorization-server",
               {FakeReply::json(200, {{"authorization_endpoint", server.url("/oidc/authorize")},
                                      {"token_endpoint", server.url("/oidc/token")}})});
  server.route("POST", "/oidc/token", {FakeReply::json(200, {{"access_token", "fresh"}, {"expires_in", 3600}})});
  fs::create_directories(token_file().parent_path());
  fakes::write_file(token_file(), R"({"access_token":"stale","refresh_token":"r1","expires_at":"2000-01-01T00:00:00Z"})");
  answered(run("databricks", "llama"));
  auto sent = server.seen("POST", "/serving-endpoints/llama/invocations");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer fresh");
  EXPECT_EQ(server.seen("POST", "/oidc/token")[0].body, "grant_type=refresh_token&refresh_token=r1&client_id=databricks-cli");
  EXPECT_EQ(fs::status(token_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DatabricksRun, TheGatewayRoutesByModelName) {
  server.route("POST", "/ai-gateway/openai/v1/responses", {responses_hello()});
  server.route("POST", "/ai-gateway/anthropic/v1/messages", {FakeReply::sse(fakes::anthropic_text_reply("Hello"))});
  server.route("POST", "/ai-gateway/mlflow/v1/chat/completions", {chat_hello()});
  const EnvList token = {{"DATABRICKS_TOKEN", "dapi-e2e"}};
  answered(run("databricks_v2", "databricks-gpt-5-5", token));
  answered(run("databricks_v2", "databricks-claude-opus-4-7", token));
  // A name the catalog does not know gets the default output limit.
  answered(run("databricks_v2", "team-llama-chat", token));
  EXPECT_FALSE(server.seen("POST", "/ai-gateway/openai/v1/responses").empty());
  EXPECT_FALSE(server.seen("POST", "/ai-gateway/anthropic/v1/messages").empty());
  auto mlflow = server.seen("POST", "/ai-gateway/mlflow/v1/chat/completions");
  ASSERT_FALSE(mlflow.empty());
  EXPECT_EQ(mlflow[0].json["max_tokens"], 4096);
}

// Whichever command starts the chat, the person at the terminal may sign in.
TEST_F(DatabricksRun, EveryTerminalChatSignsInThroughTheBrowser) {
  if (!fakes::TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  server.route("GET", "/api/2.0/serving-endpoints/", {FakeReply::json(404, {{"error", "none"}})});
  server.route("POST", "/serving-endpoints/llama/invocations", {chat_hello()});
  server.route("GET", "/oidc/.well-known/oauth-authorization-server",
               {FakeReply::json(200, {{"authorization_endpoint", server.url("/oidc/authorize")},
                                      {"token_endpoint", server.url("/oidc/token")}})});
  server.route("POST", "/oidc/token",
               {FakeReply::json(200, {{"access_token", "browser-token"}, {"refresh_token", "r"}, {"expires_in", 3600}})});
  // The "browser" comes straight back to the callback with the state of
  // the address it was given, as the authorization server would send it.
  const auto browser = fakes::write_script(root.path() / "browser.sh", R"sh(q="${1#*\?}"
field() { printf '%s' "$q" | tr '&' '\n' | sed -n "s/^$1=//p"; }
redirect=$(field redirect_uri | sed 's/%3A/:/g; s/%2F/\//g')
curl -s --noproxy '*' -o /dev/null "$redirect/?code=the-code&state=$(field state)")sh");
  // A bare `nuvex` chats only once a configuration exists.
  fs::create_directories(root.path() / "config");
  fakes::write_file(root.path() / "config" / "config.yaml", "NUVEX_PROVIDER: databricks\nNUVEX_MODEL: llama\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool asks_first;  // the chat waits for the first message
  };
  const Case cases[] = {
      {"nuvex session", {"session", "--no-profile"}, true},
      {"nuvex", {}, true},
      {"nuvex run -s", {"run", "-s", "--no-profile", "-t", "hi"}, false},
  };
  std::size_t exchanges = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(token_file());
    fakes::TmuxScreen screen = chat(c.args, server.origin(), browser);
    if (c.asks_first) {
      ASSERT_TRUE(screen.wait_for("Enter to send")) << screen.screen();
      screen.text("hi");
      screen.keys("Enter");
    }
    ASSERT_TRUE(screen.wait_for("Hello")) << screen.screen();

    auto sent = server.seen("POST", "/serving-endpoints/llama/invocations");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer browser-token");
    auto exchange = server.seen("POST", "/oidc/token");
    ASSERT_EQ(exchange.size(), ++exchanges);
    EXPECT_TRUE(exchange.back().body.starts_with(
        "grant_type=authorization_code&code=the-code&redirect_uri=http%3A%2F%2Flocalhost%3A"))
        << exchange.back().body;
    ASSERT_TRUE(fs::exists(token_file()));
    EXPECT_EQ(fs::status(token_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The workspace with the reference authorization server (oidc-provider)
// mounted under "/oidc" in front of `upstream`, which answers the rest.
struct ReferenceWorkspace {
  explicit ReferenceWorkspace(const std::string& upstream) : port(fakes::free_port()) {
    const auto script = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "workspace_oidc_server.mjs";
    base::ChildSpec spec{.program = "node",
                         .args = {script.native()},
                         .env_set = {{"PORT", std::to_string(port)},
                                     {"UPSTREAM", upstream},
                                     {"NUVEX_NPM_DIR", NUVEX_NPM_DIR}},
                         .stdin_io = base::ChildStdio::Null,
                         .stdout_io = base::ChildStdio::Null,
                         .stderr_io = base::ChildStdio::Null};
    auto started = base::Child::spawn(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child.emplace(std::move(*started));
    for (int i = 0; i < 300 && !fakes::accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~ReferenceWorkspace() {
    if (child) child->terminate_group();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port;
  std::optional<base::Child> child;
};

TEST_F(DatabricksRun, TheReferenceAuthorizationServerSignsInRefreshesAndDeleteForgetsIt) {
  if (!fakes::TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  server.route("GET", "/api/2.0/serving-endpoints/", {FakeReply::json(404, {{"error", "none"}})});
  server.route("POST", "/serving-endpoints/llama/invocations", {chat_hello()});
  ReferenceWorkspace workspace(server.origin());
  ASSERT_TRUE(fakes::accepts(workspace.port)) << "the reference server did not start";
  // The browser signs in and consents (the server finishes that at once) and
  // follows the redirects, cookies kept, back to the callback.
  const auto browser = fakes::write_script(
      root.path() / "browser.sh",
      "curl -s -L --noproxy '*' -c \"$0.jar\" -b \"$0.jar\" -o /dev/null \"$1\"");
  {
    fakes::TmuxScreen screen = chat({"session", "--no-profile"}, workspace.origin(), browser);
    ASSERT_TRUE(screen.wait_for("Enter to send")) << screen.screen();
    screen.text("hi");
    screen.keys("Enter");
    ASSERT_TRUE(screen.wait_for("Hello")) << screen.screen();
  }
  const fs::path file = token_file_for(workspace.origin());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto stored = Json::parse(fakes::read_file(file));
  ASSERT_TRUE(stored["refresh_token"].is_string()) << stored.dump();
  const std::string signed_in = stored["access_token"].get<std::string>();
  auto sent = server.seen("POST", "/serving-endpoints/llama/invocations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + signed_in);

  // Headless runs take the stored token, and renew it once it has expired.
  const EnvList host = {{"DATABRICKS_HOST", workspace.origin()}};
  answered(run("databricks", "llama", host));
  EXPECT_EQ(server.seen("POST", "/serving-endpoints/llama/invocations").back().header("Authorization"),
            "Bearer " + signed_in);
  stored["expires_at"] = "2000-01-01T00:00:00Z";
  fakes::write_file(file, stored.dump());
  answered(run("databricks", "llama", host));
  const std::string renewed = Json::parse(fakes::read_file(file))["access_token"].get<std::string>();
  EXPECT_NE(renewed, signed_in);
  EXPECT_EQ(server.seen("POST", "/serving-endpoints/llama/invocations").back().header("Authorization"),
            "Bearer " + renewed);

  // Deleting the provider's configuration forgets every stored sign-in.
  const fs::path result = root.path() / "delete.json";
  const fs::path script = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "cli" / "databricks_config_delete.mjs";
  auto deleted = testing::run_nuvex(
      root.path(), {script.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"},
      {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"RESULT_FILE", result.string()}}, "node");
  ASSERT_EQ(deleted.status, 0) << deleted.err << fakes::read_file(root.path() / "record" / "agent.stderr");
  EXPECT_EQ(Json::parse(fakes::read_file(result))["status"]["isConfigured"], false) << fakes::read_file(result);
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

}  // namespace
}  // namespace nuvex::cli
