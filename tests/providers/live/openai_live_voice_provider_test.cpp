#include "providers/live/openai_live_voice_provider.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes/fake_live_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers::live {
namespace {

using base::Json;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDeliveryFailure = "could not deliver";

std::shared_ptr<OpenAiLiveVoiceProvider> provider_for(const fakes::FakeLiveServer& server,
                                                      std::string key = "sk-test") {
  auto endpoints = openai_live_endpoints(server.host());
  EXPECT_TRUE(endpoints) << endpoints.error().message();
  auto provider = OpenAiLiveVoiceProvider::create(std::move(key), "marin", "be brief", kDeliveryFailure, *endpoints);
  EXPECT_TRUE(provider) << provider.error().message();
  return *provider;
}

WebRtcOffer offer() { return *WebRtcOffer::create("v=0\r\no=- offer\r\n"); }

json transcript(const std::string& id, const std::string& text) {
  return {{"text",
           {{"type", "session.input_transcript.delta"},
            {"event_id", id},
            {"delta", text},
            {"start_ms", 0},
            {"end_ms", 10}}}};
}

TEST(OpenAiLiveEndpoints, TakeHttpsOrLoopbackHttpOnly) {
  auto https = openai_live_endpoints("https://api.example.com//");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->https, "https://api.example.com/v1/live/sessions");
  EXPECT_EQ(https->wss, "wss://api.example.com/v1/live/sessions");
  auto loopback = openai_live_endpoints("http://127.0.0.1:8080");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->wss, "ws://127.0.0.1:8080/v1/live/sessions");
  for (const char* refused : {"http://api.example.com", "ftp://127.0.0.1", "http://127.example.com"}) {
    EXPECT_FALSE(openai_live_endpoints(refused)) << refused;
  }

  fakes::SettingsRoot root;
  EXPECT_EQ(configured_openai_live_endpoints()->https, "https://api.openai.com/v1/live/sessions");
  testing::ScopedEnv host("OPENAI_LIVE_HOST", "http://localhost:9");
  EXPECT_EQ(configured_openai_live_endpoints()->https, "http://localhost:9/v1/live/sessions");
}

TEST(OpenAiLiveConnectors, RefuseBlankInputAndEncodeTheSessionId) {
  OpenAiLiveClient client("k", {"https://h/v1/live/sessions", "wss://h/v1/live/sessions//"});
  EXPECT_EQ(client.headers(), (net::Headers{{"Authorization", "Bearer k"}}));
  auto attach = client.existing_session("a b/c~").request();
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->url, "wss://h/v1/live/sessions/a%20b%2Fc~/attach");
  EXPECT_TRUE(attach->initial.empty());
  EXPECT_EQ(client.existing_session(" \t").request().error().message(), "OpenAI Live session ID is empty");
  EXPECT_EQ(client.webrtc({}).request(" ").error().message(), "WebRTC SDP offer is empty");

  struct Case {
    std::string key, voice, error;
  };
  for (const auto& c :
       std::vector<Case>{{" ", "", "OpenAI API key is empty"}, {"k", "\n", "OpenAI Live voice is empty"}}) {
    auto made = OpenAiLiveVoiceProvider::create(c.key, c.voice, "", "", {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST(OpenAiLiveVoiceProvider, StartPostsTheOfferAndAttachesAfterTwoRefusals) {
  fakes::FakeLiveServer server(json{{"refuseAttach", 2}});
  auto provider = provider_for(server);
  auto started =
      provider->start(offer(), {{"list the files", conversation::Role::User}, {"ok", conversation::Role::Assistant}});
  ASSERT_TRUE(started) << started.error().full_message();
  EXPECT_EQ(started->answer.sdp(), "v=0\r\no=- answer\r\n");

  auto posts = server.log_of("post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()),
            json::parse(R"({"session":{"model":"gpt-live-1","instructions":"be brief","input":[
              {"type":"message","role":"user","content":[{"type":"input_text","text":"list the files"}]},
              {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}],
              "delegation":{"type":"client"},"audio":{"output":{"voice":"marin"}}},
              "transport":{"type":"webrtc","sdp":"v=0\r\no=- offer\r\n"}})"));
  auto attaches = server.log_of("attach");
  ASSERT_EQ(attaches.size(), 3u);
  EXPECT_EQ(attaches[2]["path"], "/v1/live/sessions/sess_1/attach");
  EXPECT_EQ(attaches[2]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_TRUE(started->connection->stop());
  EXPECT_EQ(server.events_of("session.close").size(), 1u);
}

TEST(OpenAiLiveVoiceProvider, AnAnswerOutOfBoundsFailsAndClosesTheNegotiatedSession) {
  {
    fakes::FakeLiveServer server(json{{"answer", {{"sdpBytes", 262145}}}});
    auto started = provider_for(server)->start(offer(), {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "OpenAI Live returned an invalid WebRTC answer");
    EXPECT_EQ(server.events_of("session.close").size(), 1u);
  }
  fakes::FakeLiveServer largest(json{{"answer", {{"sdpBytes", 262144}}}});
  auto started = provider_for(largest)->start(offer(), {});
  ASSERT_TRUE(started) << started.error().full_message();
  EXPECT_EQ(started->answer.sdp().size(), 262144u);
}

TEST(OpenAiLiveVoiceProvider, ASessionThatCannotBeAttachedIsReportedAsLeftOpen) {
  struct Case {
    json answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"sdpBytes", 262145}}, "OpenAI Live returned an invalid WebRTC answer"},
      {json::object(), "live WebSocket connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fakes::FakeLiveServer server(json{{"answer", c.answer}, {"refuseAttach", 1000}});
    base::log::Capture capture;
    auto started = provider_for(server)->start(offer(), {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records().back().message,
              "OpenAI Live session sess_1 was left open: the sideband could not attach");
    EXPECT_GT(server.log_of("attach").size(), 2u);
  }
}

TEST(OpenAiLiveVoiceProvider, NegotiationFailuresKeepTheKeyToThemselves) {
  struct Case {
    std::string name;
    json answer;
    std::string key;
    std::string error;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"no session id",
       {{"body", {{"transport", {{"sdp", "x"}}}}}},
       "sk-test",
       "OpenAI Live event is missing session.id"},
      {"blank answer",
       {{"body", {{"session", {{"id", "s"}}}, {"transport", {{"sdp", " "}}}}}},
       "sk-test",
       "OpenAI Live field transport.sdp is empty"},
      {"redirect", {{"status", 307}, {"location", "http://127.0.0.1:1/elsewhere"}}, "sk-test", "Request failed"},
      {"wrong key", json::object(), "sk-wrong-key", "Authentication error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeLiveServer server(json{{"answer", c.answer}});
    auto started = provider_for(server, c.key)->start(offer(), {});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with(c.error)) << started.error().message();
    EXPECT_EQ(started.error().full_message().find(c.key), std::string::npos);
    EXPECT_EQ(server.log_of("post").size(), 1u);
    EXPECT_TRUE(server.log_of("attach").empty());
  }
}

TEST(OpenAiProviderConnection, MapsEventsAndKeepsThoseMetWhileAnUpdateWaits) {
  fakes::FakeLiveServer server(
      json{{"onAttach", json::array({{{"text",
                                       {{"type", "session.delegation.created"},
                                        {"event_id", "e1"},
                                        {"delegation", {{"id", "d-resp"}, {"target", "responses"}}},
                                        {"offset_ms", 5}}}},
                                     {{"text",
                                       {{"type", "session.delegation.created"},
                                        {"event_id", "e2"},
                                        {"delegation", {{"id", "d1"}, {"target", "client"}}},
                                        {"offset_ms", 7}}}}})},
           {"beforeAck", json::array({transcript("t1", "hello")})}});
  auto started = provider_for(server)->start(offer(), {});
  ASSERT_TRUE(started) << started.error().full_message();
  auto& connection = *started->connection;
  EXPECT_EQ(connection.next_event(), ProviderConnectionEvent(connection_event::Delegation{"e2", "d1", 7}));
  auto delivered = connection.send_delegation_update({"d1", "done"});
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(*delivered, DelegationDelivery::Confirmed);
  EXPECT_EQ(connection.next_event(),
            ProviderConnectionEvent(connection_event::Transcript{"t1", "hello", 0, 10, TranscriptDirection::Input}));
  auto appends = server.events_of("session.commentary.append");
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0]["delegation_id"], "d1");
  EXPECT_EQ(appends[0]["content"], "done");
  ASSERT_TRUE(connection.stop());
  EXPECT_EQ(connection.next_event(), ProviderConnectionEvent(connection_event::Ended{}));
}

