#include "acp/transport/mcp_app_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/temp_dir.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"

namespace nuvex::acp::transport::mcp_app_proxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "s3cret+key/1";

// The digits right after `prefix` in `text`, or "" when `prefix` is absent.
std::string port_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return text.substr(start, text.find_first_not_of("0123456789", start) - start);
}

bool is_lowercase_uuid_v4(const std::string& text) {
  if (text.size() != 36 || text[14] != '4' || std::string("89ab").find(text[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(text[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(CspSource, PiecesAreNormalisedOrRefused) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTPS://CDN.A.B/lib.js?x=1", "https://cdn.a.b"},
      {"  wss://Socket.A.B:443#frag ", "wss://socket.a.b:443"},
      {"http://a.b?q", "http://a.b"},
      {"ftp://files.a.b", std::nullopt},
      {"https://", std::nullopt},
      {"https://user@a.b", std::nullopt},
      {"API.A.B:8443", "api.a.b:8443"},
      {"api.a.b:65535", "api.a.b:65535"},
      {"api.a.b:+443", "api.a.b:+443"},
      {"api.a.b:99999", std::nullopt},
      {"api.a.b:65536", std::nullopt},
      {"api.a.b:", std::nullopt},
      {"api.a.b:x", std::nullopt},
      {"api.a.b:+", std::nullopt},
      {"api.a.b:-1", std::nullopt},
      {"*.a.b", "*.a.b"},
      {"*", std::nullopt},
      {"*.", std::nullopt},
      {"*:443", std::nullopt},
      {"**.a.b", std::nullopt},
      {"intranet", std::nullopt},
      {"localhost", "localhost"},
      {"LOCALHOST:3000", "localhost:3000"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"[]:80", std::nullopt},
      {"[::1]:", std::nullopt},
      {":80", std::nullopt},
      {"-a.b.c", std::nullopt},
      {"a-.b.c", std::nullopt},
      {"a..b", std::nullopt},
      {"a.b.", std::nullopt},
      {"a_b.c.d", std::nullopt},
      {"a@b.c", std::nullopt},
      {"a.b c", std::nullopt},
      {"a.b\"", std::nullopt},
      {"'self'", std::nullopt},
      {"a.b,c.d", std::nullopt},
      {"a.b;script-src", std::nullopt},
      {"a.b\tc", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [piece, normalised] : cases) EXPECT_EQ(normalize_csp_source(piece), normalised) << piece;
}

TEST(OuterCsp, EmptyListsGiveTheBarePolicy) {
  EXPECT_EQ(build_outer_csp({}, "http://127.0.0.1:50000"),
            "default-src 'none'; script-src 'self' 'unsafe-inline'; script-src-elem 'self' 'unsafe-inline'; "
            "style-src 'self' 'unsafe-inline'; style-src-elem 'self' 'unsafe-inline'; connect-src 'self'; "
            "img-src 'self' data: blob:; font-src 'self'; media-src 'self' data: blob:; "
            "frame-src 'self' http://127.0.0.1:50000; object-src 'none'; form-action 'none'; base-uri 'self'");
}

TEST(OuterCsp, EachListEntersOnlyTheDirectivesItGoverns) {
  const CspSources sources{
      .connect = {"c.test", "wss://c2.test"},
      .resource = {"r.test"},
      .frame = {"f.test"},
      .base_uri = {"b.test"},
      .script = {"s.test"},
  };
  const auto policy = build_outer_csp(sources, "http://127.0.0.1:1");
  std::vector<std::string> directives;
  for (std::size_t at = 0;;) {
    const auto end = policy.find("; ", at);
    directives.push_back(policy.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  ASSERT_EQ(directives.size(), 13U) << policy;
  const auto holding = [&](const std::string& source) {
    std::vector<int> at;
    for (std::size_t i = 0; i < directives.size(); ++i)
      if (directives[i].find(" " + source) != std::string::npos) at.push_back(static_cast<int>(i) + 1);
    return at;
  };
  EXPECT_EQ(holding("r.test"), (std::vector<int>{2, 3, 4, 5, 7, 8, 9}));
  EXPECT_EQ(holding("s.test"), (std::vector<int>{2, 3}));
  EXPECT_EQ(holding("c.test"), (std::vector<int>{6}));
  EXPECT_EQ(holding("f.test"), (std::vector<int>{10}));
  EXPECT_EQ(holding("b.test"), (std::vector<int>{13}));
  EXPECT_EQ(directives[1], "script-src 'self' 'unsafe-inline' r.test s.test");
  EXPECT_EQ(directives[5], "connect-src 'self' c.test wss://c2.test");
  EXPECT_EQ(directives[9], "frame-src 'self' http://127.0.0.1:1 f.test");
}

TEST(LoopbackPeer, OnlyTheIpv4LoopbackNetAndIpv6Loopback) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.5", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", false},
      {"192.168.1.20", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::", false},
      {"fe80::1", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(is_loopback_peer(address), loopback) << address;
}

TEST(OuterPage, CarriesThePolicyOnceAndEscapedForItsAttribute) {
  const auto page = render_outer_page("default-src 'none'; img-src [::1]&#59;x");
  EXPECT_EQ(page.find("{{OUTER_CSP}}"), std::string::npos);
  // A character reference in a source stays text once the browser reads
  // the attribute; it does not become a directive separator.
  EXPECT_NE(page.find(R"(content="default-src 'none'; img-src [::1]&amp;#59;x")"), std::string::npos);
  EXPECT_NE(page.find("<title>MCP App Sandbox</title>"), std::string::npos);
  EXPECT_EQ(render_outer_page(R"(a"b<c>)").find(R"(a"b<c>)"), std::string::npos);
}

TEST(OuterPage, ScriptRelaysMessagesAndStoresTheAppUnderItsOwnPolicy) {
  const std::string policy = build_outer_csp({}, "http://127.0.0.1:5000");
  fakes::TempDir dir;
  ASSERT_TRUE(base::write_file_atomically(dir / "page.html", render_outer_page(policy), base::FileMode::UmaskDefault));
  auto run =
      base::run_process({.program = "node",
                         .args = {(std::filesystem::path(NUVEX_FIXTURES_DIR) / "serve/mcp_app_page.mjs").string(),
                                  (dir / "page.html").string()},
                         .timeout = 30s});
  ASSERT_TRUE(run) << run.error().full_message();
  ASSERT_TRUE(run->status.success()) << run->stderr_data;
  const auto seen = base::Json::parse(run->stdout_data);

  EXPECT_EQ(seen["ready"], base::Json::parse(R"([[{"jsonrpc":"2.0","method":"ui/notifications/sandbox-proxy-ready",
                                                 "params":{}},"*"]])"));
  EXPECT_EQ(seen["scheme"], base::Json::parse(R"(["dark","dark"])"));

  ASSERT_EQ(seen["fetches"].size(), 1U) << seen.dump();
  const auto& fetch = seen["fetches"][0];
  EXPECT_EQ(fetch["url"], "http://127.0.0.1:4000/prefix/mcp-app-guest");
  EXPECT_EQ(fetch["method"], "POST");
  EXPECT_EQ(fetch["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(fetch["body"]["secret"], "s+1");
  EXPECT_EQ(fetch["body"]["csp"], policy);
  // The app's own scheme tag gives way to the host's, right after <head>.
  const auto html = fetch["body"]["html"].get<std::string>();
  EXPECT_TRUE(html.starts_with(
      R"(<html><head><meta name="color-scheme" content="dark"><style id="mcp-app-host-color-scheme">)"))
      << html;
  EXPECT_EQ(html.find(R"(content="light")"), std::string::npos) << html;
  EXPECT_TRUE(html.ends_with("</script><title>t</title></head><body>x</body></html>")) << html;

  EXPECT_EQ(seen["bodyChildren"], 1);
  const auto& iframe = seen["iframe"];
  EXPECT_EQ(iframe["src"], "http://127.0.0.1:5000/mcp-app-guest?nonce=n1");
  EXPECT_EQ(iframe["attributes"]["sandbox"], "allow-scripts allow-same-origin allow-forms");
  EXPECT_EQ(iframe["attributes"]["referrerpolicy"], "no-referrer");
  EXPECT_EQ(iframe["attributes"]["allow"], "camera; clipboard-write");
  EXPECT_EQ(iframe["style"]["background"], "transparent");

  // From the app to the host, and from the host to the app (a theme change
  // too); strangers and non-objects are dropped.
  EXPECT_EQ(seen["toParent"], base::Json::parse(R"([[{"jsonrpc":"2.0","method":"ui/initialize","id":1},"*"]])"));
  EXPECT_EQ(seen["toApp"], base::Json::parse(R"([
      [{"jsonrpc":"2.0","method":"ui/notifications/host-context-changed","params":{"theme":"light"}},"*"],
      [{"jsonrpc":"2.0","id":1,"result":{}},"*"]])"));
  EXPECT_EQ(seen["schemeAfter"], base::Json::parse(R"(["light","light"])"));
  EXPECT_EQ(seen["errors"], base::Json::array());

  // Without "color_scheme" the app's HTML goes as it came.
  EXPECT_EQ(seen["refused"]["storedHtml"], "<p>x</p>");
  const auto alert = base::Json::parse(R"([{"tag":"div","role":"alert","text":"Unable to load MCP app sandbox."}])");
  EXPECT_EQ(seen["refused"]["body"], alert);
  EXPECT_EQ(seen["refused"]["errors"],
            base::Json::parse(R"([["Failed to store MCP app guest HTML:","Failed to store guest HTML: 401"]])"));
  EXPECT_EQ(seen["noUrl"]["body"], alert);
  EXPECT_EQ(seen["noUrl"]["errors"],
            base::Json::parse(R"([["Failed to store MCP app guest HTML:","Guest URL missing from store response"]])"));

  EXPECT_EQ(seen["prelude"]["before"], base::Json::parse(R"(["dark",true,false])"));
  EXPECT_EQ(seen["prelude"]["after"], base::Json::parse(R"(["light",false,true])"));
  EXPECT_EQ(seen["prelude"]["changes"], base::Json::parse("[true]"));
  EXPECT_EQ(seen["prelude"]["other"], true);
}

// A proxy whose clock the test moves.
struct Fixture {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

  ProxyOptions options() const {
    return {.guest_address = "127.0.0.1",
            .clock = [seconds = seconds, epoch = epoch] { return epoch + std::chrono::seconds(seconds->load()); }};
  }
  void advance(std::chrono::seconds by) { seconds->fetch_add(by.count()); }
};

net::ServerRequest request(std::string method, std::string query, std::string peer = "127.0.0.1") {
  net::ServerRequest out;
  out.method = std::move(method);
  out.query = std::move(query);
  out.peer_address = std::move(peer);
  return out;
}

net::ServerRequest store_request(const base::Json& body, std::string peer = "127.0.0.1") {
  auto out = request("POST", "", std::move(peer));
  out.headers.emplace_back("Content-Type", "application/json");
  out.body = body.dump();
  return out;
}

std::string stored_nonce(McpAppProxy& proxy, std::string html) {
  auto answer = proxy.store_guest_html(store_request({{"secret", kSecret}, {"html", std::move(html)}}));
  EXPECT_EQ(answer.status, 200) << answer.body;
  return base::Json::parse(answer.body)["nonce"].get<std::string>();
}

int fetch_status(McpAppProxy& proxy, const std::string& nonce) {
  return proxy.serve_guest_html(request("GET", "nonce=" + nonce)).status;
}

std::shared_ptr<McpAppProxy> start(const Fixture& fixture) {
  auto proxy = McpAppProxy::start(kSecret, fixture.options());
  if (!proxy) throw std::runtime_error(proxy.error().full_message());
  return *proxy;
}

TEST(McpAppProxyChecks, TheSecretComesFirstThenTheLoopbackPeer) {
  Fixture fixture;
  auto proxy = start(fixture);
  const std::string good = "secret=" + net::form_encode(kSecret);
  struct Case {
    std::string query, peer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {good, "127.0.0.5", 200, ""},
      {good, "::1", 200, ""},
      {good, "::ffff:127.0.0.1", 400, "MCP app proxy is only available to loopback clients"},
      {good, "192.168.1.20", 400, "MCP app proxy is only available to loopback clients"},
      {"secret=wrong", "192.168.1.20", 401, "Unauthorized"},
      {"secret=" + net::form_encode(std::string(kSecret) + "x"), "127.0.0.1", 401, "Unauthorized"},
      {"connect_domains=a.b", "127.0.0.1", 400, "Invalid query: missing field `secret`"},
  };
  for (const auto& c : cases) {
    auto answer = proxy->proxy_page(request("GET", c.query, c.peer));
    EXPECT_EQ(answer.status, c.status) << c.query << " from " << c.peer;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }

  struct StoreCase {
    std::string content_type, body, peer;
    int status;
    std::string text;
  };
  const std::string good_body = base::Json{{"secret", kSecret}, {"html", "<p>hi</p>"}}.dump();
  const StoreCase stores[] = {
      {"application/json", good_body, "127.0.0.1", 200, ""},
      {"application/vnd.app+json; charset=utf-8", good_body, "::1", 200, ""},
      {"application/json", good_body, "10.1.2.3", 400, "MCP app guest storage is only available to loopback clients"},
      {"application/json", base::Json{{"secret", "no"}, {"html", ""}}.dump(), "10.1.2.3", 401, "Unauthorized"},
      {"text/plain", good_body, "127.0.0.1", 415, ""},
      {"", good_body, "127.0.0.1", 415, ""},
      {"application/json", "{\"secret\":", "127.0.0.1", 400, ""},
      {"application/json", base::Json{{"secret", kSecret}}.dump(), "127.0.0.1", 422, "missing field `html`"},
      {"application/json", base::Json{{"secret", kSecret}, {"html", 5}}.dump(), "127.0.0.1", 422, "invalid type"},
  };
  for (const auto& c : stores) {
    auto r = request("POST", "", c.peer);
    if (!c.content_type.empty()) r.headers.emplace_back("Content-Type", c.content_type);
    r.body = c.body;
    auto answer = proxy->store_guest_html(r);
    EXPECT_EQ(answer.status, c.status) << c.content_type << " " << c.body << " from " << c.peer;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
  }
}

TEST(McpAppProxyStore, HoldsSixtyFourEntriesForThreeHundredSeconds) {
  Fixture fixture;
  auto proxy = start(fixture);
  // All at one instant: the earliest stored is the one that goes.
  std::vector<std::string> nonces;
  for (int i = 0; i < 65; ++i) nonces.push_back(stored_nonce(*proxy, "<p>" + std::to_string(i) + "</p>"));
  EXPECT_EQ(fetch_status(*proxy, nonces[0]), 404);
  for (int i = 1; i < 65; ++i) ASSERT_EQ(fetch_status(*proxy, nonces[i]), 200) << i;

  Fixture timed;
  auto aging = start(timed);
  const auto first = stored_nonce(*aging, "<p>first</p>");
  timed.advance(100s);
  const auto second = stored_nonce(*aging, "<p>second</p>");
  timed.advance(199s);  // 299 s after the first
  auto again = aging->serve_guest_html(request("GET", "nonce=" + first));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "<p>first</p>");
  EXPECT_EQ(fetch_status(*aging, first), 200);  // fetching leaves it in place
  timed.advance(1s);
  auto gone = aging->serve_guest_html(request("GET", "nonce=" + first));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Guest content not found");
  EXPECT_EQ(fetch_status(*aging, second), 200);
  timed.advance(100s);
  EXPECT_EQ(fetch_status(*aging, second), 404);

  auto missing = aging->serve_guest_html(request("GET", "other=1"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Invalid query: missing field `nonce`");
}

TEST(McpAppProxyStart, AGuestServerThatCannotListenIsTheError) {
  auto failed = routes(kSecret, {.guest_address = "192.0.2.1", .clock = {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to bind MCP app guest server");
}

// The routes on a real server, asked with the real client (and curl where a
// source address matters).
class McpAppProxyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto proxy_routes = routes(kSecret);
    ASSERT_TRUE(proxy_routes) << proxy_routes.error().full_message();
    net::HttpServerOptions options;
    options.address = "127.0.0.5";
    options.routes = std::move(*proxy_routes);
    auto started = net::HttpServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error().full_message();
    server_.emplace(std::move(*started));
  }

  std::string url(const std::string& path_and_query) const {
    return "http://127.0.0.5:" + std::to_string(server_->port()) + path_and_query;
  }

  net::HttpResponse send(net::HttpRequest request) const {
    request.timeout = 10s;
    auto response = client_.send(request);
    if (!response) throw std::runtime_error(response.error().full_message());
    return std::move(*response);
  }

  net::HttpResponse store(base::Json body) const {
    return send({.method = "POST",
                 .url = url("/mcp-app-guest"),
                 .headers = {{"Content-Type", "application/json"}},
                 .body = body.dump()});
  }

  std::optional<net::HttpServer> server_;
  net::HttpClient client_;
};

TEST_F(McpAppProxyServer, TheOuterPageCarriesTheDeclaredDomainsPolicy) {
  const std::string query = "?secret=" + net::form_encode(kSecret) +
                            "&resource_domains=" + net::form_encode("CDN.A.B, bad source,https://x.y/z") +
                            "&connect_domains=" + net::form_encode("wss://api.a.b:+443") + "&unrelated=1";
  auto page = send({.url = url("/mcp-app-proxy" + query)});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(page.body.find("{{OUTER_CSP}}"), std::string::npos);

  const auto guest_port = port_after(page.body, "frame-src 'self' http://127.0.0.1:");
  ASSERT_FALSE(guest_port.empty()) << page.body.substr(0, 600);
  const auto guest_origin = "http://127.0.0.1:" + guest_port;
  EXPECT_NE(guest_port, std::to_string(server_->port()));
  const auto policy = build_outer_csp({.connect = {"wss://api.a.b:+443"},
                                       .resource = {"cdn.a.b", "https://x.y"},
                                       .frame = {},
                                       .base_uri = {},
                                       .script = {}},
                                      guest_origin);
  EXPECT_NE(page.body.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">"),
            std::string::npos)
      << page.body.substr(0, 900);

  // A peer on another loopback address is served too; the wrong secret is
  // refused before anything else.
  auto run = base::run_process({.program = "curl",
                                .args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.5",
                                         url("/mcp-app-proxy" + query)},
                                .timeout = 20s});
  ASSERT_TRUE(run) << run.error().full_message();
  EXPECT_EQ(run->stdout_data, "200");
  auto wrong = send({.url = url("/mcp-app-proxy?secret=nope")});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "Unauthorized");
  EXPECT_EQ(send({.url = url("/mcp-app-proxy")}).status, 400);
  EXPECT_EQ(send({.method = "POST", .url = url("/mcp-app-proxy" + query)}).status, 405);
}

TEST_F(McpAppProxyServer, StoredHtmlIsServedFromTheGuestServerUnderItsPolicy) {
  auto stored = store({{"secret", kSecret}, {"html", "<p>app</p>"}, {"csp", "default-src 'none'"}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.header("content-type"), "application/json");
  auto reply = base::Json::parse(stored.body);
  const auto nonce = reply["nonce"].get<std::string>();
  const auto guest_url = reply["guestUrl"].get<std::string>();
  EXPECT_TRUE(is_lowercase_uuid_v4(nonce)) << nonce;
  const auto guest_port = port_after(guest_url, "http://127.0.0.1:");
  ASSERT_FALSE(guest_port.empty()) << guest_url;
  EXPECT_NE(guest_port, std::to_string(server_->port()));
  EXPECT_EQ(guest_url, "http://127.0.0.1:" + guest_port + "/mcp-app-guest?nonce=" + nonce);

  for (int i = 0; i < 2; ++i) {
    auto guest = send({.url = guest_url});
    EXPECT_EQ(guest.status, 200);
    EXPECT_EQ(guest.body, "<p>app</p>");
    EXPECT_EQ(guest.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(guest.header("referrer-policy"), "strict-origin");
    EXPECT_EQ(guest.header("content-security-policy"), "default-src 'none'");
  }
  auto head = send({.method = "HEAD", .url = guest_url});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto plain = store({{"secret", kSecret}, {"html", "<p>plain</p>"}});
  auto plain_guest = send({.url = base::Json::parse(plain.body)["guestUrl"].get<std::string>()});
  EXPECT_EQ(plain_guest.status, 200);
  EXPECT_FALSE(plain_guest.header("content-security-policy"));

  auto broken = store({{"secret", kSecret}, {"html", "<p>x</p>"}, {"csp", "default-src 'none'\nx: y"}});
  auto broken_guest = send({.url = base::Json::parse(broken.body)["guestUrl"].get<std::string>()});
  EXPECT_EQ(broken_guest.status, 400);
  EXPECT_EQ(broken_guest.body, "Invalid CSP");

  const auto base = guest_url.substr(0, guest_url.find('?'));
  auto unknown = send({.url = base + "?nonce=00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Guest content not found");
  EXPECT_EQ(send({.url = base}).status, 400);

  auto refused = store({{"secret", "nope"}, {"html", "<p>x</p>"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized");
}

}  // namespace
}  // namespace nuvex::acp::transport::mcp_app_proxy
