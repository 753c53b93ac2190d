#include "core/voice/dictation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"

namespace nuvex::dictation::providers {
namespace {

using base::Json;
using testing::ScopedEnv;

// A speech-to-text service on loopback: it keeps the parts of every upload
// and answers with the status and body the test sets.
class FakeSpeechService {
 public:
  struct Part {
    std::string content;
    std::string filename;
    std::string content_type;
  };
  struct Upload {
    std::string path;
    httplib::Headers headers;
    std::map<std::string, Part> parts;
  };

  FakeSpeechService()
      : server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          std::lock_guard lock(mu_);
          Upload upload{req.path, req.headers, {}};
          for (const auto& [name, file] : req.files)
            upload.parts[name] = {file.content, file.filename, file.content_type};
          uploads_.push_back(std::move(upload));
          res.status = status;
          res.set_content(body, "application/json");
        }) {}

  std::vector<Upload> uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::string origin() const { return server_.origin(); }
  std::vector<fakes::SeenRequest> seen() { return server_.seen(); }

  int status = 200;
  std::string body = R"({"text":" hello there "})";

 private:
  std::mutex mu_;
  std::vector<Upload> uploads_;
  fakes::RecordingServer server_;
};

class DictationTest : public fakes::SettingsRootTest {
 protected:
  DictationTest()
      : fakes::SettingsRootTest({"OPENAI_HOST", "OPENAI_BASE_URL", "OPENAI_API_KEY", "GROQ_API_KEY", "GROQ_HOST",
                                 "ELEVENLABS_API_KEY", "ELEVENLABS_HOST", "NUVEX_PROVIDER", "NUVEX_MODEL",
                                 "OPENROUTER_HOST", "OPENROUTER_API_KEY", "GOOGLE_HOST", "GOOGLE_API_KEY",
                                 "OPENAI_CUSTOM_HEADERS", "OPENAI_ORGANIZATION", "OPENAI_PROJECT", "OLLAMA_HOST"}) {}

  static const config::Config& config() { return config::Config::global(); }
  static void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(config().set_param(key, std::string(value)));
  }
  static void set_secret(std::string_view key, std::string_view value) {
    ASSERT_TRUE(config().set_secret(key, std::string(value)));
  }
  static void write_custom_provider(std::string_view id, const Json& definition) {
    fakes::write_file(fakes::SettingsRoot::path() / "config" / "custom_providers" / (std::string(id) + ".json"),
                      definition.dump());
  }
};

TEST_F(DictationTest, TheTableListsTheFourProvidersInTheClientsOrderAndReadsOnlyTheirNames) {
  std::vector<std::string> names;
  for (const auto& def : all_providers()) names.emplace_back(to_string(def.provider));
  EXPECT_EQ(names, (std::vector<std::string>{"openai", "groq", "elevenlabs", "model"}));
  EXPECT_EQ(debug_name(DictationProvider::ModelNative), "ModelNative");

  Json value("OpenAI");
  auto read = from_json(value, base::Tag<DictationProvider>{});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "unknown variant `OpenAI`, expected one of `openai`, `elevenlabs`, `groq`, `model`");
  Json model("model");
  EXPECT_EQ(from_json(model, base::Tag<DictationProvider>{}), DictationProvider::ModelNative);
}

TEST_F(DictationTest, TheOpenAiClientFollowsTheHostSettingsInTheirOrder) {
  struct Case {
    const char* base_url_setting;
    const char* host_env;
    std::string want_url;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "https://api.openai.com/v1/audio/transcriptions"},
      {"http://proxy.test/v1/", nullptr, "http://proxy.test/v1/audio/transcriptions"},
      {"http://proxy.test/proxy?tenant=a", nullptr, "http://proxy.test/proxy/audio/transcriptions?tenant=a"},
      {"http://proxy.test/proxy", "http://env.test", "http://env.test/v1/audio/transcriptions"},
  };
  set_secret("OPENAI_API_KEY", "sk-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_url);
    if (c.base_url_setting) set("OPENAI_BASE_URL", c.base_url_setting);
    ScopedEnv host("OPENAI_HOST", c.host_env);
    auto built = build_api_client(DictationProvider::OpenAI);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->first.build_url(built->second).value(), c.want_url);
    EXPECT_EQ(built->first.timeout(), std::chrono::seconds(30));
  }
}

