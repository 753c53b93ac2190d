#include "net/websocket_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "fakes/fake_live_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/test_pki.hpp"

namespace nuvex::net {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAttach = "/v1/live/sessions/s1/attach";
const Headers kAuth = {{"Authorization", "Bearer sk-test"}};

std::unique_ptr<WebSocketClient> open(const fakes::FakeLiveServer& server, const Headers& headers = kAuth,
                                      WebSocketClientOptions options = {}) {
  auto request = WebSocketRequest::create(server.ws_url(kAttach), headers);
  EXPECT_TRUE(request) << request.error().message();
  auto client = WebSocketClient::connect(*request, options);
  EXPECT_TRUE(client) << client.error().full_message();
  return client ? std::move(*client) : nullptr;
}

TEST(WebSocketRequest, RefusesBadTargetsAndHeadersBeforeConnecting) {
  struct Case {
    std::string url;
    Headers headers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/x", {}, "URL scheme is not ws or wss: http"},
      {"ws://127.0.0.1:1/x", {{"Bad Name", "v"}}, "invalid HTTP header name"},
      {"ws://127.0.0.1:1/x", {{"X-Key", "secret\r\nInjected: 1"}}, "invalid HTTP header value"},
  };
  for (const auto& c : cases) {
    auto request = WebSocketRequest::create(c.url, c.headers);
    ASSERT_FALSE(request) << c.url;
    EXPECT_EQ(request.error().message(), c.error);
    EXPECT_EQ(request.error().full_message().find("secret"), std::string::npos);
  }
  auto request = WebSocketRequest::create("wss://[::1]/a/b?c=d", {{"user-agent", "one"}, {"User-Agent", "two"}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->host(), "::1");
  EXPECT_EQ(request->port(), "443");
  EXPECT_EQ(request->target(), "/a/b?c=d");
  EXPECT_EQ(request->headers(), (Headers{{"User-Agent", "two"}}));
}

TEST(WebSocketClient, ReceivesTextAndBinarySkipsPingsAndReportsThePeersClose) {
  fakes::FakeLiveServer server(json{
      {"onAttach",
       json::array(
           {{{"text", {{"type", "one"}}}}, {{"ping", true}}, {{"binary", {{"type", "info"}}}}, {{"close", 1000}}})}});
  auto client = open(server);
  ASSERT_TRUE(client);
  auto first = client->receive();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE((*first)->binary);
  EXPECT_EQ(json::parse((*first)->data), json({{"type", "one"}}));
  auto second = client->receive();
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->binary);
  EXPECT_EQ(json::parse((*second)->data), json({{"type", "info"}}));
  for (int i = 0; i < 2; ++i) {
    auto end = client->receive();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  EXPECT_TRUE(client->close(base::deadline_after(5s)));
}

TEST(WebSocketClient, SendsTheCallersHeadersAndFramesAndLosesNothingToAGivenUpReceive) {
  fakes::FakeLiveServer server(json{{"echo", true}});
  auto client = open(server, {{"Authorization", "Bearer sk-test"}, {"User-Agent", "nuvex-test"}});
  ASSERT_TRUE(client);
  auto timed_out = client->receive({}, base::deadline_after(50ms));
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find<base::Elapsed>(), nullptr);
  EXPECT_FALSE(client->try_receive());
  ASSERT_TRUE(client->send_text(R"({"n":1})"));
  ASSERT_TRUE(client->send_text(R"({"n":2})"));
  for (int n = 1; n <= 2; ++n) {
    auto echoed = client->receive({}, base::deadline_after(10s));
    ASSERT_TRUE(echoed && *echoed);
    EXPECT_EQ(json::parse((*echoed)->data)["n"], n);
  }
  ASSERT_TRUE(client->close(base::deadline_after(5s)));
  auto attach = server.log_of("attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["path"], kAttach);
  EXPECT_EQ(attach[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(attach[0]["headers"]["user-agent"], "nuvex-test");
  EXPECT_EQ(server.log_of("frame").size(), 2u);
}

TEST(WebSocketClient, AMessageOverTheCapFailsTheReadInsteadOfGrowing) {
  fakes::FakeLiveServer server(json{{"onAttach", json::array({{{"bigBytes", 4096}}})}});
  auto client = open(server, kAuth, {.max_message_bytes = 1024});
  ASSERT_TRUE(client);
  auto got = client->receive({}, base::deadline_after(10s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "WebSocket message is larger than 1024 bytes");
  EXPECT_FALSE(client->receive());  // and again
}

TEST(WebSocketClient, APeerSendingFasterThanItIsReadWaitsAndNothingIsLost) {
  // 128 MiB in all, far more than the client may hold for a receiver.
  constexpr int kCount = 2048;
  fakes::FakeLiveServer server(json{{"quiet", true}, {"onAttach", json::array({{{"flood", {{"bytes", 65536}, {"count", kCount}}}}})}});
  auto client = open(server);
  ASSERT_TRUE(client);
  // Nothing is received for a while: the peer cannot get its flood out.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(server.log_of("flooded").empty()) << "the client took the whole flood without being read";
  for (int i = 0; i < kCount; ++i) {
    auto got = client->receive({}, base::deadline_after(30s));
    ASSERT_TRUE(got && *got) << i << ": " << (got ? "end" : got.error().message());
    ASSERT_EQ(json::parse((*got)->data)["event_id"], "usage_" + std::to_string(i));
  }
  ASSERT_TRUE(server.wait_for([](const auto& s) { return !s.log_of("flooded").empty(); }));
  EXPECT_EQ(server.log_of("flooded")[0]["sent"], kCount);
}

TEST(WebSocketClient, BytesThatAreNoFrameEndTheConnectionThoughThePeerNeverAnswersTheClose) {
  const struct {
    const char* what;
    const char* bytes;
  } cases[] = {
      // FIN, RSV1-3 set, opcode 0x3 (reserved), unmasked, no payload.
      {"reserved bits and opcode", "f300"},
      // A text frame announcing 2^62 bytes.
      {"a length of 2^62", "817f4000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeLiveServer server(
        json{{"onAttach", json::array({{{"text", {{"type", "one"}}}}, {{"rawBytes", c.bytes}}})}});
    auto client = open(server);
    ASSERT_TRUE(client);
    auto first = client->receive({}, base::deadline_after(10s));
    ASSERT_TRUE(first && *first);
    // Bounded so that a regression fails here instead of hanging.
    auto got = client->receive({}, base::deadline_after(60s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().find<base::Elapsed>(), nullptr) << "the connection was left open";
    EXPECT_TRUE(got.error().message().starts_with("WebSocket")) << got.error().message();
    EXPECT_FALSE(client->send_text("{}"));
    EXPECT_TRUE(client->close(base::deadline_after(10s)));
  }
}

TEST(WebSocketClient, AHandshakeThatNeverEndsTimesOutAndARefusalFails) {
  fakes::FakeLiveServer held(json{{"holdHandshake", true}});
  auto request = WebSocketRequest::create(held.ws_url(kAttach), kAuth);
  ASSERT_TRUE(request);
  auto client = WebSocketClient::connect(*request, {.connect_timeout = 300ms});
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().find<base::Elapsed>(), nullptr) << client.error().full_message();

  fakes::FakeLiveServer refusing(json{{"refuseAttach", 5}});
  request = WebSocketRequest::create(refusing.ws_url(kAttach), kAuth);
  ASSERT_TRUE(request);
  client = WebSocketClient::connect(*request);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().find<base::Elapsed>(), nullptr);
  EXPECT_TRUE(client.error().message().starts_with("WebSocket handshake failed")) << client.error().message();
}

TEST(WebSocketClient, WssChecksTheServerAgainstTheTrustStore) {
  fakes::TestPki pki;
  ASSERT_TRUE(pki.made());
  fakes::FakeLiveServer server(json{{"echo", true}}, &pki);
  auto request = WebSocketRequest::create(server.ws_url(kAttach), kAuth);
  ASSERT_TRUE(request);
  {
    testing::ScopedEnv store("SSL_CERT_FILE", pki.file("other.pem").c_str());
    auto untrusted = WebSocketClient::connect(*request);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message().starts_with("TLS handshake failed")) << untrusted.error().message();
  }
  testing::ScopedEnv store("SSL_CERT_FILE", pki.file("ca.pem").c_str());
  auto client = WebSocketClient::connect(*request);
  ASSERT_TRUE(client) << client.error().full_message();
  ASSERT_TRUE((*client)->send_text("{}"));
  auto echoed = (*client)->receive({}, base::deadline_after(10s));
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ((*echoed)->data, "{}");
}

}  // namespace
}  // namespace nuvex::net
