#include "core/agents/extension_manager/streamable_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/child.hpp"
#include "base/log.hpp"
#include "fakes/mcp_http_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp_sdk/streamable_http/error.hpp"

namespace nuvex::agents::extension_manager::streamable_http {
namespace {

using base::Json;
using fakes::RecordingServer;
namespace fake = fakes::mcp_http;

mcp_client::ConnectContext context() {
  mcp_client::ConnectContext c;
  c.client_name = "nuvex";
  c.working_dir = "/";
  c.action_required_manager = std::make_shared<action_required::ActionRequiredManager>();
  return c;
}

ConnectParams params(const RecordingServer& server, std::map<std::string, std::string> headers = {}) {
  return {server.url("/mcp"), "remote", context(), std::nullopt, std::move(headers)};
}

config::ExtensionConfig::StreamableHttp resolved(const RecordingServer& server) {
  return {.name = "remote", .uri = server.url("/mcp")};
}

std::vector<std::string> methods_posted(RecordingServer& server) {
  std::vector<std::string> out;
  for (const auto& s : server.seen())
    if (s.method == "POST") out.push_back(s.json.value("method", "<response>"));
  return out;
}

std::string display(const extension::ExtensionResult<net::Headers>& r) { return r ? "ok" : r.error().display(); }

TEST(StreamableHttpHeaders, ConfiguredHeadersJoinTheDefaultOrFailNamingTheHeaderOnly) {
  const std::string agent = default_user_agent();
  EXPECT_TRUE(agent.starts_with("nuvex/")) << agent;
  auto map = header_map({{"AGENT-Session-Id", "x"}, {"Acp-Session-Id", "y"}, {"X-Api", "v\x80\t1"}});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (net::Headers{{"user-agent", agent}, {"X-Api", "v\x80\t1"}}));
  map = header_map({{"User-Agent", "mine/2"}});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (net::Headers{{"User-Agent", "mine/2"}}));

  EXPECT_EQ(display(header_map({{"Bad Name", "v"}})), "invalid config: invalid header: Bad Name");
  EXPECT_EQ(display(header_map({{"X-Secret", "top\nsecret"}})), "invalid config: invalid header value: X-Secret");
  EXPECT_EQ(display(header_map({{"X-Del", "a\x7f"}})), "invalid config: invalid header value: X-Del");
}

TEST(StreamableHttpStaticClient, NeedsAClientIdForItsOtherSettings) {
  struct Case {
    std::optional<std::string> id, key;
    std::vector<std::string> scopes;
    std::string expected;
  };
  const std::map<std::string, std::string> env = {{"MY_SECRET", "s3"}};
  const std::vector<Case> cases = {
      {std::nullopt, "MY_SECRET", {"a"}, "invalid config: client_secret_key requires client_id"},
      {std::nullopt, std::nullopt, {"a"}, "invalid config: scopes requires client_id"},
      {std::nullopt, std::nullopt, {}, "none"},
      {"cid", "MISSING", {}, "invalid config: Secret 'MISSING' not found"},
      {"cid", "MY_SECRET", {"a", "b"}, "cid/s3/2"},
      {"cid", std::nullopt, {}, "cid/-/0"},
  };
  for (const auto& c : cases) {
    auto r = resolve_static_oauth_client(c.id, c.key, c.scopes, env);
    std::string got =
        !r    ? r.error().display()
        : !*r ? "none"
              : (*r)->client_id + "/" + (*r)->client_secret.value_or("-") + "/" + std::to_string((*r)->scopes.size());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(StreamableHttpFailures, AuthorizationFailuresAreToldApartWithTheirChallenges) {
  auto transport_error = [](base::Error cause) {
    std::string text = cause.full_message();
    return mcp::InitError{mcp::InitError::Kind::Transport, std::move(text), {}, std::move(cause)};
  };
  using K = mcp::StreamableHttpError::Kind;
  struct Case {
    const char* name;
    mcp::InitError error;
    bool auth;
    std::optional<std::string> challenge;
  };
  const std::vector<Case> cases = {
      {"401", transport_error(mcp::streamable_http_error({K::AuthorizationRequired, "Bearer x", {}})), true,
       "Bearer x"},
      {"403 scope", transport_error(mcp::streamable_http_error({K::InsufficientScope, "Bearer s", {}})), true,
       "Bearer s"},
      {"HTTP 403 text", transport_error(mcp::streamable_http_error({K::UnexpectedResponse, {}, "HTTP 403: no"})), true,
       std::nullopt},
      {"HTTP 500", transport_error(mcp::streamable_http_error({K::UnexpectedResponse, {}, "HTTP 500"})), false,
       std::nullopt},
      {"untyped text", transport_error(base::Error("Authorization required")), true, std::nullopt},
      {"closed", mcp::InitError{mcp::InitError::Kind::ConnectionClosed, "Auth required"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_oauth_auth_failure(c.error), c.auth);
    EXPECT_EQ(auth_challenge_from_error(c.error), c.challenge);
  }
  mcp::ServiceError refused{mcp::ServiceError::Kind::TransportSend};
  refused.cause = mcp::streamable_http_error({K::InsufficientScope, "Bearer error=\"insufficient_scope\"", {}});
  EXPECT_EQ(auth_challenge_from_service_error(refused), "Bearer error=\"insufficient_scope\"");
}

TEST(StreamableHttpConnect, ReachesAServerWithItsHeadersAndIdentityOnEveryCall) {
  RecordingServer server(
      [](const httplib::Request& req, httplib::Response& res, const auto&) { fake::serve_classic(req, res, true); });
  auto client = connect(resolved(server), params(server, {{"X-Team", "blue"}}));
  ASSERT_TRUE(client) << client.error().display();
  ToolCallContext call{"session-9"};
  call.working_dir = "/work/dir";
  auto called = (*client)->call_tool(call, "echo", Json{{"text", "hi"}}, {});
  ASSERT_TRUE(called) << called.error().display();
  EXPECT_EQ(std::get<mcp::TextContent>(called->content.at(0)).text, "Echo: hi");

  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) {
    EXPECT_EQ(s.header("X-Team"), "blue");
    EXPECT_EQ(s.header("User-Agent"), default_user_agent());
  }
  // The server's stream (a GET) may come in after the call.
  const auto posted = std::ranges::find_if(
      seen, [](const auto& s) { return s.method == "POST" && s.json.value("method", "") == "tools/call"; });
  ASSERT_NE(posted, seen.end());
  const auto& last = *posted;
  EXPECT_EQ(last.header("agent-session-id"), "session-9");
  EXPECT_EQ(last.header("agent-working-dir"), "/work/dir");
}

TEST(StreamableHttpConnect, AnEmptyStreamToTheFirstOfferIsRetriedOnceWithTheClassicVersion) {
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "version pinned" : "no version");
    RecordingServer server([](const httplib::Request& req, httplib::Response& res, const auto&) {
      const Json message = Json::parse(req.body, nullptr, false);
      if (req.method == "POST" && message.value("method", "") == "server/discover") {
        res.set_content(fake::priming_event(), "text/event-stream");
        return;
      }
      fake::serve_classic(req, res, false);
    });
    auto p = params(server);
    if (pinned) p.context.capabilities.protocol_version = std::string(mcp::kModernProtocolVersion);
    auto client = connect(resolved(server), std::move(p));
    if (pinned) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().display(), "failed to initialize MCP client: transport error: empty sse stream");
      EXPECT_EQ(methods_posted(server), (std::vector<std::string>{"server/discover"}));
    } else {
      ASSERT_TRUE(client) << client.error().display();
      EXPECT_EQ(methods_posted(server),
                (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized"}));
    }
  }
}