TEST_F(DictationTest, AClientNeedsItsKeyAndIsNeverBuiltForTheChatModel) {
  auto missing = build_api_client(DictationProvider::Groq);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "GROQ_API_KEY not configured");
  EXPECT_FALSE(is_configured(DictationProvider::Groq));
  set_secret("GROQ_API_KEY", "gsk");
  EXPECT_TRUE(is_configured(DictationProvider::Groq));
  EXPECT_EQ(build_api_client(DictationProvider::Groq)->first.build_url("audio/transcriptions").value(),
            "https://api.groq.com/openai/v1/audio/transcriptions");
  EXPECT_EQ(build_api_client(DictationProvider::ModelNative).error().message(),
            "ModelNative does not use the dictation API client");
}

TEST_F(DictationTest, TheChatModelsEndpointIsResolvedPerProvider) {
  struct Case {
    std::string provider;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string want;  // the base URL, or the error text
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"openrouter", {{"OPENROUTER_HOST", "https://gw.test/api"}}, "https://gw.test/api/v1"},
      {"openrouter", {{"OPENROUTER_HOST", "https://gw.test/"}}, "https://gw.test/api/v1"},
      {"openrouter", {{"OPENROUTER_HOST", "https://gw.test/api/v2"}}, "https://gw.test/api/v2"},
      {"ollama", {}, "http://localhost:11434"},
      {"google", {{"GOOGLE_HOST", "http://gemini.test"}}, "http://gemini.test"},
      {"google", {}, "GOOGLE_API_KEY required for model-native dictation with the hosted Gemini endpoint", false},
      {"openai", {{"OPENAI_BASE_URL", "  "}}, "https://api.openai.com"},
      {"mystery",
       {},
       "Provider 'mystery' is not supported for model-native dictation. Use a provider with an OpenAI-compatible "
       "chat completions endpoint.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.want);
    (void)config().clear();  // no file yet is fine too
    for (const auto& [k, v] : c.settings) set(k, v);
    auto resolved = resolve_model_native_config(config(), c.provider);
    if (c.ok) {
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(resolved->base_url, c.want);
      EXPECT_EQ(resolved->api_key, "");
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), c.want);
    }
  }
}

TEST_F(DictationTest, ADeclaredProviderLendsItsEndpointUnlessItSpeaksTheAnthropicWire) {
  write_custom_provider("custom_speech", Json{{"name", "custom_speech"},
                                              {"engine", "openai"},
                                              {"display_name", "Speech"},
                                              {"api_key_env", "CUSTOM_SPEECH_API_KEY"},
                                              {"base_url", "http://speech.test/v1"},
                                              {"headers", {{"X-Team", "a"}}},
                                              {"models", Json::array()}});
  write_custom_provider("custom_claude", Json{{"name", "custom_claude"},
                                              {"engine", "anthropic"},
                                              {"display_name", "Claude-like"},
                                              {"base_url", "http://claude.test"},
                                              {"models", Json::array()}});

  auto unkeyed = resolve_model_native_config(config(), "custom_speech");
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().message(),
            "API key 'CUSTOM_SPEECH_API_KEY' required for model-native dictation but not configured");
  set_secret("CUSTOM_SPEECH_API_KEY", "k1");
  auto resolved = resolve_model_native_config(config(), "custom_speech");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->base_url, "http://speech.test/v1");
  EXPECT_EQ(resolved->api_key, "k1");
  EXPECT_EQ(resolved->headers, (std::map<std::string, std::string>{{"X-Team", "a"}}));

  EXPECT_EQ(resolve_model_native_config(config(), "custom_claude").error().message(),
            "Provider 'custom_claude' uses the Anthropic engine which does not support the input_audio content type "
            "for model-native dictation");
  ScopedEnv active("NUVEX_PROVIDER", "custom_claude");
  EXPECT_FALSE(is_configured(DictationProvider::ModelNative));
  ScopedEnv other("NUVEX_PROVIDER", "mystery");
  EXPECT_FALSE(is_configured(DictationProvider::ModelNative));
  ScopedEnv usable("NUVEX_PROVIDER", "custom_speech");
  EXPECT_TRUE(is_configured(DictationProvider::ModelNative));
}

