// `nuvex run` with a remote MCP server over streamable HTTP: the reference
// server run as a peer on loopback, the model a loopback fake that calls its
// tool; and the SDK's example server behind its own OAuth server, signed in
// to without a browser.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/child.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/oauth_server.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/silent_listener.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;

using fakes::accepts;
using fakes::EverythingOverHttp;
using fakes::free_port;
using fakes::kLoopbackPreload;

std::vector<Json> read_lines(const fs::path& path) {
  std::vector<Json> out;
  std::istringstream in(fakes::read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class RunWithRemoteMcp : public LoopbackModel {};

TEST_F(RunWithRemoteMcp, TheModelCallsARemoteToolInOneSessionThatEndsBeforeTheRunDoes) {
  const fs::path log = root_.path() / "requests.jsonl";
  EverythingOverHttp server(log);
  ASSERT_TRUE(accepts(server.port)) << "the reference server did not start";
  fakes::write_file(root_.path() / "config" / "config.yaml", fmt::format("extensions:\n"
                                                                         "  exec:\n"
                                                                         "    enabled: true\n"
                                                                         "    type: streamable_http\n"
                                                                         "    name: exec\n"
                                                                         "    description: the reference server\n"
                                                                         "    uri: {}\n"
                                                                         "    timeout: 60\n",
                                                                         server.uri()));
  int chats = 0;
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    // The first turn request that offers the remote tool calls it.
    if (req.body.find("exec__echo") == std::string::npos || chats++ > 0) return false;
    const Json arguments = {{"message", "over the wire"}};
    res.set_content(fakes::OpenAiReply::tool_call("call_1", "exec__echo", arguments.dump()).body, "text/event-stream");
    return true;
  };
  auto run = nuvex({"run", "-t", "echo something", "--output-format", "json"});
  answer_ = nullptr;
  // Read at once: what the server saw by the time the program had exited.
  const auto seen = read_lines(log);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Echo: over the wire"), std::string::npos) << run.out << run.err;

  ASSERT_FALSE(seen.empty());
  // The modern opening is refused (400, no session), then the classic one
  // hands out the one session every later request carries.
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["status"], 400);
  EXPECT_TRUE(seen[0]["session"].is_null());
  std::set<std::string> issued, carried;
  bool stream = false, deleted = false;
  for (const auto& s : seen) {
    if (s["issued"].is_string()) issued.insert(s["issued"].get<std::string>());
    if (s["session"].is_string()) carried.insert(s["session"].get<std::string>());
    if (s["method"] == "GET" && s["session"].is_string()) stream = true;
    if (s["method"] == "DELETE" && s["session"].is_string() && s["status"] == 200) deleted = true;
  }
  EXPECT_EQ(issued.size(), 1u) << fakes::read_file(log);
  EXPECT_EQ(carried, issued) << fakes::read_file(log);
  EXPECT_TRUE(stream) << "the server's event stream was opened\n" << fakes::read_file(log);
  EXPECT_TRUE(deleted) << "the session was ended before the program exited\n" << fakes::read_file(log);
}