TEST(OpenAiProviderConnection, ARefusedUpdateSendsTheDeliveryFailureText) {
  fakes::FakeLiveServer server(json{{"commentary", "error"}});
  auto started = provider_for(server)->start(offer(), {});
  ASSERT_TRUE(started);
  auto delivered = started->connection->send_delegation_update({"d1", "result"});
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(*delivered, DelegationDelivery::Unconfirmed);
  auto appends = server.events_of("session.commentary.append");
  ASSERT_EQ(appends.size(), 2u);
  EXPECT_EQ(appends[1]["content"], kDeliveryFailure);
  EXPECT_TRUE(appends[1]["delegation_id"].is_null());
}

TEST(OpenAiProviderConnection, SilenceLeavesTheUpdateUnconfirmedAndAStopUnacknowledgedFails) {
  fakes::FakeLiveServer server(json{{"commentary", "none"}, {"close", "none"}});
  auto started = provider_for(server)->start(offer(), {});
  ASSERT_TRUE(started);
  auto delivered = started->connection->send_delegation_update({"d1", "result"});
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, DelegationDelivery::Unconfirmed);
  EXPECT_EQ(server.events_of("session.commentary.append").size(), 1u);
  auto stopped = started->connection->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "live session close acknowledgement timed out");
  EXPECT_EQ(started->connection->next_event(), ProviderConnectionEvent(connection_event::Failed{}));
}

TEST(OpenAiProviderConnection, AGarbageFrameOrThePeersCloseFailsTheConnection) {
  for (const json& frame : {json{{"raw", "{{"}}, json{{"close", 1000}}}) {
    SCOPED_TRACE(frame.dump());
    fakes::FakeLiveServer server(json{{"onAttach", json::array({transcript("t1", "hi"), frame})}});
    auto started = provider_for(server)->start(offer(), {});
    ASSERT_TRUE(started);
    EXPECT_TRUE(std::holds_alternative<connection_event::Transcript>(started->connection->next_event()));
    EXPECT_EQ(started->connection->next_event(), ProviderConnectionEvent(connection_event::Failed{}));
    auto update = started->connection->send_delegation_update({"d1", "x"});
    ASSERT_FALSE(update);
  }
}

}  // namespace
}  // namespace nuvex::providers::live