TEST_F(DictationTest, AnUploadCarriesTheRecordingAndTheModelUnderEachServicesFieldNames) {
  FakeSpeechService service;
  ScopedEnv host("OPENAI_HOST", service.origin().c_str());
  set_secret("OPENAI_API_KEY", "sk-openai");
  set_secret("ELEVENLABS_API_KEY", "xi-key");
  set("ELEVENLABS_HOST", service.origin());
  const std::string wav("RIFF\0\0\0\0WAVE\xff\x01", 14);

  auto text = transcribe_with_provider(DictationProvider::OpenAI, wav, "wav", "audio/x-wav", "whisper-1");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, " hello there ");
  ASSERT_TRUE(
      transcribe_with_provider(DictationProvider::ElevenLabs, wav, "webm", "audio/webm;codecs=opus", "scribe_v1"));

  const auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  const auto& openai = uploads[0];
  EXPECT_EQ(openai.path, "/v1/audio/transcriptions");
  EXPECT_EQ(openai.headers.find("Authorization")->second, "Bearer sk-openai");
  EXPECT_EQ(openai.parts.at("file").content, wav);
  EXPECT_EQ(openai.parts.at("file").filename, "audio.wav");
  EXPECT_EQ(openai.parts.at("file").content_type, "audio/x-wav");
  EXPECT_EQ(openai.parts.at("model").content, "whisper-1");
  EXPECT_FALSE(openai.parts.contains("model_id"));

  const auto& eleven = uploads[1];
  EXPECT_EQ(eleven.path, "/v1/speech-to-text");
  EXPECT_EQ(eleven.headers.find("xi-api-key")->second, "xi-key");
  EXPECT_FALSE(eleven.headers.contains("Authorization"));
  EXPECT_EQ(eleven.parts.at("file").filename, "audio.webm");
  EXPECT_EQ(eleven.parts.at("file").content_type, "audio/webm;codecs=opus");
  EXPECT_EQ(eleven.parts.at("model_id").content, "scribe_v1");
  EXPECT_FALSE(eleven.parts.contains("model"));
}

TEST_F(DictationTest, AServicesAnswerIsReadByItsStatusThenByWhatItsBodySays) {
  FakeSpeechService service;
  set_secret("GROQ_API_KEY", "gsk");
  set("GROQ_HOST", service.origin());
  struct Case {
    int status;
    std::string body;
    std::string want;  // the text, or the error
    bool ok = false;
  };
  const std::vector<Case> cases = {
      {401, R"({"text":"ignored"})", "Invalid API key"},
      {429, "{}", "Rate limit exceeded"},
      {403, "Invalid API key provided", "Invalid API key"},
      {400, "you exceeded your quota", "Rate limit exceeded"},
      {400, R"({"error":"Audio file is too short"})", "", true},
      {500, "overloaded", "API error: overloaded"},
      {200, R"({"language":"en"})", "Missing 'text' field in response"},
      {200, R"({"text":7})", "Missing 'text' field in response"},
      {200, R"({"text":"exact  "})", "exact  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service.status = c.status;
    service.body = c.body;
    auto text = transcribe_with_provider(DictationProvider::Groq, "abc", "mp3", "audio/mpeg", "whisper-large-v3-turbo");
    if (c.ok) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, c.want);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), c.want);
    }
  }
  EXPECT_EQ(service.uploads().front().path, "/audio/transcriptions");

  service.status = 200;
  service.body = "not json";
  EXPECT_FALSE(transcribe_with_provider(DictationProvider::Groq, "abc", "mp3", "audio/mpeg", "m"));
  // A content type that would write its own header lines into the form is
  // refused before anything is sent.
  const auto before = service.uploads().size();
  EXPECT_FALSE(transcribe_with_provider(DictationProvider::Groq, "abc", "mp3", "audio/mpeg\r\nX-Evil: 1", "m"));
  EXPECT_EQ(service.uploads().size(), before);
}

