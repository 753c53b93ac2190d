#include "providers/live/live_transport_websocket.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_live_server.hpp"
#include "providers/live/live_session.hpp"
#include "providers/live/openai_live.hpp"

namespace nuvex::providers::live {
namespace {

using base::Json;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAttach = "/v1/live/sessions/s1/attach";
const net::Headers kAuth = {{"Authorization", "Bearer sk-test"}};

// Waits for the next thing `try_receive` has, as the session actor does.
LiveReceived receive(WebSocketLiveTransport& transport) {
  auto signal = std::make_shared<base::ChannelSignal>();
  transport.attach(signal);
  for (;;) {
    const auto seen = signal->sequence();
    if (auto got = transport.try_receive()) return std::move(*got);
    if (!signal->wait_changed(seen, {}, base::deadline_after(10s))) return base::fail("nothing arrived");
  }
}

TEST(WebSocketLiveTransport, ReadsJsonFromTextAndBinaryFramesAndEndsOnTheClose) {
  fakes::FakeLiveServer server(json{{"onAttach", json::array({{{"text", {{"type", "a"}}}},
                                                              {{"ping", true}},
                                                              {{"binary", {{"type", "info"}}}},
                                                              {{"raw", "not json"}},
                                                              // the close waits for the hello: a close
                                                              // met mid-write cancels the write
                                                              {{"awaitReceived", 1}},
                                                              {{"close", 1000}}})}});
  auto transport = WebSocketLiveTransport::connect(server.ws_url(kAttach), kAuth, {Json{{"type", "hello"}}});
  ASSERT_TRUE(transport) << transport.error().full_message();
  auto& t = **transport;
  EXPECT_EQ(receive(t).value(), Json({{"type", "a"}}));
  EXPECT_EQ(receive(t).value(), Json({{"type", "info"}}));
  auto garbage = receive(t);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().message().find("syntax error"), std::string::npos) << garbage.error().message();
  auto end = receive(t);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end);
  EXPECT_TRUE(t.close(base::deadline_after(5s)));
  ASSERT_TRUE(server.wait_for([](auto& s) { return !s.log_of("frame").empty(); }));
  EXPECT_EQ(server.log_of("frame")[0]["text"], R"({"type":"hello"})");
}

TEST(WebSocketLiveTransport, OpeningFailuresAreNamed) {
  auto bad_header = WebSocketLiveTransport::connect("ws://127.0.0.1:1/x", {{"Bad Name", "v"}}, {});
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().message(), "invalid HTTP header name");

  fakes::FakeLiveServer refusing(json{{"refuseAttach", 9}});
  auto refused = WebSocketLiveTransport::connect(refusing.ws_url(kAttach), kAuth, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "live WebSocket connection failed");
  EXPECT_EQ(refused.error().full_message().find("sk-test"), std::string::npos);

  fakes::FakeLiveServer held(json{{"holdHandshake", true}});
  auto timed_out = WebSocketLiveTransport::connect(held.ws_url(kAttach), kAuth, {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "live WebSocket connection timed out");
  EXPECT_NE(timed_out.error().find<base::Elapsed>(), nullptr);
}

TEST(WebSocketLiveTransport, AFrameOverSixteenMebibytesEndsTheSessionAsATransportFailure) {
  fakes::FakeLiveServer server(json{{"onAttach", json::array({{{"bigBytes", 16 * 1024 * 1024 + 1}}})}});
  auto transport = WebSocketLiveTransport::connect(server.ws_url(kAttach), kAuth, {});
  ASSERT_TRUE(transport);
  auto session = LiveSession<OpenAiLiveProtocol>::connect(std::make_shared<const OpenAiLiveProtocol>(), *transport);
  auto end = session.wait_for_end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "WebSocket message is larger than 16777216 bytes");
  EXPECT_EQ(session.outcome()->reason, LiveSessionEndReason::TransportFailed);
}

}  // namespace
}  // namespace nuvex::providers::live
