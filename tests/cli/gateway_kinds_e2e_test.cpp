// `nuvex run` as a whole process through the hosted gateways: the built
// binary against a loopback stand-in for each service, in a settings root of
// its own, the keyring off.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using testing::EnvList;

FakeReply chat_hello() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }

struct Kind {
  std::string name;
  std::function<EnvList(const std::string& origin)> env;
  std::function<void(FakeProviderServer&)> serve;
  // What the stand-in must have seen.
  std::function<void(FakeProviderServer&)> check;
  std::function<void(const fs::path& root, const std::string& origin)> prepare = {};
};

// A provider file on the OpenAI engine that stands for `catalog` through
// `catalog_provider_id`.
std::function<void(const fs::path&, const std::string&)> catalog_file(std::string catalog, std::string path) {
  return [catalog = std::move(catalog), path = std::move(path)](const fs::path& root, const std::string& origin) {
    const Json file = {{"name", "mine"},
                       {"engine", "openai"},
                       {"display_name", "Mine"},
                       {"api_key_env", "MINE_KEY"},
                       {"catalog_provider_id", catalog},
                       {"base_url", origin + path},
                       {"models", Json::array({{{"name", "mine-model"}}})}};
    fs::create_directories(root / "config" / "custom_providers");
    fakes::write_file(root / "config" / "custom_providers" / "mine.json", file.dump());
  };
}

std::string answer_text(const Json& doc) {
  std::string text;
  if (!doc.contains("messages") || doc["messages"].empty()) return text;
  for (const auto& block : doc["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

void expect_each(const std::vector<fakes::SeenRequest>& requests, const char* header, const std::string& value) {
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_EQ(request.header(header), value) << request.path;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = {
      {.name = "litellm",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "litellm"},    {"NUVEX_MODEL", "team-model"},
                            {"LITELLM_HOST", origin},         {"LITELLM_API_KEY", "sk-lite"},
                            {"LITELLM_CUSTOM_HEADERS", "X-Team: e2e"}};
           },
       .serve =
           [](FakeProviderServer& server) {
             server.route("GET", "/model/info",
                          {FakeReply::json(200, {{"data",
                                                  {{{"model_name", "team-model"},
                                                    {"model_info", {{"supports_prompt_caching", true}}}}}}})});
             server.route("POST", "/v1/chat/completions", {chat_hello()});
           },
       .check =
           [](FakeProviderServer& server) {
             EXPECT_EQ(server.count("GET", "/model/info"), 1u);
             expect_each(server.seen("", "/"), "X-Team", "e2e");
             expect_each(server.seen("", "/"), "Authorization", "Bearer sk-lite");
             EXPECT_NE(server.seen("POST", "/v1/chat/completions").at(0).body.find("cache_control"), std::string::npos);
           }},
      {.name = "tetrate",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "tetrate"},
                            {"NUVEX_MODEL", "claude-haiku-4-5"},
                            {"TETRATE_HOST", origin},
                            {"TETRATE_API_KEY", "sk-tars"}};
           },
       .serve = [](FakeProviderServer& server) { server.route("POST", "/v1/chat/completions", {chat_hello()}); },
       .check =
           [](FakeProviderServer& server) {
             const auto chats = server.seen("POST", "/v1/chat/completions");
             expect_each(chats, "HTTP-Referer", "https://nuvex.dev");
             expect_each(chats, "X-Title", "nuvex");
             expect_each(chats, "Authorization", "Bearer sk-tars");
           }},
      {.name = "nano-gpt",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "nano-gpt"},
                            {"NUVEX_MODEL", "anthropic/claude-sonnet-4.6"},
                            {"NANOGPT_HOST", origin},
                            {"NANOGPT_API_KEY", "sk-nano"}};
           },
       .serve =
           [](FakeProviderServer& server) {
             server.route("GET", "/api/subscription/v1/usage", {FakeReply::json(200, {{"active", true}})});
             server.route("POST", "/api/subscription/v1/chat/completions", {chat_hello()});
           },
       .check =
           [](FakeProviderServer& server) {
             const auto seen = server.seen("", "/");
             ASSERT_GE(seen.size(), 2u);
             EXPECT_EQ(seen[0].path, "/api/subscription/v1/usage");
             expect_each(seen, "x-client", "nuvex");
             EXPECT_FALSE(server.seen("POST", "/api/subscription/v1/chat/completions").empty());
           }},
      {.name = "nano-gpt without a subscription",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "nano-gpt"},
                            {"NUVEX_MODEL", "anthropic/claude-sonnet-4.6"},
                            {"NANOGPT_HOST", origin},
                            {"NANOGPT_API_KEY", "sk-nano"}};
           },
       .serve =
           [](FakeProviderServer& server) {
             server.route("GET", "/api/subscription/v1/usage", {FakeReply::json(200, {{"active", "yes"}})});
             server.route("POST", "/api/v1/chat/completions", {chat_hello()});
           },
       .check = [](FakeProviderServer& server) { EXPECT_FALSE(server.seen("POST", "/api/v1/chat/completions").empty()); }},
      {.name = "ollama_cloud",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "ollama_cloud"},
                            {"NUVEX_MODEL", "qwen3-coder:480b-cloud"},
                            {"OLLAMA_CLOUD_HOST", origin},
                            {"OLLAMA_CLOUD_API_KEY", "sk-oc"}};
           },
       .serve =
           [](FakeProviderServer& server) {
             server.route("POST", "/api/show", {FakeReply::json(200, {{"model_info", {{"x.context_length", 262144}}}})});
             server.route("POST", "/v1/chat/completions", {chat_hello()});
           },
       .check =
           [](FakeProviderServer& server) {
             expect_each(server.seen("", "/"), "Authorization", "Bearer sk-oc");
             const auto shows = server.seen("POST", "/api/show");
             ASSERT_FALSE(shows.empty());
             EXPECT_EQ(shows[0].json, Json({{"model", "qwen3-coder:480b-cloud"}}));
           }},
      {.name = "huggingface",
       .env =
           [](const std::string& origin) {
             return EnvList{{"NUVEX_PROVIDER", "huggingface"},
                            {"NUVEX_MODEL", "Qwen/Qwen3-Coder-480B-A35B-Instruct"},
                            {"HF_HOST", origin + "/v1"},
                            {"HF_TOKEN", "hf-e2e"}};
           },
       .serve = [](FakeProviderServer& server) { server.route("POST", "/v1/chat/completions", {chat_hello()}); },
       .check =
           [](FakeProviderServer& server) {
             expect_each(server.seen("POST", "/v1/chat/completions"), "Authorization", "Bearer hf-e2e");
           }},
      {.name = "a provider file standing for huggingface",
       .env = [](const std::string&) { return EnvList{{"NUVEX_PROVIDER", "mine"}, {"NUVEX_MODEL", "mine-model"}, {"MINE_KEY", "file-key"}}; },
       .serve = [](FakeProviderServer& server) { server.route("POST", "/router/chat/completions", {chat_hello()}); },
       .check =
           [](FakeProviderServer& server) {
             expect_each(server.seen("POST", "/router/chat/completions"), "Authorization", "Bearer file-key");
           },
       .prepare = catalog_file("huggingface", "/router/chat/completions")},
      {.name = "a provider file standing for ollama_cloud",
       .env = [](const std::string&) { return EnvList{{"NUVEX_PROVIDER", "mine"}, {"NUVEX_MODEL", "mine-model"}, {"MINE_KEY", "file-key"}}; },
       .serve =
           [](FakeProviderServer& server) {
             server.route("POST", "/api/show", {FakeReply::json(200, Json::object())});
             server.route("POST", "/v1/chat/completions", {chat_hello()});
           },
       .check =
           [](FakeProviderServer& server) {
             expect_each(server.seen("POST", "/v1/chat/completions"), "Authorization", "Bearer file-key");
             expect_each(server.seen("POST", "/api/show"), "Authorization", "Bearer file-key");
           },
       .prepare = catalog_file("ollama_cloud", "/v1/chat/completions")},
  };
  return table;
}

