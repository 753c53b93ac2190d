// The preference, dictation and local-inference methods, called through the
// custom-method dispatcher on a temp settings root.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "acp/custom_methods.hpp"
#include "acp/methods/dictation.hpp"
#include "acp_sdk/errors.hpp"
#include "base/base64.hpp"
#include "config_agent.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using testing::ScopedEnv;

Json invalid(std::string_view data) { return jsonrpc::to_json(acp_sdk::invalid_params(Json(data))); }
Json internal(std::string_view data) { return jsonrpc::to_json(acp_sdk::internal_error(Json(data))); }

// Keeps the parts of each upload, answering with a fixed transcription.
class SpeechFake {
 public:
  std::vector<std::map<std::string, httplib::MultipartFormData>> uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<fakes::SeenRequest> seen() { return server_.seen(); }
  std::string origin() const { return server_.origin(); }

  int status = 200;
  std::string body = R"({"text":"dictated"})";

 private:
  std::mutex mu_;
  std::vector<std::map<std::string, httplib::MultipartFormData>> uploads_;
  fakes::RecordingServer server_{
      [this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
        std::lock_guard lock(mu_);
        uploads_.emplace_back(req.files.begin(), req.files.end());
        res.status = status;
        res.set_content(body, "application/json");
      }};
};

class DictationMethodsTest : public config_testing::ConfigAgentTest {
 protected:
  Json error_of(std::string_view method, Json params) { return jsonrpc::to_json(fails(method, std::move(params))); }
  Json transcribe(std::string_view provider, std::string_view audio, std::string_view mime = "audio/wav") {
    return Json{{"audio", base::base64_encode(audio)}, {"mimeType", mime}, {"provider", provider}};
  }

  ScopedEnv openai_host_{"OPENAI_HOST", nullptr};
  ScopedEnv base_url_{"OPENAI_BASE_URL", nullptr};
  ScopedEnv groq_key_{"GROQ_API_KEY", nullptr};
  ScopedEnv groq_host_{"GROQ_HOST", nullptr};
  ScopedEnv eleven_key_{"ELEVENLABS_API_KEY", nullptr};
  ScopedEnv eleven_host_{"ELEVENLABS_HOST", nullptr};
  ScopedEnv groq_model_{"GROQ_TRANSCRIPTION_MODEL", nullptr};
  ScopedEnv openai_model_{"OPENAI_TRANSCRIPTION_MODEL", nullptr};
};

TEST_F(DictationMethodsTest, PreferencesReadAsNullUntilSetAndInTheOrderAsked) {
  const Json all = ok("preferences/read", Json::object());
  EXPECT_EQ(all, Json::parse(R"({"values":[{"key":"autoCompactThreshold","value":null},
      {"key":"nuvexThinkingEffort","value":null},{"key":"voiceAutoSubmitPhrases","value":null},
      {"key":"voiceDictationProvider","value":null},{"key":"voiceDictationPreferredMic","value":null}]})"));

  write_config("VOICE_DICTATION_PROVIDER: groq\nNUVEX_AUTO_COMPACT_THRESHOLD: 0.7\n");
  EXPECT_EQ(ok("preferences/read",
               Json{{"keys", {"voiceDictationProvider", "autoCompactThreshold", "voiceDictationProvider"}}}),
            Json::parse(R"({"values":[{"key":"voiceDictationProvider","value":"groq"},
                {"key":"autoCompactThreshold","value":0.7},{"key":"voiceDictationProvider","value":"groq"}]})"));
  EXPECT_EQ(fails("preferences/read", Json{{"keys", {"NUVEX_MODEL"}}}).code, jsonrpc::kInvalidParams);
}

