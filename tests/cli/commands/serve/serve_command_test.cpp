#include "cli/commands/serve/serve_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/settings_root.hpp"
#include "net/loopback_server.hpp"

namespace nuvex::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "nuvex s+cret/key";

TEST(ServeSupport, GeneratedKeysAreLongRandomAndAlphanumeric) {
  const auto a = generate_serve_secret_key();
  const auto b = generate_serve_secret_key();
  EXPECT_NE(a, b);
  for (const auto& key : {a, b}) {
    ASSERT_EQ(key.size(), 42U);
    EXPECT_TRUE(key.starts_with("nuvex-acp-"));
    EXPECT_TRUE(std::ranges::all_of(key.substr(10), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << key;
  }
}

TEST(ServeSupport, AllowedOriginsAreTrimmedAndTheFirstBadOneIsTheError) {
  auto good = validate_allowed_origins({" http://a.test ", "http://b.test/*", "http://\xc3\xa9.test"});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, (std::vector<std::string>{"http://a.test", "http://b.test/*", "http://\xc3\xa9.test"}));

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"http://a.test", " * "}, "--allowed-origin must be a non-wildcard Origin value"},
      {{"   "}, "--allowed-origin must be a non-wildcard Origin value"},
      {{" http://a\nb ", "*"}, "invalid --allowed-origin value `http://a\nb`: failed to parse header value"},
      {{"http://a\x7f"}, "invalid --allowed-origin value `http://a\x7f`: failed to parse header value"},
  };
  for (const auto& [values, message] : bad) {
    auto result = validate_allowed_origins(values);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST(ServeSupport, SourceRootsResolveLinksAndKeepMissingPathsAsWritten) {
  fakes::SettingsRoot root;
  const auto real = root.path() / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, root.path() / "link");
  auto roots = source_roots_from({(root.path() / "link").string(), "relative/missing"});
  ASSERT_EQ(roots.size(), 2U);
  EXPECT_EQ(roots[0].path, std::filesystem::canonical(real));
  EXPECT_EQ(roots[1].path, std::filesystem::path("relative/missing"));
  EXPECT_FALSE(roots[0].writable || roots[1].writable);
}

