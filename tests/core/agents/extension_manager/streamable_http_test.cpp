#include "core/agents/extension_manager/streamable_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "base/child.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/agents/extension_manager/oauth_step_up.hpp"
#include "core/oauth/persist/credential_store.hpp"
#include "fakes/mcp_http_fake.hpp"
#include "fakes/memory_credential_store.hpp"
#include "fakes/oauth_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp_sdk/auth/error.hpp"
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

std::shared_ptr<mcp::auth::CredentialStore> no_credentials() {
  return std::make_shared<fakes::MemoryCredentialStore>();
}

// Connecting may sign in, which reads and writes the stored sign-in: every
// connect test runs on a settings root of its own.
class StreamableHttpConnect : public fakes::SettingsRootTest {
 protected:
  StreamableHttpConnect()
      : SettingsRootTest({"NUVEX_OAUTH_CALLBACK_PORT", "NUVEX_OAUTH_AUTOMATIC_CALLBACK", "NUVEX_MCP_OAUTH_CLIENT_ID",
                          "NUVEX_MCP_OAUTH_CLIENT_METADATA_URL"}) {}
};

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

TEST_F(StreamableHttpConnect, ReachesAServerWithItsHeadersAndIdentityOnEveryCall) {
  RecordingServer server(
      [](const httplib::Request& req, httplib::Response& res, const auto&) { fake::serve_classic(req, res, true); });
  auto client = connect(resolved(server), params(server, {{"X-Team", "blue"}}), no_credentials());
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

TEST_F(StreamableHttpConnect, AnEmptyStreamToTheFirstOfferIsRetriedOnceWithTheClassicVersion) {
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
    auto client = connect(resolved(server), std::move(p), no_credentials());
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

TEST_F(StreamableHttpConnect, ARefusalWhoseSignInFailsFailsTheConnectWithItsChallenge) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res, const auto&) {
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Bearer realm="fake")");
  });
  base::log::Capture capture;
  auto client = connect(resolved(server), params(server), no_credentials());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(),
            R"(failed to initialize MCP client: transport error: Auth required: Bearer realm="fake")");
  const auto* init = client.error().initialize_error();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(auth_challenge_from_error(*init), R"(Bearer realm="fake")");
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[OAuth:remote] Browser authorization flow failed: ")) << warnings[0];
}

// A classic server that takes the POSTs of the methods in `held` ("*": all)
// and never answers them, not even with the reply's head.
fakes::RecordingServer::Handler holding(std::set<std::string> held) {
  return [held](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
    const Json message = Json::parse(req.body, nullptr, false);
    const std::string method = message.is_object() ? message.value("method", "") : "";
    if (req.method == "POST" && (held.contains("*") || held.contains(method))) {
      stopping.wait();
      return;
    }
    fake::serve_classic(req, res, false);
  };
}

// The extension's time-out bounds the whole start against a server that
// takes the connection and never answers, wherever it stops answering. The
// discover probe has half of the bound: a server that ignores only the probe
// starts within a bound of 3 s.
TEST_F(StreamableHttpConnect, TheTimeOutBoundsTheStartOfAServerThatNeverAnswers) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::set<std::string> held;
    std::chrono::seconds timeout;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"silent", {"*"}, 1s, "failed to initialize MCP client: no initialize response within PT1S"},
      {"silent initialized", {"notifications/initialized"}, 1s,
       "failed to initialize MCP client: no initialized notification within PT1S"},
      {"discover ignored", {"server/discover"}, 3s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server(holding(c.held));
    auto p = params(server);
    p.context.timeout = c.timeout;
    const auto started = std::chrono::steady_clock::now();
    auto client = connect(resolved(server), std::move(p), no_credentials());
    // Generous: the bound is what is shown, not the speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.timeout + 10s);
    if (c.error) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().display(), *c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(methods_posted(server),
              (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized"}));
  }
}

// After the start, a request whose reply never begins fails after the
// time-out as one whose answer never comes does.
TEST_F(StreamableHttpConnect, ARequestWhoseReplyNeverBeginsTimesOut) {
  using namespace std::chrono_literals;
  RecordingServer server(holding({"tools/list"}));
  auto p = params(server);
  p.context.timeout = 1s;
  auto client = connect(resolved(server), std::move(p), no_credentials());
  ASSERT_TRUE(client) << client.error().display();
  auto listed = (*client)->list_tools("session-1", std::nullopt, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, mcp::ServiceError::Kind::Timeout);
  EXPECT_EQ(listed.error().display(), "request timeout after PT1S");
}

TEST_F(StreamableHttpConnect, AnInvalidHeaderFailsBeforeAnyRequest) {
  RecordingServer server([](const auto&, auto&, const auto&) {});
  auto client = connect(resolved(server), params(server, {{"X-Bad", "a\r\nb"}}), no_credentials());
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

TEST_F(StreamableHttpConnect, ASocketServerIsReachedWithItsHeadersButNoIdentity) {
  fakes::TempDir dir("nuvex-uds");
  SocketServer server(dir.path(), false);
  config::ExtensionConfig::StreamableHttp config{
      .name = "local", .uri = "http://localhost/mcp", .socket = server.socket.native()};
  auto client = connect(config, {config.uri, "local", context(), std::nullopt, {{"X-Team", "blue"}}}, no_credentials());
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

TEST_F(StreamableHttpConnect, ASocketServerAskingForAuthorizationFailsWithOneWarning) {
  fakes::TempDir dir("nuvex-uds");
  SocketServer server(dir.path(), true);
  config::ExtensionConfig::StreamableHttp config{
      .name = "local", .uri = "http://localhost/mcp", .socket = server.socket.native()};
  base::log::Capture capture;
  auto client = connect(config, {config.uri, "local", context(), std::nullopt, {}}, no_credentials());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(),
            R"(failed to initialize MCP client: transport error: Auth required: Bearer realm="socket")");
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Extension 'local' returned 401 over Unix domain socket transport; "
                                                "OAuth is not supported for UDS connections"}));
}