TEST_F(DictationTest, AnErrorBodyIsQuotedUpToItsFirst8192Bytes) {
  EXPECT_EQ(transcription_error_preview("short"), "short");
  const std::string long_body(10000, 'x');
  EXPECT_EQ(transcription_error_preview(long_body), std::string(8192, 'x') + "... [truncated]");
  // "é" cut in half at the mark becomes one replacement character.
  const std::string cut = std::string(8191, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(transcription_error_preview(cut), std::string(8191, 'a') + "\xef\xbf\xbd" + "... [truncated]");
}

class ModelNativeTest : public DictationTest {
 protected:
  void SetUp() override { set_secret("OPENAI_API_KEY", "sk-chat"); }
  fakes::RecordingServer chat_{[this](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = status_;
    res.set_content(body_, "application/json");
  }};
  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_{"NUVEX_MODEL", "gpt-4o-audio-preview"};
  ScopedEnv host_{"OPENAI_HOST", chat_.origin().c_str()};
  int status_ = 200;
  std::string body_ = R"({"choices":[{"message":{"role":"assistant","content":" Hello, world. "}}]})";
};

TEST_F(ModelNativeTest, TheRecordingGoesToTheChatModelAsAnInputAudioPartAndItsAnswerComesBackAsIs) {
  const std::string audio("\x00\x01wav-bytes", 11);
  auto text = transcribe_with_model(audio, "wav");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, " Hello, world. ");

  const auto seen = chat_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-chat");
  const Json want = Json::parse(R"({"model":"gpt-4o-audio-preview","messages":[{"role":"user","content":[
      {"type":"text","text":"Transcribe the following audio exactly as spoken. Output only the transcription text, with no commentary, labels, formatting, or explanation."},
      {"type":"input_audio","input_audio":{"data":")" +
                                base::base64_encode(audio) + R"(","format":"wav"}}]}]})");
  EXPECT_EQ(seen[0].json, want);
  // The keys go out in the order a reader of the request expects.
  EXPECT_TRUE(seen[0].body.starts_with(R"({"model":"gpt-4o-audio-preview","messages":)")) << seen[0].body;
}

TEST_F(ModelNativeTest, TheChatModelsFailuresNameWhatWentWrong) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {401, "{}", "Invalid API key"},
      {500, "boom", "Chat completions error (500 Internal Server Error): boom"},
      {200, R"({"choices":[]})", "No content in chat completions response"},
      {200, R"({"choices":[{"message":{"content":null}}]})", "No content in chat completions response"},
      // One byte over the 1 MiB the reply may have.
      {200, std::string(1048577, ' '), "Transcription response exceeds the 1048576 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    status_ = c.status;
    body_ = c.body;
    auto text = transcribe_with_model("a", "mp3");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.want);
  }
  // Exactly 1 MiB is read whole.
  status_ = 200;
  const std::string head = R"({"choices":[{"message":{"content":"ok"}}]})";
  body_ = head + std::string(1048576 - head.size(), ' ');
  EXPECT_EQ(transcribe_with_model("a", "mp3").value(), "ok");

  ScopedEnv no_model("NUVEX_MODEL", nullptr);
  EXPECT_EQ(transcribe_with_model("a", "mp3").error().message(), "No active model configured");
  ScopedEnv no_provider("NUVEX_PROVIDER", nullptr);
  EXPECT_EQ(transcribe_with_model("a", "mp3").error().message(), "No active provider configured");
}

}  // namespace
}  // namespace nuvex::dictation::providers