TEST_F(DictationMethodsTest, ASaveWithOneRefusedValueWritesNothing) {
  const std::string before = "# the user's own notes\nNUVEX_AUTO_COMPACT_THRESHOLD:   0.8\n";
  write_config(before);
  struct Case {
    Json values;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {Json::array({{{"key", "autoCompactThreshold"}, {"value", 0}}}),
       "autoCompactThreshold must be greater than 0 and at most 1"},
      {Json::array({{{"key", "autoCompactThreshold"}, {"value", 1.01}}}),
       "autoCompactThreshold must be greater than 0 and at most 1"},
      {Json::array({{{"key", "autoCompactThreshold"}, {"value", "0.5"}}}), "autoCompactThreshold must be a number"},
      {Json::array({{{"key", "autoCompactThreshold"}, {"value", 0.5}},
                    {{"key", "voiceDictationProvider"}, {"value", "whisper"}}}),
       "voiceDictationProvider is not supported"},
      {Json::array({{{"key", "voiceDictationProvider"}, {"value", "OpenAI"}}}),
       "voiceDictationProvider is not supported"},
      {Json::array({{{"key", "voiceDictationProvider"}, {"value", "local"}}}),
       "voiceDictationProvider is not supported"},
      {Json::array({{{"key", "voiceDictationProvider"}, {"value", 1}}}), "voiceDictationProvider must be a string"},
      {Json::array({{{"key", "voiceDictationPreferredMic"}, {"value", ""}}}),
       "voiceDictationPreferredMic must be non-empty"},
      {Json::array({{{"key", "voiceDictationPreferredMic"}, {"value", false}}}),
       "voiceDictationPreferredMic must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.dump());
    EXPECT_EQ(error_of("preferences/save", Json{{"values", c.values}}), invalid(c.refusal));
    EXPECT_EQ(fakes::read_file(config_file()), before);
  }
  EXPECT_EQ(ok("preferences/save", Json{{"values", Json::array()}}), Json::object());
  EXPECT_EQ(fakes::read_file(config_file()), before);
}

TEST_F(DictationMethodsTest, ASaveWritesEveryPreparedValueUnderItsSetting) {
  EXPECT_EQ(ok("preferences/save", Json{{"values", Json::array({
                                                       {{"key", "autoCompactThreshold"}, {"value", 0.5}},
                                                       {{"key", "nuvexThinkingEffort"}, {"value", "HIGH"}},
                                                       {{"key", "voiceDictationProvider"}, {"value", "__disabled__"}},
                                                       {{"key", "voiceDictationPreferredMic"}, {"value", " "}},
                                                       {{"key", "voiceAutoSubmitPhrases"}, {"value", ""}},
                                                       {{"key", "autoCompactThreshold"}, {"value", 1}},
                                                   })}}),
            Json::object());
  Json written = settings();
  EXPECT_EQ(written["NUVEX_AUTO_COMPACT_THRESHOLD"], 1);
  EXPECT_EQ(written["NUVEX_THINKING_EFFORT"], "high");
  EXPECT_EQ(written["VOICE_DICTATION_PROVIDER"], "__disabled__");
  EXPECT_EQ(written["VOICE_DICTATION_PREFERRED_MIC"], " ");
  EXPECT_EQ(written["VOICE_AUTO_SUBMIT_PHRASES"], "");
}

TEST_F(DictationMethodsTest, DictationConfigDescribesTheFourProviders) {
  write_config(
      "OPENAI_HOST: https://openai.example\nGROQ_TRANSCRIPTION_MODEL: 7\n"
      "ELEVENLABS_TRANSCRIPTION_MODEL: scribe_v2\nNUVEX_MODEL: gpt-4o\n");
  write_secrets("GROQ_API_KEY: gsk\n");
  Json providers = ok("dictation/config", Json::object())["providers"];
  ASSERT_EQ(providers.size(), 4u);

  EXPECT_EQ(providers["openai"], Json::parse(R"({"configured":false,"host":"https://openai.example",
      "description":"Uses OpenAI Whisper API for high-quality transcription.","usesProviderConfig":true,
      "settingsPath":"Settings > Models","modelConfigKey":"OPENAI_TRANSCRIPTION_MODEL","defaultModel":"whisper-1",
      "selectedModel":"whisper-1","availableModels":[{"id":"whisper-1","label":"Whisper-1",
      "description":"OpenAI's hosted Whisper transcription model."}]})"));
  EXPECT_EQ(providers["groq"]["configured"], true);
  EXPECT_EQ(providers["groq"]["configKey"], "GROQ_API_KEY");
  EXPECT_FALSE(providers["groq"].contains("host"));                         // the record leaves an unknown host out
  EXPECT_EQ(providers["groq"]["selectedModel"], "whisper-large-v3-turbo");  // a number is no model id
  EXPECT_EQ(providers["elevenlabs"]["configKey"], "ELEVENLABS_API_KEY");
  EXPECT_EQ(providers["elevenlabs"]["selectedModel"], "scribe_v2");
  EXPECT_EQ(providers["model"], Json::parse(R"({"configured":false,
      "description":"Uses your active chat model for transcription. Supports models with native audio input (e.g. Gemini, GPT-4o-audio, Gemma4). No separate API key needed.",
      "usesProviderConfig":true,"settingsPath":"Settings > Models","defaultModel":"gpt-4o","selectedModel":"gpt-4o",
      "availableModels":[]})"));
}

TEST_F(DictationMethodsTest, ARecordingIsCheckedBeforeAnythingIsSent) {
  SpeechFake service;
  write_secrets("GROQ_API_KEY: gsk\n");
  write_config("GROQ_HOST: " + service.origin() + "\n");
  struct Case {
    Json params;
    std::string refusal;
  };
  Json bad_padding = transcribe("groq", "ab");
  bad_padding["audio"] = "YWI";
  const std::vector<Case> cases = {
      {transcribe("local", "x"), "Local inference is not available in this build"},
      {transcribe("Groq", "x"), "Unknown provider: Groq"},
      {bad_padding, "Invalid base64 audio data"},
      {transcribe("groq", std::string(52428801, 'a')), "Audio too large (max 50MB)"},
      {transcribe("groq", "x", "audio/webm; codecs=opus"), "Unsupported format: audio/webm; codecs=opus"},
      {transcribe("groq", "x", "AUDIO/WAV"), "Unsupported format: AUDIO/WAV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(error_of("dictation/transcribe", c.params), invalid(c.refusal));
  }
  EXPECT_TRUE(service.seen().empty());

  // The largest recording accepted.
  EXPECT_EQ(ok("dictation/transcribe", transcribe("groq", std::string(52428800, 'a'), "audio/webm;codecs=opus")),
            (Json{{"text", "dictated"}}));
  ASSERT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(service.uploads()[0].at("file").content.size(), 52428800u);
}

TEST_F(DictationMethodsTest, AWavRecordingReachesTheServiceWithTheSelectedModel) {
  SpeechFake service;
  ScopedEnv host("OPENAI_HOST", service.origin().c_str());
  write_secrets("OPENAI_API_KEY: sk-dictation\nGROQ_API_KEY: gsk\n");
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(64, '\x7f');
  EXPECT_EQ(ok("dictation/transcribe", transcribe("openai", wav, "audio/x-wav")), (Json{{"text", "dictated"}}));

  write_config("GROQ_HOST: " + service.origin() + "\nGROQ_TRANSCRIPTION_MODEL: ''\n");
  ASSERT_TRUE(ok("dictation/transcribe", transcribe("groq", wav, "audio/mpga")).is_object());

  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].at("file").content, wav);
  EXPECT_EQ(uploads[0].at("file").filename, "audio.wav");
  EXPECT_EQ(uploads[0].at("file").content_type, "audio/x-wav");
  EXPECT_EQ(uploads[0].at("model").content, "whisper-1");
  EXPECT_EQ(uploads[1].at("file").filename, "audio.mp3");
  EXPECT_EQ(uploads[1].at("model").content, "");  // the empty model id is sent as set
  EXPECT_EQ(service.seen()[0].header("Authorization"), "Bearer sk-dictation");
}