// An MCP server that accepts only bearer tokens issued by its OAuth fake
// ("access-<n>"), refuses "narrow-token" for want of scope and publishes its
// protected-resource metadata pointing at the fake.
class ProtectedMcp {
 public:
  // `open_handshake`: the handshake needs no token, only tool calls do.
  explicit ProtectedMcp(fakes::OAuthServerScript script = {}, bool open_handshake = false)
      : open_handshake_(open_handshake),
        server_([this](const httplib::Request& req, httplib::Response& res, const auto&) { handle(req, res); }),
        oauth_(std::move(script)) {}

  std::string uri() const { return server_.url("/mcp"); }
  fakes::OAuthServer& oauth() { return oauth_; }
  // The Authorization header of each request to the endpoint.
  std::vector<std::string> authorizations() {
    std::vector<std::string> out;
    for (const auto& r : server_.seen())
      if (r.path == "/mcp") out.push_back(r.header("Authorization"));
    return out;
  }

 private:
  std::string metadata_url() const { return server_.url("/.well-known/oauth-protected-resource/mcp"); }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/.well-known/oauth-protected-resource")) {
      res.set_content(Json{{"resource", uri()}, {"authorization_servers", {oauth_.issuer()}}}.dump(),
                      "application/json");
      return;
    }
    const std::string auth = req.get_header_value("Authorization");
    const bool call = Json::parse(req.body, nullptr, false).value("method", "") == "tools/call";
    if (auth == "Bearer narrow-token") {
      res.status = 403;
      res.set_header("WWW-Authenticate", R"(Bearer error="insufficient_scope", scope="admin", resource_metadata=")" +
                                             metadata_url() + "\"");
      return;
    }
    if (!auth.starts_with("Bearer access-") && (call || !open_handshake_)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Bearer resource_metadata=")" + metadata_url() + "\"");
      return;
    }
    fake::serve_classic(req, res, false);
  }

  const bool open_handshake_;
  RecordingServer server_;
  fakes::OAuthServer oauth_;
};

class StreamableHttpOAuth : public StreamableHttpConnect {
 protected:
  StreamableHttpOAuth() : automatic_("NUVEX_OAUTH_AUTOMATIC_CALLBACK", "") {}

  static ConnectParams params_for(const ProtectedMcp& server) {
    return {server.uri(), "remote", context(), std::nullopt, {}};
  }
  static config::ExtensionConfig::StreamableHttp resolved_for(const ProtectedMcp& server) {
    return {.name = "remote", .uri = server.uri()};
  }
  static std::shared_ptr<oauth::persist::NuvexCredentialStore> store() {
    return std::make_shared<oauth::persist::NuvexCredentialStore>("remote");
  }
  static std::optional<mcp::auth::StoredCredentials> stored() {
    config::Config::global().invalidate_secrets_cache();
    return store()->load();
  }
  // A stored sign-in with `access_token`, received `age` seconds ago.
  static void seed(const std::string& access_token, std::int64_t age = 0) {
    mcp::auth::TokenResponse token{
        .access_token = access_token, .token_type = "Bearer", .expires_in = 3600, .refresh_token = "refresh-unknown"};
    ASSERT_TRUE(store()->save_with_requested_scopes(
        {.client_id = "client-9", .token_response = token, .token_received_at = base::unix_now_seconds() - age},
        std::nullopt));
  }
  static std::string echo(const std::shared_ptr<mcp_client::McpClientTrait>& client) {
    auto called = client->call_tool(ToolCallContext{"s"}, "echo", Json{{"text", "hi"}}, {});
    if (!called) return "<" + called.error().display() + ">";
    return std::get<mcp::TextContent>(called->content.at(0)).text;
  }
  static std::vector<std::string> warnings(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.level == base::log::Level::Warn) out.push_back(r.message);
    return out;
  }

  testing::ScopedEnv automatic_;
};