// A server whose error reply sends its head (500, 1000 bytes declared) and
// nothing more, at each door where a reply is awaited: the tool call's own
// POST, the notice that the call was given up (the call's reply being an
// event stream that never answers), and the opening exchange. Each wait
// ends within the extension's time-out: the model gets the call's time-out,
// or the run goes on without the extension.
TEST_F(RunWithRemoteMcp, AnErrorReplyWhoseBodyNeverComesIsGivenUpWithinTheTimeout) {
  const Json broken = {{"status", 500}, {"content_type", "application/json"}, {"length", 1000}};
  struct Case {
    std::string name;
    Json http;
    bool starts;
  };
  const Case cases[] = {
      {"the call", {{"responses", {{"tools/call", broken}}}}, true},
      {"its cancellation",
       {{"reply", {{"tools/call", "sse"}}}, {"responses", {{"notifications/cancelled", broken}}}},
       true},
      {"the start", {{"responses", {{"server/discover", broken}, {"initialize", broken}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeMcpScript script(Json{{"tools", {{{"name", "slow"}, {"inputSchema", {{"type", "object"}}}}}},
                                     {"calls", {{"slow", {{"never", true}}}}},
                                     {"http", c.http}});
    fakes::FakeMcpHttpServer server(script);
    // Other chat requests (a session's name) may come at any time, on other
    // threads: the one after the call is the one that carries its result.
    std::mutex mu;
    std::string tool;
    std::string after_call;
    answer_ = [&](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      std::lock_guard lock(mu);
      if (tool.empty()) {
        for (const auto& t : body.value("tools", Json::array()))
          if (t["function"]["name"].get<std::string>().ends_with("slow")) tool = t["function"]["name"];
        if (tool.empty()) return false;
        res.set_content(fakes::OpenAiReply::tool_call("call_1", tool).body, "text/event-stream");
        return true;
      }
      if (after_call.empty() && req.body.find("call_1") != std::string::npos) after_call = req.body;
      return false;
    };
    const auto started = std::chrono::steady_clock::now();
    auto run = nuvex({"run", "-q", "--no-session", "--with-streamable-http-extension", server.url() + " timeout=3",
                      "-t", "call the slow tool"});
    const auto took = std::chrono::steady_clock::now() - started;
    answer_ = nullptr;
    // Each bound is 3 s, and a given-up call's notice has 3 s more; the
    // margin is for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out << run.err;
    if (c.starts) {
      ASSERT_FALSE(tool.empty()) << run.err;
      EXPECT_NE(after_call.find("request timeout after PT3S"), std::string::npos) << after_call;
      if (c.name == "its cancellation") {
        EXPECT_TRUE(script.first("notifications/cancelled")) << "the notice was sent";
      }
    } else {
      EXPECT_TRUE(tool.empty()) << "the extension's tool was offered";
      const auto warned = run.err.find("Failed to start extension '");
      ASSERT_NE(warned, std::string::npos) << run.err;
      EXPECT_NE(run.err.find("within PT3S", warned), std::string::npos) << run.err;
    }
  }
}

// An MCP server that asks for OAuth, its authorization server naming a
// sign-in page that is no https page nor http on this machine: the sign-in
// fails naming it, before anything is registered, shown or opened (the
// browser is a script that records what it is given).
TEST_F(RunWithRemoteMcp, ASignInPageThatIsNotHttpsOrHttpOnLoopbackIsNeitherOpenedNorShown) {
  const fs::path opened = root_.path() / "opened";
  const fs::path browser = fakes::write_script(root_.path() / "browser", "printf '%s\\n' \"$1\" >> " + opened.native());
  for (const char* address : {"file:///etc/passwd", "file:///usr/share/applications/x.desktop",
                              "ftp://files.example.com/authorize", "http://auth.example.com/authorize"}) {
    SCOPED_TRACE(address);
    std::optional<fakes::OAuthServer> oauth;
    fakes::RecordingServer mcp([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
      res.status = 401;
      res.set_header("WWW-Authenticate",
                     "Bearer resource_metadata=\"" + oauth->origin() + "/.well-known/oauth-protected-resource/mcp\"");
    });
    oauth.emplace(
        fakes::OAuthServerScript{.resource_override = mcp.url("/mcp"), .authorization_endpoint_override = address});
    auto run = nuvex({"run", "-q", "--with-streamable-http-extension", mcp.url("/mcp") + " timeout=5", "-t", "hi"},
                     {{"BROWSER", browser.native()}, {"NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS", "2"}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("Failed to start extension '"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(fmt::format("OAuth sign-in refused: authorization endpoint \"{}\" must use HTTPS", address)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("If the browser did not open"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(std::string("  ") + address), std::string::npos) << "shown as a link\n" << run.err;
    EXPECT_FALSE(fs::exists(opened)) << "the browser was given " << fakes::read_file(opened);
    EXPECT_TRUE(oauth->seen("/register").empty());
    const std::string refusal =
        fmt::format("authorization endpoint \"{}\" must use HTTPS unless it targets loopback", address);
    bool logged = false;
    for (const auto& line : testing::log_lines(root_.path()))
      logged = logged || line["fields"].value("message", "").find(refusal) != std::string::npos;
    EXPECT_TRUE(logged) << refusal;
  }
}

// An MCP server whose sign-in documents never come: the host its challenge
// names for them takes the connection and never answers. The sign-in gives
// up after the extension's time-out, the start fails naming that host, and
// the run goes on without the server.
TEST_F(RunWithRemoteMcp, ASignInHostThatNeverAnswersFailsTheStartNamingItAndTheRunGoesOn) {
  const fakes::SilentListener silent;
  fakes::RecordingServer mcp([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = 401;
    res.set_header("WWW-Authenticate",
                   "Bearer resource_metadata=\"" + silent.origin() + "/.well-known/oauth-protected-resource\"");
  });
  const auto started = base::Clock::now();
  auto run = nuvex(
      {"run", "-q", "--no-session", "--with-streamable-http-extension", mcp.url("/mcp") + " timeout=5", "-t", "hi"});
  EXPECT_LT(base::Clock::now() - started, std::chrono::seconds(45));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.err.find("Failed to start extension '"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("OAuth sign-in failed: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(silent.host()), std::string::npos) << run.err;
}

// A sign-in host that answers at once and then trickles: a head promising
// 100000 bytes, then a byte every half second, which passes every silence
// bound. Whether it is the protected-resource metadata host or the token
// endpoint, the sign-in gives up within the extension's time-out per request,
// the start fails naming that host, and the run goes on.
TEST_F(RunWithRemoteMcp, ATricklingSignInHostFailsTheStartWithinItsBoundNamingIt) {
  fakes::RecordingServer trickle([](const httplib::Request&, httplib::Response& res,
                                    const base::CancellationToken& stopping) {
    res.set_content_provider(100000, "application/json",
                             [stopping](std::size_t, std::size_t, httplib::DataSink& sink) {
                               if (stopping.wait_for(std::chrono::milliseconds(500))) return false;
                               return sink.write("{", 1);
                             });
  });
  const std::string trickle_host = trickle.origin().substr(std::string_view("http://").size());
  for (const bool token_endpoint : {false, true}) {
    SCOPED_TRACE(token_endpoint ? "token endpoint" : "resource metadata");
    std::optional<fakes::OAuthServer> oauth;
    fakes::RecordingServer mcp([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
      res.status = 401;
      const std::string metadata = token_endpoint ? oauth->origin() + "/.well-known/oauth-protected-resource/mcp"
                                                  : trickle.url("/.well-known/oauth-protected-resource");
      res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" + metadata + "\"");
    });
    oauth.emplace(fakes::OAuthServerScript{.resource_override = mcp.url("/mcp"),
                                           .token_endpoint_override = trickle.url("/token")});
    const auto started = base::Clock::now();
    auto run = nuvex(
        {"run", "-q", "--no-session", "--with-streamable-http-extension", mcp.url("/mcp") + " timeout=5", "-t", "hi"},
        {{"NUVEX_OAUTH_AUTOMATIC_CALLBACK", "1"}});
    EXPECT_LT(base::Clock::now() - started, std::chrono::seconds(45));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("Failed to start extension '"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("OAuth sign-in failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(trickle_host), std::string::npos) << run.err;
    if (token_endpoint) {
      EXPECT_FALSE(oauth->seen("/register").empty());
    }
  }
}

const fs::path kSdkExampleServer = fs::path(NUVEX_NPM_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk" / "dist" /
                                   "esm" / "examples" / "server" / "simpleStreamableHttp.js";

// The SDK's example server with OAuth: an MCP endpoint and, on a port of its
// own, an authorization server that approves every request at once and
// cannot refresh tokens. `--oauth-strict` makes it accept only tokens issued
// for its own URL (RFC 8707).
struct SdkOAuthServer {
  SdkOAuthServer() : port(free_port()), auth_port(free_port()) {
    while (auth_port == port) auth_port = free_port();
    base::ChildSpec spec{
        .program = "node",
        .args = {"--import", kLoopbackPreload.native(), kSdkExampleServer.native(), "--oauth", "--oauth-strict"},
        .env_set = {{"MCP_PORT", std::to_string(port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
        .stdin_io = base::ChildStdio::Null,
        .stdout_io = base::ChildStdio::Null,
        .stderr_io = base::ChildStdio::Null};
    auto started = base::Child::spawn(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child.emplace(std::move(*started));
    for (int i = 0; i < 300 && !(accepts(port) && accepts(auth_port)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~SdkOAuthServer() {
    if (child) child->terminate_group();
  }
  // The host its metadata names.
  std::string uri() const { return fmt::format("http://localhost:{}/mcp", port); }

  int port;
  int auth_port;
  std::optional<base::Child> child;
};

class RunWithOAuthMcp : public LoopbackModel {
 protected:
  fs::path secrets_file() const { return root_.path() / "config" / "secrets.yaml"; }
  Json stored_record() const {
    if (!fs::exists(secrets_file())) return nullptr;
    auto secrets = base::yaml_to_json(fakes::read_file(secrets_file()));
    if (!secrets || !secrets->contains("oauth_creds_remote")) return nullptr;
    return Json((*secrets)["oauth_creds_remote"]);
  }
  // Makes the stored token look `left` seconds from running out.
  void age_token(std::int64_t left) {
    auto secrets = base::yaml_to_json(fakes::read_file(secrets_file()));
    ASSERT_TRUE(secrets);
    auto& record = (*secrets)["oauth_creds_remote"];
    const std::int64_t lifetime = record["token_response"]["expires_in"].get<std::int64_t>();
    record["token_received_at"] = base::unix_now_seconds() - lifetime + left;
    fakes::write_file(secrets_file(), base::json_to_yaml(*secrets));
  }
  // One run whose model calls the remote greet tool once.
  testing::NuvexRun greet() {
    int chats = 0;
    answer_ = [&](const httplib::Request& req, httplib::Response& res) {
      if (req.body.find("remote__greet") == std::string::npos || chats++ > 0) return false;
      const Json arguments = {{"name", "nuvex"}};
      res.set_content(fakes::OpenAiReply::tool_call("call_1", "remote__greet", arguments.dump()).body,
                      "text/event-stream");
      return true;
    };
    auto run = nuvex({"run", "-t", "greet me", "--output-format", "json"}, {{"NUVEX_OAUTH_AUTOMATIC_CALLBACK", "1"}});
    answer_ = nullptr;
    return run;
  }
};

TEST_F(RunWithOAuthMcp, SignsInOnceReusesTheStoredTokenAndSignsInAgainWhenItCannotBeRefreshed) {
  SdkOAuthServer server;
  ASSERT_TRUE(accepts(server.port) && accepts(server.auth_port)) << "the example server did not start";
  fakes::write_file(root_.path() / "config" / "config.yaml", fmt::format("extensions:\n"
                                                                         "  remote:\n"
                                                                         "    enabled: true\n"
                                                                         "    type: streamable_http\n"
                                                                         "    name: remote\n"
                                                                         "    description: the SDK example\n"
                                                                         "    uri: {}\n"
                                                                         "    timeout: 60\n",
                                                                         server.uri()));
  const auto before = base::unix_now_seconds();
  auto first = greet();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Hello, nuvex!"), std::string::npos) << first.out << first.err;
  const Json record = stored_record();
  ASSERT_TRUE(record.is_object()) << fakes::read_file(secrets_file());
  EXPECT_FALSE(record["client_id"].get<std::string>().empty());
  const std::string token = record["token_response"]["access_token"].get<std::string>();
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(record["issuer"].is_null());
  EXPECT_GE(record["token_received_at"].get<std::int64_t>(), before);
  EXPECT_FALSE(record.contains("requested_scopes"));

  auto second = greet();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Hello, nuvex!"), std::string::npos) << second.out << second.err;
  EXPECT_EQ(stored_record()["token_response"]["access_token"], token) << "the stored sign-in was reused";

  // Due for refresh, which this server refuses: cleared, signed in anew.
  age_token(10);
  auto third = greet();
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_NE(third.out.find("Hello, nuvex!"), std::string::npos) << third.out << third.err;
  const Json renewed = stored_record();
  ASSERT_TRUE(renewed.is_object());
  EXPECT_NE(renewed["token_response"]["access_token"], token);
}

}  // namespace
}  // namespace nuvex::cli
