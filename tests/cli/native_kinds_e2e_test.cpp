// `nuvex run` as a whole process through the providers that speak their
// services' own wire formats: the built binary against a loopback stand-in
// for each service, in a settings root of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/gemini_sse.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using testing::EnvList;

// One way of reaching a model service: the settings that pick it, the routes
// its stand-in serves, and the header that shows the request went out in
// this kind's form.
struct Kind {
  std::string name;
  // The provider settings of the run, given the stand-in's origin.
  std::function<EnvList(const std::string& origin)> env;
  // Routes of the stand-in; every reply streams the text "Hello".
  std::function<void(FakeProviderServer&)> serve;
  // Files of the settings root, written before the run.
  std::function<void(const fs::path& root, const std::string& origin)> prepare = {};
  // The route of the model request and the header it must carry.
  std::string model_path;
  std::string header;
  std::string value;
  // A request that must come before the model request, when the kind makes one.
  std::string probe_path = {};
};

FakeReply anthropic_hello() { return FakeReply::sse(fakes::anthropic_text_reply("Hello")); }
FakeReply chat_hello() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }

// An Ollama server: the capability probe, then Chat Completions.
void serve_ollama(FakeProviderServer& server) {
  server.route("POST", "/api/show", {FakeReply::json(200, {{"capabilities", {"completion", "tools"}}})});
  server.route("POST", "/v1/chat/completions", {chat_hello()});
}

// Writes the provider file "mine" on `engine`, pointed at the stand-in,
// with the key setting MINE_KEY and the one model "mine-model".
std::function<void(const fs::path&, const std::string&)> provider_file(std::string engine) {
  return [engine = std::move(engine)](const fs::path& root, const std::string& origin) {
    const base::Json file = {{"name", "mine"},         {"engine", engine},
                             {"display_name", "Mine"}, {"api_key_env", "MINE_KEY"},
                             {"base_url", origin},     {"models", base::Json::array({{{"name", "mine-model"}}})}};
    fs::create_directories(root / "config" / "custom_providers");
    fakes::write_file(root / "config" / "custom_providers" / "mine.json", file.dump());
  };
}

// Every text of the run's last message (the answer), joined.
std::string answer_text(const base::Json& doc) {
  std::string text;
  if (!doc.contains("messages") || doc["messages"].empty()) return text;
  for (const auto& block : doc["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {.name = "anthropic",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "anthropic"},
                            {"NUVEX_MODEL", "claude-sonnet-4-5"},
                            {"ANTHROPIC_API_KEY", "sk-ant-e2e"},
                            {"ANTHROPIC_HOST", origin}};
           },
       .serve = [](FakeProviderServer& server) { server.route("POST", "/v1/messages", {anthropic_hello()}); },
       .model_path = "/v1/messages",
       .header = "anthropic-version",
       .value = "2023-06-01"},
      {.name = "openrouter",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "openrouter"},
                            {"NUVEX_MODEL", "anthropic/claude-sonnet-4.5"},
                            {"OPENROUTER_API_KEY", "sk-or-e2e"},
                            {"OPENROUTER_HOST", origin}};
           },
       .serve =
           [](FakeProviderServer& server) { server.route("POST", "/api/v1/chat/completions", {chat_hello()}); },
       .model_path = "/api/v1/chat/completions",
       .header = "X-Title",
       .value = "nuvex"},
      {.name = "a provider file on the Anthropic engine",
       .env =
           [](const std::string&) {
             return EnvList{{"NUVEX_PROVIDER", "mine"}, {"NUVEX_MODEL", "mine-model"}, {"MINE_KEY", "file-key"}};
           },
       .serve = [](FakeProviderServer& server) { server.route("POST", "/v1/messages", {anthropic_hello()}); },
       .prepare = provider_file("anthropic"),
       .model_path = "/v1/messages",
       .header = "x-api-key",
       .value = "file-key"},
      {.name = "google",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "google"},
                            {"NUVEX_MODEL", "gemini-2.5-flash"},
                            {"GOOGLE_API_KEY", "g-e2e"},
                            {"GOOGLE_HOST", origin}};
           },
       .serve =
           [](FakeProviderServer& server) {
             server.route("POST", "/v1beta/models/", {FakeReply::sse(fakes::gemini_text_reply("Hello"))});
           },
       .model_path = "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
       .header = "x-goog-api-key",
       .value = "g-e2e"},
      {.name = "ollama",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "ollama"}, {"NUVEX_MODEL", "qwen3"}, {"OLLAMA_HOST", origin}};
           },
       .serve = serve_ollama,
       .model_path = "/v1/chat/completions",
       .header = "Content-Type",
       .value = "application/json",
       .probe_path = "/api/show"},
      {.name = "a provider file on the Ollama engine",
       .env =
           [](const std::string&) {
             return EnvList{{"NUVEX_PROVIDER", "mine"}, {"NUVEX_MODEL", "mine-model"}, {"MINE_KEY", "file-key"}};
           },
       .serve = serve_ollama,
       .prepare = provider_file("ollama"),
       .model_path = "/v1/chat/completions",
       .header = "Authorization",
       .value = "Bearer file-key"},
  };
  return table;
}

