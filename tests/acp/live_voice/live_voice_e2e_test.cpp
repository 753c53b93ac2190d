// Live voice through `nuvex acp` under the protocol library's own client
// (tests/acp/live_voice_e2e.mjs), the realtime API fake standing in for the
// voice service and a scripted model for the session's main agent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "acp/live_voice/configured.hpp"
#include "acp/live_voice/transcript.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/fake_live_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp::live_voice {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::OpenAiReply;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "live_voice_e2e.mjs";
constexpr const char* kKey = "sk-live-e2e";

Json text_frame(Json event) { return Json{{"text", std::move(event)}}; }
Json transcript(const std::string& type, const std::string& id, const std::string& delta, int end) {
  return text_frame({{"type", type}, {"event_id", id}, {"delta", delta}, {"start_ms", 0}, {"end_ms", end}});
}
Json delegation(const std::string& event_id, const std::string& id, int offset) {
  return text_frame({{"type", "session.delegation.created"},
                     {"event_id", event_id},
                     {"delegation", {{"id", id}, {"target", "client"}}},
                     {"offset_ms", offset}});
}

// The user asks for the files, the voice model answers, and then delegates,
// twice under two event ids.
Json spoken_request() {
  return Json::array({transcript("session.input_transcript.delta", "ev_1", "please list ", 1000),
                      transcript("session.input_transcript.delta", "ev_2", "the files", 1500),
                      delegation("ev_3", "del_1", 1500), delegation("ev_4", "del_1", 1500),
                      transcript("session.output_transcript.delta", "ev_5", "One moment.", 2000)});
}