TEST_F(DictationMethodsTest, ServiceFailuresAreInternalErrorsAndAShortRecordingIsEmptyText) {
  SpeechFake service;
  write_secrets("ELEVENLABS_API_KEY: xi\n");
  write_config("ELEVENLABS_HOST: " + service.origin() + "\n");
  service.status = 401;
  service.body = R"({"detail":"all good"})";
  EXPECT_EQ(error_of("dictation/transcribe", transcribe("elevenlabs", "x")), internal("Invalid API key"));
  service.status = 400;
  service.body = R"({"detail":"audio too short"})";
  EXPECT_EQ(ok("dictation/transcribe", transcribe("elevenlabs", "x")), (Json{{"text", ""}}));
  EXPECT_EQ(service.uploads().back().at("model_id").content, "scribe_v1");
  EXPECT_EQ(service.seen().back().header("xi-api-key"), "xi");

  EXPECT_EQ(error_of("dictation/transcribe", transcribe("groq", "x")), internal("GROQ_API_KEY not configured"));
  EXPECT_EQ(error_of("dictation/transcribe", transcribe("model", "x")), internal("No active provider configured"));
}

TEST_F(DictationMethodsTest, TheChatModelTranscribesThroughItsChatCompletionsEndpoint) {
  fakes::RecordingServer chat([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.set_content(R"({"choices":[{"message":{"content":"from the model"}}]})", "application/json");
  });
  write_config("active_provider: openai\nNUVEX_MODEL: gpt-4o-audio-preview\nOPENAI_BASE_URL: " + chat.origin() +
               "/v1\n");
  EXPECT_EQ(ok("dictation/transcribe", transcribe("model", "mp4-bytes", "audio/mp4")),
            (Json{{"text", "from the model"}}));
  const auto seen = chat.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].json["messages"][0]["content"][1]["input_audio"]["format"], "mp4");
}