TEST(NativeKinds, ATextRunAnswersThroughEachKindInItsOwnWireForm) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    fakes::TempDir root("nuvex-native-kinds");
    FakeProviderServer server;
    kind.serve(server);
    if (kind.prepare) kind.prepare(root.path(), server.origin());
    EnvList env = kind.env(server.origin());
    env.emplace_back("NUVEX_TELEMETRY_ENABLED", "false");

    const auto run =
        testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto doc = base::Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_EQ(answer_text(doc), "Hello") << run.out;
    EXPECT_EQ(doc["metadata"]["status"], "completed") << run.out;

    // The turn's request, and the session-naming one when it went out.
    const auto model_calls = server.seen("POST", kind.model_path);
    ASSERT_FALSE(model_calls.empty()) << "no request on " << kind.model_path;
    for (const auto& call : model_calls) EXPECT_EQ(call.header(kind.header.c_str()), kind.value);
    if (!kind.probe_path.empty()) {
      EXPECT_FALSE(server.seen("POST", kind.probe_path).empty()) << kind.probe_path;
    }
  }
}

}  // namespace
}  // namespace nuvex::cli

namespace nuvex::cli {
namespace {

// ANTHROPIC_TIMEOUT bounds the wait for the reply's head and each silence
// of its body, never a reply that keeps coming: one whose pieces come 1.2 s
// apart for longer than the 3 s is answered whole, and one that stops after
// its head ends the run in error, saying the provider sent nothing more.
TEST(NativeKinds, AnAnthropicReplyIsReadWholeWhileItKeepsComingAndEndsWhenItStalls) {
  using namespace std::chrono_literals;
  const std::vector<std::string> pieces = {
      fakes::anthropic_start() + fakes::anthropic_text_block(0, {"Hel"}), fakes::anthropic_text_block(1, {"lo"}),
      fakes::anthropic_text_block(2, {" there"}), fakes::anthropic_text_block(3, {"!"}) + fakes::anthropic_end()};
  FakeReply steady = FakeReply::sse_chunks({pieces[0]});
  for (std::size_t i = 1; i < pieces.size(); ++i) steady.then(pieces[i], 1200ms);
  FakeReply stalled = FakeReply::sse_chunks({": keep-alive\n\n"});
  stalled.hold();

  struct Case {
    const char* name;
    FakeReply reply;
    int status;
    const char* answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"steady", steady, 0, "Hello there!", nullptr},
      {"stalled", stalled, 1, "", "the provider sent nothing more within 3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir root("nuvex-anthropic-bound");
    FakeProviderServer server;
    server.route("POST", "/v1/messages", {c.reply});
    const EnvList env = {{"NUVEX_PROVIDER", "anthropic"},     {"NUVEX_MODEL", "claude-sonnet-4-5"},
                         {"ANTHROPIC_API_KEY", "sk-ant-e2e"}, {"ANTHROPIC_HOST", server.origin()},
                         {"ANTHROPIC_TIMEOUT", "3"},          {"NUVEX_TELEMETRY_ENABLED", "false"}};
    const auto started = std::chrono::steady_clock::now();
    const auto run = testing::run_nuvex(
        root.path(), {"run", "-t", "hi", "--no-profile", "--no-session", "--output-format", "json"}, env);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_GT(took, 3s);
    EXPECT_LT(took, 120s);
    if (c.error) {
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    } else {
      const auto doc = base::Json::parse(run.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << run.out;
      EXPECT_EQ(answer_text(doc), c.answer) << run.out;
    }
  }
}

}  // namespace
}  // namespace nuvex::cli