TEST(StreamableHttpConnect, ARefusalForWantOfAuthorizationFailsTheConnectWithItsChallenge) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res, const auto&) {
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Bearer realm="fake")");
  });
  auto client = connect(resolved(server), params(server));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(),
            R"(failed to initialize MCP client: transport error: Auth required: Bearer realm="fake")");
  const auto* init = client.error().initialize_error();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(auth_challenge_from_error(*init), R"(Bearer realm="fake")");
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(StreamableHttpConnect, AnInvalidHeaderFailsBeforeAnyRequest) {
  RecordingServer server([](const auto&, auto&, const auto&) {});
  auto client = connect(resolved(server), params(server, {{"X-Bad", "a\r\nb"}}));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "invalid config: invalid header value: X-Bad");
  EXPECT_TRUE(server.seen().empty());
}

// The node fixture serving MCP on a Unix-domain socket; its requests are
// read back from `log`.
struct SocketServer {
  SocketServer(const std::filesystem::path& dir, bool refuse) : socket(dir / "mcp.sock"), log(dir / "requests.jsonl") {
    const std::filesystem::path script =
        std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "unix_socket_mcp.mjs";
    base::ChildSpec spec{.program = "node", .args = {script.native(), socket.native(), log.native()}};
    if (refuse) spec.args.push_back("refuse");
    spec.stdin_io = spec.stdout_io = spec.stderr_io = base::ChildStdio::Null;
    auto started = base::Child::spawn(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child.emplace(std::move(*started));
    for (int i = 0; i < 300 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SocketServer() { child->terminate_group(); }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream in(fakes::read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::filesystem::path socket, log;
  std::optional<base::Child> child;
};

TEST(StreamableHttpConnect, ASocketServerIsReachedWithItsHeadersButNoIdentity) {
  fakes::TempDir dir("nuvex-uds");
  SocketServer server(dir.path(), false);
  config::ExtensionConfig::StreamableHttp config{
      .name = "local", .uri = "http://localhost/mcp", .socket = server.socket.native()};
  auto client = connect(config, {config.uri, "local", context(), std::nullopt, {{"X-Team", "blue"}}});
  ASSERT_TRUE(client) << client.error().display();
  ToolCallContext call{"session-9"};
  call.working_dir = "/work/dir";
  auto called = (*client)->call_tool(call, "echo", Json{{"text", "sock"}}, {});
  ASSERT_TRUE(called) << called.error().display();
  EXPECT_EQ(std::get<mcp::TextContent>(called->content.at(0)).text, "Echo: sock");
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r["headers"].value("x-team", ""), "blue");
    EXPECT_EQ(r["headers"].value("user-agent", ""), default_user_agent());
    EXPECT_FALSE(r["headers"].contains("agent-session-id")) << r.dump();
    EXPECT_FALSE(r["headers"].contains("agent-working-dir")) << r.dump();
  }
}

TEST(StreamableHttpConnect, ASocketServerAskingForAuthorizationFailsWithOneWarning) {
  fakes::TempDir dir("nuvex-uds");
  SocketServer server(dir.path(), true);
  config::ExtensionConfig::StreamableHttp config{
      .name = "local", .uri = "http://localhost/mcp", .socket = server.socket.native()};
  base::log::Capture capture;
  auto client = connect(config, {config.uri, "local", context(), std::nullopt, {}});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(),
            R"(failed to initialize MCP client: transport error: Auth required: Bearer realm="socket")");
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Extension 'local' returned 401 over Unix domain socket transport; "
                                                "OAuth is not supported for UDS connections"}));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager::streamable_http