TEST(ServeStartup, RefusalsEndWithStatusOneAndTheirTexts) {
  fakes::SettingsRoot root;
  const std::string no_key_text =
      "NUVEX_SERVER__SECRET_KEY must be set to start `nuvex serve`; pass --dangerously-unauthenticated to run "
      "without ACP authentication";
  const std::string both = "Both NUVEX_TLS_CERT_PATH and NUVEX_TLS_KEY_PATH must be set, or neither";
  struct Case {
    std::vector<std::string> args;
    testing::EnvList env;
    std::string text;
  };
  const Case cases[] = {
      {{}, {}, no_key_text},
      {{}, {{"NUVEX_SERVER__SECRET_KEY", "   "}}, no_key_text},
      {{"--dangerously-unauthenticated", "--host", "localhost"}, {}, "invalid socket address syntax"},
      {{"--dangerously-unauthenticated", "--host", "::1"}, {}, "invalid socket address syntax"},
      {{"--dangerously-unauthenticated", "--allowed-origin", "http://a.test", "--allowed-origin", " * "},
       {},
       "--allowed-origin must be a non-wildcard Origin value"},
      {{"--dangerously-unauthenticated", "--tls-cert-path", "/nonexistent/cert.pem"}, {}, both},
      {{"--dangerously-unauthenticated"}, {{"NUVEX_TLS_KEY_PATH", "/nonexistent/key.pem"}}, both},
  };
  for (const auto& c : cases) {
    auto run = testing::run_nuvex(
        root.path(),
        [&] {
          auto args = c.args;
          args.insert(args.begin(), {"serve", "--port", "0"});
          return args;
        }(),
        c.env);
    EXPECT_EQ(run.status, 1) << c.text;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(ServeStartup, TheLongHelpNamesTheEndpointAndHowToAuthenticate) {
  fakes::SettingsRoot root;
  auto help = testing::run_nuvex(root.path(), {"serve", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* named : {"/acp", "X-Secret-Key", "token", "NUVEX_SERVER__SECRET_KEY"})
    EXPECT_NE(help.out.find(named), std::string::npos) << named << "\n" << help.out;
  auto summary = testing::run_nuvex(root.path(), {"serve", "-h"});
  EXPECT_TRUE(summary.out.starts_with("Start ACP server over HTTP and WebSocket\n\nUsage:")) << summary.out;
}

struct Http {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl with `args`, its status line, headers and body.
Http curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-k", "-m", "3", "-D", "-", "-o", "/dev/stdout"});
  auto run = base::run_process({.program = "curl", .args = std::move(args), .timeout = 20s});
  if (!run) {
    ADD_FAILURE() << run.error().full_message();
    return {};
  }
  Http out;
  const std::string& text = run->stdout_data;
  // A 101 leaves only its head (the socket then times out).
  auto head_end = text.find("\r\n\r\n");
  out.headers = text.substr(0, head_end);
  if (head_end != std::string::npos) out.body = text.substr(head_end + 4);
  if (text.size() > 12) out.status = std::stoi(text.substr(9, 3));
  return out;
}

std::vector<std::string> upgrade_args(const std::string& url, std::optional<std::string> origin) {
  std::vector<std::string> args{"-H", "Connection: Upgrade",       "-H", "Upgrade: websocket",
                                "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  if (origin) args.insert(args.end(), {"-H", "Origin: " + *origin});
  args.push_back(url);
  return args;
}

// POSTs that get past the checks are refused by the endpoint itself for
// their content type: a cheap "not 401 / not 403" that opens no connection.
std::vector<std::string> plain_post(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: text/plain", "-d", "x"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return args;
}

// `nuvex serve` as a child on a free loopback port, in the test's settings
// root, with a provider whose host answers nothing.
class ServeChild {
 public:
  ServeChild(const std::filesystem::path& root, std::vector<std::string> args, const testing::EnvList& env,
             bool tls = false)
      : scheme_(tls ? "https" : "http"), out_(root / ("serve-" + std::to_string(counter_++) + ".out")) {
    port_ = net::LoopbackListener::bind(0)->port();
    args.insert(args.begin(), {"serve", "--port", std::to_string(port_)});
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = testing::spawn_nuvex_on(in, out, out, root, std::move(args), env);
    ::close(in);
    ::close(out);
    for (int i = 0; i < 300 && !ready_; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ready_ = curl({url("/health")}).status == 200;
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
  }
  ~ServeChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& path, const std::string& scheme = "") const {
    return (scheme.empty() ? scheme_ : scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The output once the start-up notice is in it, which comes just after
  // the server began answering.
  std::string notice() const {
    for (int i = 0; i < 300; ++i) {
      auto text = output();
      if (text.find("ACP endpoint: ") != std::string::npos) return text;
      std::this_thread::sleep_for(50ms);
    }
    return output();
  }

 private:
  static inline int counter_ = 0;
  std::string scheme_;
  std::filesystem::path out_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ready_ = false;
};

class Serve : public ::testing::Test {
 protected:
  // The settings of every server here, with the secret key `key` if any.
  static testing::EnvList env(const char* key = nullptr) {
    testing::EnvList env = {{"NUVEX_PROVIDER", "openai"},
                            {"NUVEX_MODEL", "gpt-4o"},
                            {"OPENAI_API_KEY", "sk-test"},
                            {"OPENAI_HOST", "http://127.0.0.1:9"},
                            {"NUVEX_LOG", "debug"}};
    if (key) env.emplace_back("NUVEX_SERVER__SECRET_KEY", key);
    return env;
  }

  fakes::SettingsRoot root_;
};

TEST_F(Serve, WithAKeyTheEndpointWantsItAndTheLivenessRoutesDoNot) {
  ServeChild serve(root_.path(), {}, env((std::string("  ") + kKey + " ").c_str()));
  ASSERT_TRUE(serve.ready()) << serve.output();
  // Standard error tells where the endpoint is and how to get in, without
  // the key.
  const std::string notice = serve.notice();
  EXPECT_NE(notice.find("ACP endpoint: " + serve.url("/acp")), std::string::npos) << notice;
  EXPECT_NE(notice.find("X-Secret-Key header or in the token query parameter"), std::string::npos) << notice;
  EXPECT_EQ(notice.find("s+cret"), std::string::npos) << notice;
  for (const char* path : {"/health", "/status"}) {
    auto answer = curl({"-H", "Origin: http://example.com", serve.url(path)});
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, "ok");
  }
  auto keyless = curl(plain_post(serve.url("/acp")));
  EXPECT_EQ(keyless.status, 401);
  EXPECT_EQ(keyless.body, "");

  const std::string good = "nuvex+s%2Bcret%2Fkey";  // the key, form-encoded
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"?token=" + good, {}, 415},
      {"", {"-H", std::string("X-Secret-Key: ") + kKey}, 415},
      {"?token=" + good, {"-H", "x-secret-key: wrong"}, 415},
      {"?token=wrong", {"-H", std::string("X-SECRET-KEY: ") + kKey}, 415},
      {"?token=nuvex+s%2Bcret%2Fkez", {}, 401},
      {"?token=nuvex+s%2Bcret", {}, 401},
      {"?token=wrong&token=" + good, {}, 401},
      {"?token=" + good + "&token=wrong", {}, 415},
      // The endpoint takes the key by its own header and parameter only.
      {"", {"-H", std::string("Authorization: Bearer ") + kKey}, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl(plain_post(serve.url("/acp" + c.query), c.headers)).status, c.status) << c.query;
  }

  // The origin policy guards every request to the endpoint carrying an
  // Origin, upgrade or not; the key is checked first.
  const std::string keyed = serve.url("/acp?token=" + good);
  EXPECT_EQ(curl(upgrade_args(keyed, "http://example.com")).status, 403);
  EXPECT_EQ(curl(upgrade_args(serve.url("/acp"), "http://example.com")).status, 401);
  EXPECT_EQ(curl(upgrade_args(keyed, "http://localhost:5173")).status, 101);
  EXPECT_EQ(curl(upgrade_args(keyed, "null")).status, 101);
  EXPECT_EQ(curl(upgrade_args(keyed, std::nullopt)).status, 101);
  auto refused_post = curl(plain_post(keyed, {"-H", "Origin: http://example.com"}));
  EXPECT_EQ(refused_post.status, 403);
  EXPECT_EQ(refused_post.body, "");
  EXPECT_EQ(curl(plain_post(keyed, {"-H", "Origin: http://localhost:5173"})).status, 415);

  // A preflight is answered before either check.
  auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://localhost:5173", "-H",
                         "Access-Control-Request-Method: POST", serve.url("/acp")});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Origin: http://localhost:5173"), std::string::npos)
      << preflight.headers;

  // What reached the log names the requests without the key.
  std::string logs;
  for (const auto& line : testing::log_lines(root_.path())) logs += line.dump() + "\n";
  EXPECT_NE(logs.find("token=***"), std::string::npos);
  EXPECT_EQ(logs.find("s%2Bcret"), std::string::npos);
}

TEST_F(Serve, TheLibraryClientStreamsOpenAndListSessions) {
  ServeChild serve(root_.path(), {}, env(kKey));
  ASSERT_TRUE(serve.ready()) << serve.output();
  const auto script = std::filesystem::path(NUVEX_FIXTURES_DIR) / "serve/serve_client.mjs";
  std::set<std::string> sessions;
  for (std::string mode : {"ws", "http"}) {
    SCOPED_TRACE(mode);
    auto run = base::run_process(
        {.program = "node",
         .args = {script.string(), mode, serve.url("/acp?token=nuvex+s%2Bcret%2Fkey", mode == "ws" ? "ws" : "http"),
                  root_.path().string()},
         .env_set = {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}},
         .timeout = 60s});
    ASSERT_TRUE(run) << run.error().full_message();
    ASSERT_TRUE(run->status.success()) << run->stdout_data << run->stderr_data;
    auto seen = base::Json::parse(run->stdout_data);
    EXPECT_EQ(seen["init"]["protocolVersion"], 1);
    const auto id = seen["session"]["sessionId"].get<std::string>();
    sessions.insert(id);
    std::set<std::string> listed;
    for (const auto& s : seen["list"]["sessions"]) listed.insert(s["sessionId"].get<std::string>());
    // Each client has its own agent, but both see every stored session.
    EXPECT_TRUE(std::ranges::includes(listed, sessions)) << seen["list"].dump();
  }
  EXPECT_EQ(sessions.size(), 2U);
}