TEST_F(DictationMethodsTest, TheOnDeviceModelMethodsOfferNothing) {
  EXPECT_EQ(ok("dictation/models/list", Json::object()), (Json{{"models", Json::array()}}));
  EXPECT_EQ(ok("dictation/models/download/progress", Json{{"modelId", "tiny"}}), (Json{{"progress", nullptr}}));
  for (const char* method : {"dictation/models/download", "dictation/models/cancel", "dictation/models/delete"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(method, Json{{"modelId", ""}}), invalid("Local inference not enabled"));
  }
}

TEST_F(DictationMethodsTest, EveryLocalInferenceMethodRefusesOnceItsParamsAreRead) {
  const std::string before = "NUVEX_MODEL: kept\n";
  write_config(before);
  const std::vector<std::pair<std::string, Json>> requests = {
      {"models/list", Json::object()},
      {"models/download", Json{{"spec", "org/repo:Q4"}, {"backendId", "llama"}, {"variantId", "q4"}}},
      {"models/download/progress", Json{{"modelId", "m"}}},
      {"models/download/cancel", Json{{"modelId", ""}}},
      {"models/delete", Json{{"modelId", "unknown"}}},
      {"models/evict", Json{{"modelId", "m"}}},
      {"models/settings/read", Json{{"modelId", "m"}}},
      {"models/settings/update",
       Json{{"modelId", "m"}, {"settings", base::to_json_value(protocol_types::LocalInferenceModelSettingsDto{})}}},
      {"huggingface/search", Json{{"query", "whisper"}, {"limit", 5}}},
      {"huggingface/repo/variants", Json{{"repoId", "org/repo"}}},
      {"chat-templates/builtin/list", Json::object()},
  };
  std::size_t local_rows = 0;
#define NUVEX_COUNT_LOCAL(state, name, Request, Response, handler) \
  local_rows += std::string_view(name).starts_with("_nuvex/unstable/local-inference/") ? 1 : 0;
  NUVEX_ACP_CUSTOM_METHODS(NUVEX_COUNT_LOCAL)
#undef NUVEX_COUNT_LOCAL
  EXPECT_EQ(requests.size(), local_rows);
  for (const auto& [action, params] : requests) {
    SCOPED_TRACE(action);
    EXPECT_EQ(error_of("local-inference/" + action, params), invalid("Local inference not enabled"));
  }
  // Settings that do not fit their record get the reader's error instead.
  Json unreadable = error_of("local-inference/models/settings/update", Json{{"modelId", "m"}, {"settings", 7}});
  EXPECT_EQ(unreadable["code"], jsonrpc::kInvalidParams);
  EXPECT_NE(unreadable["data"], "Local inference not enabled");
  EXPECT_EQ(fakes::read_file(config_file()), before);
}

}  // namespace
}  // namespace nuvex::acp
