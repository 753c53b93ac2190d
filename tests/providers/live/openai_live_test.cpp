#include "providers/live/openai_live.hpp"

#include <gtest/gtest.h>

namespace nuvex::providers::live {
namespace {

using base::Json;

Json parse(std::string_view text) { return Json::parse(text); }

TEST(OpenAiLiveProtocol, DecodeRefusesBadFieldsWithTheApisTexts) {
  const OpenAiLiveProtocol protocol;
  struct Case {
    const char* message;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"type":5})", "OpenAI Live event is missing type"},
      {R"({"event_id":"e"})", "OpenAI Live event is missing type"},
      {R"({"type":"session.started","event_id":"e","session":{"id":"  "}})", "OpenAI Live field session.id is empty"},
      {R"({"type":"session.started","event_id":"e"})", "OpenAI Live event is missing session.id"},
      {R"({"type":"session.closed","event_id":"e","reason":"r","session":"s","usage":{}})",
       "OpenAI Live event field session is not an object"},
      {R"({"type":"session.commentary.appended","event_id":"e","start_ms":-1,"end_ms":0})",
       "OpenAI Live event is missing start_ms"},
      {R"({"type":"session.commentary.appended","event_id":"e","start_ms":1.5,"end_ms":0})",
       "OpenAI Live event is missing start_ms"},
      {R"({"type":"session.commentary.appended","event_id":"e","client_event_id":3,"start_ms":0,"end_ms":0})",
       "OpenAI Live event field client_event_id is not a string"},
      {R"({"type":"session.output_audio.delta","delta":"AA==","start_ms":"3"})",
       "OpenAI Live event field start_ms is not an unsigned integer"},
      {R"({"type":"session.output_audio.delta","delta":5})", "session.output_audio.delta is missing delta"},
      {R"({"type":"session.output_audio.delta","delta":"AA"})", "invalid base64 text"},
      {R"({"type":"error","event_id":"e"})", "OpenAI Live error is missing /error"},
      {R"({"type":"error","event_id":"e","error":{"type":"t","code":"c","message":"m","param":1}})",
       "OpenAI Live event field error.param is not a string"},
      {R"({"type":"error","event_id":"e","error":{"type":"t","message":"m"}})",
       "OpenAI Live event is missing error.code"},
      {R"({"type":"session.delegation.created","event_id":"e","offset_ms":1})",
       "session.delegation.created is missing delegation"},
      {R"({"type":"session.delegation.created","event_id":"e","delegation":"d","offset_ms":1})",
       "delegation is missing id"},
      {R"({"type":"session.delegation.created","event_id":"e","delegation":{"id":"d"},"offset_ms":1})",
       "delegation is missing target"},
      {R"({"type":"session.delegation.created","event_id":"e","delegation":{"id":"d","target":"client"}})",
       "OpenAI Live event is missing offset_ms"},
      {R"({"type":"session.input_transcript.delta","event_id":"e","start_ms":0,"end_ms":1})",
       "OpenAI Live event is missing delta"},
      {R"({"type":"session.usage.updated","event_id":"e","usage":[]})",
       "OpenAI Live event field usage is not an object"},
  };
  for (const auto& c : cases) {
    auto decoded = protocol.decode(parse(c.message));
    ASSERT_FALSE(decoded) << c.message;
    EXPECT_EQ(decoded.error().message(), c.error) << c.message;
  }
}