testing::NuvexRun run_turn(const fs::path& root, EnvList env) {
  env.emplace_back("NUVEX_TELEMETRY_ENABLED", "false");
  return testing::run_nuvex(root, {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, env);
}

TEST(GatewayKinds, ATextRunAnswersThroughEachGateway) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    fakes::TempDir root("nuvex-gateway-kinds");
    FakeProviderServer server;
    kind.serve(server);
    if (kind.prepare) kind.prepare(root.path(), server.origin());
    const auto run = run_turn(root.path(), kind.env(server.origin()));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto doc = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_EQ(answer_text(doc), "Hello") << run.out;
    kind.check(server);
  }
}

TEST(GatewayKinds, RefusalsReachTheUserInTheGatewaysWords) {
  struct Case {
    std::string name;
    EnvList env;
    std::function<void(FakeProviderServer&)> serve;
    std::string said;
  };
  fakes::TempDir root("nuvex-gateway-refusals");
  FakeProviderServer server;
  const std::vector<Case> cases = {
      {"tetrate credits in a 200 document",
       {{"NUVEX_PROVIDER", "tetrate"}, {"NUVEX_MODEL", "claude-haiku-4-5"}, {"TETRATE_HOST", server.origin()},
        {"TETRATE_API_KEY", "sk-tars"}},
       [](FakeProviderServer& s) {
         s.route("POST", "/v1/chat/completions",
                 {FakeReply::json(200, {{"error", {{"code", 402}, {"message", "top up to continue"}}}})});
       },
       // A credits error becomes the notice that links the router's billing page.
       "\"top_up_url\": \"https://router.tetrate.ai/billing\""},
      {"huggingface without a token",
       {{"NUVEX_PROVIDER", "huggingface"}, {"NUVEX_MODEL", "m"}, {"HF_HOST", server.origin()}},
       [](FakeProviderServer&) {},
       "Hugging Face token is not configured. Sign in from Settings > Auth or configure HF_TOKEN."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve(server);
    const auto run = run_turn(root.path(), c.env);
    EXPECT_TRUE(run.out.find(c.said) != std::string::npos || run.err.find(c.said) != std::string::npos)
        << run.out << run.err;
  }
}

}  // namespace
}  // namespace nuvex::cli