TEST_F(StreamableHttpOAuth, TheFirstConnectSignsInAndTheNextReusesTheStoredSignIn) {
  ProtectedMcp server;
  base::log::Capture capture;
  auto first = connect(resolved_for(server), params_for(server), store());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_NE(std::dynamic_pointer_cast<OAuthStepUpClient>(*first), nullptr);
  EXPECT_EQ(echo(*first), "Echo: hi");
  EXPECT_EQ(server.oauth().seen("/authorize").size(), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->token_response->access_token, "access-1");
  auto seen = server.authorizations();
  EXPECT_EQ(seen.front(), "<absent>") << "the first attempt goes without credentials";
  EXPECT_EQ(seen.back(), "Bearer access-1");

  auto second = connect(resolved_for(server), params_for(server), store());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(echo(*second), "Echo: hi");
  EXPECT_EQ(server.oauth().seen("/authorize").size(), 1u) << "no second sign-in";
  seen = server.authorizations();
  EXPECT_EQ(std::ranges::count(seen, "<absent>"), 1) << "the stored sign-in is tried first";
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(StreamableHttpOAuth, ARejectedStoredTokenIsClearedAndABrowserSignInFollows) {
  ProtectedMcp server;
  seed("stale-token");
  base::log::Capture capture;
  auto client = connect(resolved_for(server), params_for(server), store());
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(echo(*client), "Echo: hi");
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"[OAuth:remote] Refreshed token was rejected, falling back to browser auth"}));
  EXPECT_EQ(stored()->token_response->access_token, "access-1");
  const auto seen = server.authorizations();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Bearer stale-token");
  EXPECT_EQ(seen[1], "<absent>");
}

TEST_F(StreamableHttpOAuth, ATokenRefusedForWantOfScopeKeepsTheStoreAndFailsTheConnect) {
  ProtectedMcp server;
  seed("narrow-token");
  base::log::Capture capture;
  auto client = connect(resolved_for(server), params_for(server), store());
  ASSERT_FALSE(client);
  const auto* init = client.error().initialize_error();
  ASSERT_NE(init, nullptr);
  EXPECT_NE(auth_challenge_from_error(*init).value_or("").find("insufficient_scope"), std::string::npos);
  EXPECT_EQ(stored()->token_response->access_token, "narrow-token");
  EXPECT_TRUE(server.oauth().seen("/authorize").empty());
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(StreamableHttpOAuth, AFailedProactiveFlowFallsBackToTheUnauthenticatedAttemptThenTheBrowser) {
  // A due token whose refresh is refused, and an authorization server that
  // never comes back: each flow fails.
  ProtectedMcp server({.authorize = fakes::OAuthServerScript::Authorize::Elsewhere});
  seed("access-old", 3600);
  base::log::Capture capture;
  auto client = connect(resolved_for(server), params_for(server), store());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().display().starts_with("failed to initialize MCP client: transport error: Auth required"))
      << client.error().display();
  const auto logged = warnings(capture);
  std::vector<std::string> ours;
  for (const auto& w : logged)
    if (w.find("Proactive refresh failed") != std::string::npos ||
        w.find("Browser authorization flow failed") != std::string::npos)
      ours.push_back(w);
  ASSERT_EQ(ours.size(), 2u) << ::testing::PrintToString(logged);
  EXPECT_EQ(ours[0],
            "[OAuth:remote] Proactive refresh failed: authorization response redirected to an unexpected callback URI, "
            "falling back to unauthenticated attempt");
  EXPECT_EQ(ours[1],
            "[OAuth:remote] Browser authorization flow failed: authorization response redirected to an unexpected "
            "callback URI");
  EXPECT_EQ(server.oauth().refresh_requests(), 1u);
  EXPECT_FALSE(stored()) << "the refused refresh cleared the record";
}

TEST_F(StreamableHttpOAuth, ACallRefusedLaterSignsInThroughTheStepUpClient) {
  ProtectedMcp server({}, /*open_handshake=*/true);
  auto client = connect(resolved_for(server), params_for(server), store());
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_TRUE(server.oauth().seen("/authorize").empty());
  EXPECT_EQ(echo(*client), "Echo: hi");
  EXPECT_EQ(server.oauth().seen("/authorize").size(), 1u);
  EXPECT_EQ(stored()->token_response->access_token, "access-1");
  // The replaced client's closing requests may come last, without a token.
  const auto seen = server.authorizations();
  EXPECT_NE(std::ranges::find(seen, "Bearer access-1"), seen.end());
}

}  // namespace
}  // namespace nuvex::agents::extension_manager::streamable_http