// What does not read gets the answer JSON-RPC gives it, and the connection
// goes on answering.
TEST_F(Serve, MessagesThatDoNotReadAreAnsweredAndTheConnectionGoesOn) {
  ServeChild serve(root_.path(), {}, env(kKey));
  ASSERT_TRUE(serve.ready()) << serve.output();
  const auto script = std::filesystem::path(NUVEX_FIXTURES_DIR) / "serve/unreadable_lines.mjs";
  auto run_script = [&](const std::string& mode) {
    auto run = base::run_process(
        {.program = "node",
         .args = {script.string(), mode, serve.url("/acp?token=nuvex+s%2Bcret%2Fkey", mode == "ws" ? "ws" : "http")},
         .env_set = {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}},
         .timeout = 60s});
    EXPECT_TRUE(run) << run.error().full_message();
    if (!run) return base::Json();
    EXPECT_TRUE(run->status.success()) << run->stdout_data << run->stderr_data;
    return base::parse_json(run->stdout_data).value_or(base::Json());
  };
  const auto parse_error =
      base::Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");

  const auto ws = run_script("ws")["answers"];
  ASSERT_EQ(ws.size(), 4U) << ws.dump();
  EXPECT_EQ(ws[0]["result"]["protocolVersion"], 1);
  EXPECT_EQ(ws[1], base::Json::parse(R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params",)"
                                     R"("data":"duplicate field `sessionId`"}})"));
  EXPECT_EQ(ws[2], parse_error);
  EXPECT_EQ(ws[3]["id"], 12);
  EXPECT_TRUE(ws[3].contains("result")) << ws[3].dump();

  const auto http = run_script("http");
  ASSERT_EQ(http["posts"].size(), 3U) << http.dump();
  EXPECT_EQ(http["posts"][0]["status"], 400);
  EXPECT_EQ(base::Json::parse(http["posts"][0]["body"].get<std::string>()), parse_error);
  EXPECT_EQ(http["posts"][1]["status"], 202);
  EXPECT_EQ(http["posts"][2]["status"], 202);
  std::map<int, base::Json> events;
  for (const auto& event : http["events"]) events[event["id"].get<int>()] = event;
  EXPECT_EQ(events[12]["error"], base::Json::parse(R"({"code":-32602,"message":"Invalid params",)"
                                                   R"("data":"duplicate field `cursor`"})"));
  EXPECT_TRUE(events[13].contains("result")) << http.dump();
}