TEST(OpenAiLiveProtocol, DecodeReadsEachKind) {
  const OpenAiLiveProtocol protocol;
  auto unknown = protocol.decode(parse(R"({"type":"","x":1})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<openai_event::Unrecognized>(unknown->kind).type, "");
  EXPECT_EQ(unknown->raw, parse(R"({"type":"","x":1})"));

  auto audio = protocol.decode(parse(R"({"type":"session.output_audio.delta","delta":"aGk=","start_ms":null})"));
  ASSERT_TRUE(audio);
  const auto& a = std::get<openai_event::OutputAudioDelta>(audio->kind);
  EXPECT_EQ(a.audio, "hi");
  EXPECT_FALSE(a.start_ms);

  for (auto [target, kind] :
       {std::pair{"responses", DelegationTarget::Kind::Responses}, std::pair{"", DelegationTarget::Kind::Other},
        std::pair{"client", DelegationTarget::Kind::Client}}) {
    Json m = {{"type", "session.delegation.created"},
              {"event_id", "e1"},
              {"delegation", {{"id", "d1"}, {"target", target}}},
              {"offset_ms", 1500}};
    auto d = protocol.decode(m);
    ASSERT_TRUE(d) << d.error().message();
    const auto& created = std::get<openai_event::DelegationCreated>(d->kind);
    EXPECT_EQ(created.target.kind, kind);
    EXPECT_EQ(created.delegation_id, "d1");
    EXPECT_EQ(created.offset_ms, 1500u);
  }

  auto delta = protocol.decode(parse(
      R"({"type":"session.output_transcript.delta","event_id":"e","delta":"Hi","start_ms":18446744073709551615,"end_ms":2})"));
  ASSERT_TRUE(delta);
  const auto& t = std::get<openai_event::TranscriptDelta>(delta->kind);
  EXPECT_EQ(t.direction, TranscriptDirection::Output);
  EXPECT_EQ(t.start_ms, 18446744073709551615ull);

  auto thinking = protocol.decode(
      parse(R"({"type":"session.thinking.appended","event_id":"e","client_event_id":"c","start_ms":0,"end_ms":0})"));
  ASSERT_TRUE(thinking);
  EXPECT_EQ(std::get<openai_event::ContextAppended>(thinking->kind).kind, OpenAiLiveContextKind::Thinking);

  auto closed =
      protocol.decode(parse(R"({"type":"session.closed","event_id":"e","reason":"done","session":{},"usage":{}})"));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(protocol.is_closed_event(*closed));

  auto error = protocol.decode(
      parse(R"({"type":"error","event_id":"e","error":{"type":"t","code":"c","message":"m","client_event_id":"x"}})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<openai_event::Error>(error->kind).client_event_id, "x");
}

TEST(OpenAiLiveProtocol, EncodeWritesTheWireFormsAndRefusesBlankIds) {
  const OpenAiLiveProtocol protocol;
  auto append =
      protocol.encode(openai_command::AppendContext{" id ", "", OpenAiLiveContextKind::Commentary, std::nullopt});
  ASSERT_TRUE(append);
  EXPECT_EQ(append->dump(),
            R"({"type":"session.commentary.append","event_id":" id ","delegation_id":null,"content":""})");
  auto instructions =
      protocol.encode(openai_command::AppendContext{"e", "c", OpenAiLiveContextKind::Instructions, "d"});
  EXPECT_EQ((*instructions)["type"], "session.instructions.append");
  EXPECT_EQ((*instructions)["delegation_id"], "d");

  struct Case {
    OpenAiLiveCommand command;
    const char* error;
  };
  const std::vector<Case> refused = {
      {openai_command::AppendContext{" ", "c", OpenAiLiveContextKind::Commentary, " "}, "event ID is empty"},
      {openai_command::AppendContext{"e", "c", OpenAiLiveContextKind::Commentary, "\t"}, "delegation ID is empty"},
      {openai_command::AppendAudio{""}, "audio payload is empty"},
  };
  for (const auto& c : refused) {
    auto encoded = protocol.encode(c.command);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), c.error);
  }

  auto audio = protocol.encode(openai_command::AppendAudio{"hi?"});
  EXPECT_EQ((*audio)["audio"], "aGk/");
  const std::string id = (*audio)["event_id"];
  EXPECT_TRUE(id.starts_with("event_")) << id;
  EXPECT_EQ(id.size(), 42u);
  auto close = protocol.encode(protocol.close_command());
  EXPECT_EQ((*close)["type"], "session.close");
  EXPECT_EQ(protocol.encode(openai_command::MuteInput{"m"})->dump(),
            R"({"type":"session.input_audio.mute","event_id":"m"})");
}

TEST(OpenAiLiveSessionJson, WritesTheTypedKeysInOrderAndGuardsThem) {
  OpenAiLiveSessionConfig config{.model = "gpt-live-1",
                                 .instructions = "be brief",
                                 .input = {{"hello", conversation::Role::User}, {"hi", conversation::Role::Assistant}},
                                 .voice = "marin",
                                 .extra = std::nullopt};
  auto plain = openai_live_session_json(config, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dump(), R"({"model":"gpt-live-1","instructions":"be brief","input":[)"
                           R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]},)"
                           R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}],)"
                           R"("delegation":{"type":"client"},"audio":{"output":{"voice":"marin"}}})");

  config.voice.reset();
  config.input.clear();
  EXPECT_FALSE(openai_live_session_json(config, false)->contains("audio"));
  config.extra = std::map<std::string, Json>{{"zeta", 1}, {"alpha", true}};
  auto with_format = openai_live_session_json(config, true);
  ASSERT_TRUE(with_format);
  EXPECT_EQ(with_format->dump(),
            R"({"model":"gpt-live-1","instructions":"be brief","input":[],"delegation":{"type":"client"},)"
            R"("audio":{"format":{"type":"audio/pcm","rate":24000}},"alpha":true,"zeta":1})");

  config.extra = std::map<std::string, Json>{{"model", 1}, {"audio", 2}};
  auto conflict = openai_live_session_json(config, false);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "extra session field `audio` conflicts with typed configuration");
}

}  // namespace
}  // namespace nuvex::providers::live