class LiveVoiceEndToEnd : public ::testing::Test {
 protected:
  Json drive(const std::string& scenario, const fakes::FakeLiveServer& live, cli::testing::EnvList extra = {}) {
    const fs::path result = root_.path() / ("result-" + scenario + std::to_string(++runs_) + ".json");
    cli::testing::EnvList env = {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                 {"RESULT_FILE", result.string()},
                                 {"LIVE_SCENARIO", scenario},
                                 {"LIVE_LOG", live.log_path().string()},
                                 {"NUVEX_PROVIDER", "openai"},
                                 {"NUVEX_MODEL", "gpt-4o"},
                                 {"OPENAI_HOST", model_.origin()},
                                 {"OPENAI_LIVE_HOST", live.host()},
                                 {"NUVEX_DISABLE_SESSION_NAMING", "true"}};
    // Later entries win, so a case can replace the defaults below.
    const cli::testing::EnvList defaults = {
        {"OPENAI_API_KEY", kKey}, {"NUVEX_MODE", "auto"}, {"NUVEX_LIVE_VOICE_ENABLED", "TRUE"}};
    for (const auto& d : defaults) {
      bool replaced = false;
      for (const auto& e : extra) replaced = replaced || e.first == d.first;
      if (!replaced) env.push_back(d);
    }
    for (auto& e : extra) env.push_back(std::move(e));
    const fs::path record = root_.path() / ("record-" + std::to_string(runs_));
    auto run = cli::testing::run_nuvex(
        root_.path(), {kScript.string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"}, env, "node");
    EXPECT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n" << fakes::read_file(record / "agent.stderr");
    // The key goes to the API host and nowhere else: not into any log.
    EXPECT_EQ(fakes::read_file(record / "agent.stderr").find(kKey), std::string::npos);
    if (fs::exists(root_.path() / "state")) {
      for (const auto& entry : fs::recursive_directory_iterator(root_.path() / "state")) {
        if (entry.is_regular_file()) {
          EXPECT_EQ(fakes::read_file(entry.path()).find(kKey), std::string::npos) << entry.path();
        }
      }
    }
    auto parsed = base::parse_json(fakes::read_file(result));
    if (!parsed) {
      ADD_FAILURE() << "no result";
      return Json::object();
    }
    return std::move(*parsed);
  }

  std::vector<conversation::Message> stored(const std::string& session_id) {
    auto sessions = session::SessionManager::create(root_.path() / "data");
    if (!sessions) return {};
    auto s = sessions->get_session(session_id, true, {});
    return s && s->conversation ? s->conversation->messages() : std::vector<conversation::Message>{};
  }

  fakes::TempDir root_{"live-voice-e2e"};
  int runs_ = 0;
  std::string long_answer_ = [] {
    std::string text = "Here are the files:";
    for (int i = 0; i < 2000; ++i) text += " file";
    return text;
  }();
  fakes::ScriptedOpenAiServer model_{{OpenAiReply::text(long_answer_)}};
};

std::string text_of(const conversation::Message& m) {
  std::string out;
  for (const auto& block : m.content)
    if (const auto* t = block.as<mcp::TextContent>()) out += t->text;
  return out;
}

TEST_F(LiveVoiceEndToEnd, AvailabilityNamesTheFirstReasonAgainst) {
  fakes::FakeLiveServer live;
  struct Case {
    cli::testing::EnvList env;
    Json want;
  };
  const Json disabled = {{"status", "unavailable"}, {"message", "Live voice is disabled"}};
  const Case cases[] = {
      {{}, {{"status", "ready"}, {"message", "Start Live voice"}}},
      {{{"NUVEX_LIVE_VOICE_ENABLED", "yes"}}, disabled},
      {{{"NUVEX_LIVE_VOICE_ENABLED", " true"}}, disabled},
      {{{"NUVEX_LIVE_VOICE_ENABLED", "2"}}, disabled},
      {{{"NUVEX_LIVE_VOICE_ENABLED", "1.0"}}, disabled},
      {{{"OPENAI_API_KEY", "  "}}, {{"status", "unavailable"}, {"message", "Live voice provider is not configured"}}},
      {{{"NUVEX_MODE", "approve"}}, {{"status", "unavailable"}, {"message", "Live voice requires Autonomous mode"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? std::string("defaults") : c.env[0].first + "=" + c.env[0].second);
    auto result = drive("availability", live, c.env);
    EXPECT_EQ(result["availability"], (Json{{"result", c.want}}));
  }
}

TEST_F(LiveVoiceEndToEnd, ASpokenRequestRunsOneTurnOfTheMainAgentAndItsResultIsSpokenBack) {
  fakes::FakeLiveServer live({{"key", kKey}, {"refuseAttach", 2}, {"onAttach", spoken_request()}});
  auto result = drive("main", live);

  // Signalling: the offer and the session's configuration, with the key.
  ASSERT_EQ(result["start"]["result"]["answerSdp"], "v=0\r\no=- answer\r\n");
  EXPECT_TRUE(result["start"]["result"]["interactionId"].get<std::string>().starts_with("live_"));
  auto posts = live.log_of("post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/v1/live/sessions");
  EXPECT_EQ(posts[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>()),
            (Json{{"session",
                   {{"model", "gpt-live-1"},
                    {"instructions", kLiveVoiceInstructions},
                    {"input", Json::array()},
                    {"delegation", {{"type", "client"}}},
                    {"audio", {{"output", {{"voice", "marin"}}}}}}},
                  {"transport", {{"type", "webrtc"}, {"sdp", "v=0\r\no=- offer\r\n"}}}}));
  // The sideband attaches on the third attempt, with the same key.
  auto attaches = live.log_of("attach");
  ASSERT_EQ(attaches.size(), 3u);
  EXPECT_EQ(attaches[2]["path"], "/v1/live/sessions/sess_1/attach");
  EXPECT_EQ(attaches[2]["headers"]["authorization"], std::string("Bearer ") + kKey);

  // The transcript, one message id per stretch of speech.
  std::vector<Json> chunks;
  for (const auto& u : result["updates"]) {
    const std::string kind = u["sessionUpdate"];
    if ((kind == "user_message_chunk" || kind == "agent_message_chunk") &&
        u.value("messageId", std::string()).starts_with("msg_live_"))
      chunks.push_back(u);
  }
  ASSERT_EQ(chunks.size(), 3u) << result["updates"].dump();
  EXPECT_EQ(chunks[0]["sessionUpdate"], "user_message_chunk");
  EXPECT_EQ(chunks[0]["content"]["text"], "please list ");
  EXPECT_EQ(chunks[1]["content"]["text"], "the files");
  EXPECT_EQ(chunks[0]["messageId"], chunks[1]["messageId"]);
  EXPECT_EQ(chunks[2]["sessionUpdate"], "agent_message_chunk");
  EXPECT_EQ(chunks[2]["content"]["text"], "One moment.");
  EXPECT_NE(chunks[2]["messageId"], chunks[0]["messageId"]);

  // One turn of the main agent for the twice-sent delegation.
  auto calls = model_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string instruction =
      "Live conversation context:\nUser: please list the files\nBased on this conversation, identify and complete "
      "the user's request.";
  EXPECT_NE(calls[0].body.find(Json(instruction).dump().substr(1, instruction.size())), std::string::npos);

  // Its result goes back cut to fit.
  auto appends = live.events_of("session.commentary.append");
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0]["delegation_id"], "del_1");
  const std::string spoken = appends[0]["content"];
  EXPECT_TRUE(spoken.starts_with("Here are the files: file file"));
  EXPECT_TRUE(spoken.ends_with("\n\nThe full result is saved in Nuvex."));
  EXPECT_LE(live_voice_token_count(spoken), 500u);

  // Stop closes the API session and ends the interaction as stopped.
  EXPECT_EQ(live.events_of("session.close").size(), 1u);
  EXPECT_EQ(result["stop"], (Json{{"result", Json::object()}}));
  EXPECT_EQ(result["ended"], Json::array({"stopped"}));

  // Stored: the spoken messages for the user only, the context for the agent only, last.
  auto messages = stored(result["sessionId"]);
  ASSERT_GE(messages.size(), 4u);
  const auto said = std::find_if(messages.begin(), messages.end(),
                                 [](const auto& m) { return text_of(m) == "please list the files"; });
  ASSERT_NE(said, messages.end());
  EXPECT_TRUE(said->metadata.user_visible);
  EXPECT_FALSE(said->metadata.agent_visible);
  const auto& context = messages.back();
  EXPECT_TRUE(context.id.value_or("").starts_with("msg_live_context_"));
  EXPECT_EQ(text_of(context), "Live conversation context:\nVoice assistant: One moment.");
  EXPECT_FALSE(context.metadata.user_visible);
  EXPECT_TRUE(context.metadata.agent_visible);
}

TEST_F(LiveVoiceEndToEnd, UpdatesThatAreNotConfirmedAreShownOrReplacedByTheDeliveryFailure) {
  {
    SCOPED_TRACE("never acknowledged");
    fakes::FakeLiveServer live({{"key", kKey}, {"commentary", "none"}, {"onAttach", spoken_request()}});
    auto result = drive("main", live, {{"LIVE_WAIT_TEXT", "I couldn't confirm"}});
    EXPECT_EQ(result["stop"], (Json{{"result", Json::object()}}));
    for (const auto& m : stored(result["sessionId"])) EXPECT_FALSE(text_of(m).starts_with("I couldn't confirm"));
  }
  {
    SCOPED_TRACE("refused");
    fakes::FakeLiveServer live({{"key", kKey}, {"commentary", "error"}, {"onAttach", spoken_request()}});
    auto result = drive("main", live, {{"LIVE_WAIT_APPENDS", "2"}});
    auto appends = live.events_of("session.commentary.append");
    ASSERT_EQ(appends.size(), 2u);
    EXPECT_EQ(appends[1]["content"], kLiveVoiceDeliveryFailureInstructions);
    EXPECT_TRUE(appends[1]["delegation_id"].is_null());
  }
}

TEST_F(LiveVoiceEndToEnd, ACloseThatIsNeverAcknowledgedFailsTheStop) {
  fakes::FakeLiveServer live({{"key", kKey}, {"close", "none"}});
  auto result = drive("stop", live);
  EXPECT_EQ(result["stop"]["error"]["code"], -32603);
  EXPECT_EQ(result["stop"]["error"]["data"], "Live voice could not stop cleanly");
  EXPECT_LT(result["stopMs"].get<double>(), 25000);
  EXPECT_EQ(result["ended"], Json::array({"failed"}));
}

TEST_F(LiveVoiceEndToEnd, AnOversizedAnswerFailsTheStartAndClosesTheNegotiatedSession) {
  fakes::FakeLiveServer live({{"key", kKey}, {"answer", {{"sdpBytes", 262145}}}});
  auto result = drive("start-fails", live);
  EXPECT_EQ(result["start"]["error"]["code"], -32603);
  EXPECT_EQ(result["start"]["error"]["data"], "Live voice could not start");
  EXPECT_EQ(live.events_of("session.close").size(), 1u);
  EXPECT_EQ(result["after"]["result"]["status"], "ready");
}

TEST_F(LiveVoiceEndToEnd, AnInteractionThatBreaksEndsAsFailedAndFreesTheSession) {
  const Json started = text_frame({{"type", "session.started"}, {"event_id", "ev_0"}, {"session", {{"id", "sess_1"}}}});
  const Json ends[] = {
      Json::array({Json{{"raw", "this is no JSON"}}}),
      Json::array({Json{{"close", 1000}}}),
      // Bytes that are no frame (reserved bits and opcode; a length of
      // 2^62), and then a peer that answers nothing, the close included.
      Json::array({started, Json{{"rawBytes", "f300"}}}),
      Json::array({started, Json{{"rawBytes", "817f4000000000000000"}}}),
  };
  for (const auto& frames : ends) {
    SCOPED_TRACE(frames.dump());
    fakes::FakeLiveServer live({{"key", kKey}, {"onAttach", frames}});
    auto result = drive("ends", live);
    EXPECT_EQ(result["ended"], Json::array({"failed"}));
    EXPECT_TRUE(result["second"].contains("result")) << result["second"].dump();
    EXPECT_EQ(result["prompt"]["result"]["stopReason"], "end_turn") << result["prompt"].dump();
  }
}

TEST_F(LiveVoiceEndToEnd, AHostFloodingTheSidebandIsReadAtNuvexsPaceWithinABoundOfMemory) {
  // The sanitizer keeps what is freed for a while; a small keep makes the
  // peak measure what the program itself holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const cli::testing::EnvList env = {
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256"}};
  // Small events for 6 s; 800 MiB in large ones, unless 8 s pass first.
  const Json floods[] = {{{"bytes", 200}, {"ms", 6000}}, {{"bytes", 4 << 20}, {"count", 200}, {"ms", 8000}}};
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.dump());
    fakes::FakeLiveServer live({{"key", kKey}, {"quiet", true}, {"onAttach", Json::array({{{"flood", flood}}})}});
    auto result = drive("flood", live, env);
    EXPECT_EQ(result["otherPrompt"]["result"]["stopReason"], "end_turn") << result["otherPrompt"].dump();
    auto flooded = live.log_of("flooded");
    ASSERT_EQ(flooded.size(), 1u);
    EXPECT_GT(flooded[0]["sent"].get<int>(), 1);
    // Holding the flood takes gigabytes.
    EXPECT_LT(result["peakKiB"].get<long>(), 400L * 1024) << "peak KiB";
    // Stopped, or failed when the interaction fell too far behind; either
    // way the client is told, and the session takes a prompt again.
    ASSERT_EQ(result["ended"].size(), 1u);
    EXPECT_TRUE(result["ended"][0] == "stopped" || result["ended"][0] == "failed") << result["ended"];
    EXPECT_EQ(result["prompt"]["result"]["stopReason"], "end_turn") << result["prompt"].dump();
  }
}

TEST_F(LiveVoiceEndToEnd, AHostThatGoesAwayMidInteractionClosesTheApiSessionAndNuvexExits) {
  fakes::FakeLiveServer live(
      {{"key", kKey}, {"onAttach", Json::array({transcript("session.input_transcript.delta", "ev_1", "hello", 100)})}});
  auto result = drive("abandon", live);
  EXPECT_EQ(result["exit"]["code"], 0) << result.dump();
  EXPECT_EQ(live.events_of("session.close").size(), 1u);
}

}  // namespace
}  // namespace nuvex::acp::live_voice