// Loading a session replays all of it at once, far past what the server
// holds for one client: each client gets all of it at its own pace, and one
// that reads nothing is let go without holding the others.
TEST_F(Serve, ALargeSessionLoadsWholeForClientsReadingAtAnyPace) {
  constexpr int kMessages = 40;
  base::Json conversation = base::Json::array();
  for (int i = 0; i < kMessages; ++i) {
    std::string text(1'000'000, static_cast<char>('a' + i % 26));
    conversation.push_back({{"role", i % 2 ? "assistant" : "user"},
                            {"created", 1767261600 + i},
                            {"content", {{{"type", "text"}, {"text", std::move(text)}}}},
                            {"metadata", {{"userVisible", true}, {"agentVisible", true}}}});
  }
  const auto file = root_.path() / "large.session.json";
  std::ofstream(file) << base::Json{{"id", "20260101_1"},
                                    {"working_dir", root_.path().string()},
                                    {"name", "Large"},
                                    {"created_at", "2026-01-01T10:00:00Z"},
                                    {"updated_at", "2026-01-01T10:00:00Z"},
                                    {"extension_data", base::Json::object()},
                                    {"message_count", kMessages},
                                    {"conversation", std::move(conversation)}}
                             .dump();
  auto imported = testing::run_nuvex(root_.path(), {"session", "import", file.string()}, env());
  ASSERT_EQ(imported.status, 0) << imported.err;
  const auto at = imported.out.find("Session imported:\n");
  ASSERT_NE(at, std::string::npos) << imported.out;
  const auto id = imported.out.substr(at + 18, imported.out.find(" - ", at + 18) - at - 18);

  ServeChild serve(root_.path(), {}, env(kKey));
  ASSERT_TRUE(serve.ready()) << serve.output();
  const auto script = std::filesystem::path(NUVEX_FIXTURES_DIR) / "serve/load_session.mjs";
  auto load = [&](const std::string& mode, const std::string& rate, const base::CancellationToken& token = {}) {
    return base::run_process(
        {.program = "node",
         .args = {script.string(), mode, serve.url("/acp?token=nuvex+s%2Bcret%2Fkey", mode == "ws" ? "ws" : "http"), id,
                  root_.path().string(), std::to_string(kMessages), rate},
         .env_set = {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}},
         .timeout = 180s},
        token);
  };
  base::CancellationToken silent_done;
  std::thread silent([&] { (void)load("ws", "-1", silent_done); });
  struct Case {
    std::string mode;
    std::string rate;
  };
  const std::string paced = std::to_string(2 << 20);
  const Case cases[] = {{"ws", "0"}, {"http", "0"}, {"ws", paced}, {"http", paced}};
  std::vector<std::future<base::Result<base::ProcessOutput>>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [&, c] { return load(c.mode, c.rate); }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].mode + " at " + cases[i].rate);
    auto run = runs[i].get();
    ASSERT_TRUE(run) << run.error().full_message();
    auto seen = base::parse_json(run->stdout_data);
    ASSERT_TRUE(seen) << run->stdout_data << run->stderr_data;
    EXPECT_EQ((*seen)["updates"], kMessages) << run->stderr_data;
    EXPECT_TRUE((*seen)["answer"].contains("result")) << seen->dump().substr(0, 2000);
  }
  const std::string dropped = "A WebSocket client does not read its messages; it is disconnected";
  bool let_go = false;
  for (int i = 0; i < 180 && !let_go; ++i) {
    for (const auto& line : testing::log_lines(root_.path()))
      let_go = let_go || line.dump().find(dropped) != std::string::npos;
    if (!let_go) std::this_thread::sleep_for(500ms);
  }
  silent_done.cancel();
  silent.join();
  EXPECT_TRUE(let_go);
}

TEST_F(Serve, ConfiguredOriginsReplaceLoopbackAndWithoutAKeyNothingAsksForOne) {
  ServeChild serve(root_.path(), {"--dangerously-unauthenticated", "--allowed-origin", "http://app.test"}, env());
  ASSERT_TRUE(serve.ready()) << serve.output();
  const std::string notice = serve.notice();
  EXPECT_NE(notice.find("Authentication is off"), std::string::npos) << notice;
  EXPECT_EQ(notice.find("X-Secret-Key"), std::string::npos) << notice;
  const auto endpoint = serve.url("/acp");
  EXPECT_EQ(curl(plain_post(endpoint)).status, 415);
  EXPECT_EQ(curl(upgrade_args(endpoint, "http://app.test")).status, 101);
  EXPECT_EQ(curl(upgrade_args(endpoint, "http://localhost:5173")).status, 403);
  EXPECT_EQ(curl(upgrade_args(endpoint, "null")).status, 403);
  EXPECT_EQ(curl(plain_post(endpoint, {"-H", "Origin: http://example.com"})).status, 403);
}

TEST_F(Serve, AClientWhoseAgentCannotBeMadeIsNotAnsweredAndTheServerGoesOn) {
  // An unreadable permission file fails every agent creation, not the server.
  std::filesystem::create_directories(root_.path() / "config");
  std::ofstream(root_.path() / "config" / "permission.yaml") << "user: [unclosed\n";
  ServeChild serve(root_.path(), {"--dangerously-unauthenticated"}, env());
  ASSERT_TRUE(serve.ready()) << serve.output();
  const std::vector<std::string> init{
      "-X",
      "POST",
      "-H",
      "Content-Type: application/json",
      "-d",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})",
      serve.url("/acp")};
  for (int i = 0; i < 2; ++i) {
    auto answer = curl(init);
    EXPECT_NE(answer.status, 200);
    EXPECT_EQ(answer.body.find("\"result\""), std::string::npos) << answer.body;
  }
  EXPECT_EQ(curl({serve.url("/health")}).status, 200);
}

TEST_F(Serve, TheMcpAppProxyServesItsPageAndStoresGuestHtml) {
  ServeChild serve(root_.path(), {}, env(kKey));
  ASSERT_TRUE(serve.ready()) << serve.output();
  const std::string good = "nuvex+s%2Bcret%2Fkey";
  auto page = curl({serve.url("/mcp-app-proxy?secret=" + good + "&script_domains=cdn.a.test")});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("referrer-policy: no-referrer"), std::string::npos) << page.headers;
  EXPECT_NE(page.body.find("'unsafe-inline' cdn.a.test"), std::string::npos);
  EXPECT_EQ(curl({serve.url("/mcp-app-proxy?secret=wrong")}).status, 401);

  auto stored = curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                      base::Json{{"secret", kKey}, {"html", "<p>guest</p>"}}.dump(), serve.url("/mcp-app-guest")});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const auto guest_url = base::Json::parse(stored.body)["guestUrl"].get<std::string>();
  EXPECT_EQ(guest_url.find(serve.url("")), std::string::npos) << guest_url;
  auto guest = curl({guest_url});
  EXPECT_EQ(guest.status, 200);
  EXPECT_EQ(guest.body, "<p>guest</p>");
  // The secret of the page's address stays out of the log.
  std::string logs;
  for (const auto& line : testing::log_lines(root_.path())) logs += line.dump() + "\n";
  EXPECT_NE(logs.find("/mcp-app-proxy?secret=***"), std::string::npos);
  EXPECT_EQ(logs.find("s%2Bcret"), std::string::npos);
}

std::string fingerprint_line(const std::string& output) {
  const auto at = output.find("NUVEXD_CERT_FINGERPRINT=");
  if (at == std::string::npos) return {};
  return output.substr(at, output.find('\n', at) - at);
}

std::string openssl(std::vector<std::string> args) {
  auto run = base::run_process({.program = "openssl", .args = std::move(args), .timeout = 20s});
  return run ? run->stdout_data : std::string();
}

TEST_F(Serve, TlsMakesOneSelfSignedLoopbackCertificateAndReusesIt) {
  std::string first;
  {
    ServeChild serve(root_.path(), {"--tls"}, env(kKey), true);
    ASSERT_TRUE(serve.ready()) << serve.output();
    first = fingerprint_line(serve.output());
  }
  const auto dir = root_.path() / "config" / "tls";
  const auto pem = (dir / "server.pem").string();
  ASSERT_TRUE(std::filesystem::exists(pem));
  ASSERT_EQ(first.size(), std::string("NUVEXD_CERT_FINGERPRINT=").size() + 95) << first;
  auto fingerprint = openssl({"x509", "-in", pem, "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ("NUVEXD_CERT_FINGERPRINT=" + fingerprint.substr(fingerprint.find('=') + 1, 95), first);
  auto text = openssl({"x509", "-in", pem, "-noout", "-subject", "-ext", "subjectAltName"});
  EXPECT_NE(text.find("CN = nuvexd localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("IP Address:127.0.0.1, DNS:localhost"), std::string::npos) << text;
  struct stat key_stat {
  }, dir_stat{};
  ASSERT_EQ(::stat((dir / "server.key").c_str(), &key_stat), 0);
  ASSERT_EQ(::stat(dir.c_str(), &dir_stat), 0);
  EXPECT_EQ(key_stat.st_mode & 0777, 0600U);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700U);

  {
    ServeChild again(root_.path(), {"--tls"}, env(kKey), true);
    ASSERT_TRUE(again.ready()) << again.output();
    EXPECT_EQ(fingerprint_line(again.output()), first);
  }
  // The same pair named on the command line serves too, without --tls.
  const auto copy = root_.path() / "given";
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(pem, copy / "c.pem");
  std::filesystem::copy_file(dir / "server.key", copy / "k.pem");
  ServeChild given(root_.path(),
                   {"--tls-cert-path", (copy / "c.pem").string(), "--tls-key-path", (copy / "k.pem").string()},
                   env(kKey), true);
  ASSERT_TRUE(given.ready()) << given.output();
  EXPECT_EQ(fingerprint_line(given.output()), first);
}

}  // namespace
}  // namespace nuvex::cli
