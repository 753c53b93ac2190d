// `nuvex run` as a whole process through the Snowflake, Azure OpenAI and
// Azure AI Foundry kinds: the built binary against loopback services (the
// Snowflake one over TLS), a fake `az` first on PATH, in a settings root of
// its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/anthropic_sse.hpp"
#include "fakes/fake_az.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_pki.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using testing::EnvList;

FakeReply chat_hello() { return FakeReply::sse(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd); }

std::string answer_text(const Json& doc) {
  std::string text;
  if (!doc.contains("messages") || doc["messages"].empty()) return text;
  for (const auto& block : doc["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

std::string snowflake_event(const Json& item) {
  return "data: " + Json{{"choices", Json::array({{{"delta", {{"content_list", Json::array({item})}}}}})}}.dump() +
         "\n\n";
}

class EnterpriseRun : public ::testing::Test {
 protected:
  testing::NuvexRun run(const std::string& provider, const std::string& model, EnvList extra) {
    const char* path = std::getenv("PATH");
    EnvList env = {{"NUVEX_PROVIDER", provider},
                   {"NUVEX_MODEL", model},
                   {"NUVEX_TELEMETRY_ENABLED", "false"},
                   {"NUVEX_MODE", "auto"},
                   {"PATH", az.path_with(path ? path : "/usr/bin:/bin")}};
    for (auto& e : extra) env.push_back(std::move(e));
    return testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, env);
  }
  static void answered(const testing::NuvexRun& r, const std::string& text = "Hello") {
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(answer_text(doc), text) << r.out;
  }

  fakes::TempDir root{"nuvex-enterprise"};
  fakes::FakeAz az;
  FakeProviderServer server;
};

TEST_F(EnterpriseRun, SnowflakeOverTlsFoldsTheStreamIntoOneMessage) {
  fakes::TestPki pki;
  ASSERT_TRUE(pki.made());
  FakeProviderServer account(pki);
  account.route("POST", "/api/v2/cortex/inference:complete",
                {FakeReply::sse(snowflake_event({{"type", "text"}, {"text", "Hel"}}) +
                                snowflake_event({{"type", "text"}, {"text", "lo"}}))});
  // The loopback account stands where the accounts' domain would be.
  const EnvList env = {{"SNOWFLAKE_HOST", account.origin()},
                       {"SNOWFLAKE_ACCOUNT_DOMAIN", "127.0.0.1"},
                       {"SNOWFLAKE_TOKEN", "sf-pat"},
                       {"NUVEX_CA_CERT_PATH", pki.file("ca.pem").native()}};
  answered(run("snowflake", "claude-sonnet-4-5", env));
  auto sent = account.seen("POST", "/api/v2/cortex/inference:complete");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sf-pat");
  EXPECT_EQ(sent[0].header("User-Agent"), "nuvex");

  auto plain = run("snowflake", "claude-sonnet-4-5",
                   {{"SNOWFLAKE_HOST", "http://acct.snowflakecomputing.com"}, {"SNOWFLAKE_TOKEN", "t"}});
  EXPECT_NE(plain.status, 0);
  EXPECT_NE((plain.out + plain.err).find("Snowflake host must use HTTPS"), std::string::npos) << plain.err;
}

TEST_F(EnterpriseRun, AzureOpenAiSendsTheKeyOrTheToolsTokenOncePerTurn) {
  server.route("POST", "/openai/deployments/d1/chat/completions", {chat_hello()});
  answered(run("azure_openai", "gpt-4o",
               {{"AZURE_OPENAI_ENDPOINT", server.origin()}, {"AZURE_OPENAI_DEPLOYMENT_NAME", "d1"},
                {"AZURE_OPENAI_API_KEY", "ak"}}));
  auto keyed = server.seen("POST", "/openai/deployments/d1/chat/completions");
  ASSERT_FALSE(keyed.empty());
  EXPECT_EQ(keyed[0].target, "/openai/deployments/d1/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(keyed[0].header("api-key"), "ak");
  EXPECT_EQ(keyed[0].header("Authorization"), "<absent>");

  // A turn with a tool call asks twice; the tool runs once for both.
  const std::string call =
      R"(data: {"id":"c2","model":"gpt-4o","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
      R"("type":"function","function":{"name":"no_such_tool","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"
      "\n\n" +
      fakes::kChatEnd;
  FakeProviderServer fresh;
  fresh.route("POST", "/openai/deployments/d1/chat/completions", {FakeReply::sse(call), chat_hello()});
  answered(run("azure_openai", "gpt-4o",
               {{"AZURE_OPENAI_ENDPOINT", fresh.origin()}, {"AZURE_OPENAI_DEPLOYMENT_NAME", "d1"},
                {"NUVEX_DISABLE_SESSION_NAMING", "true"}}));
  auto sent = fresh.seen("POST", "/openai/deployments/d1/chat/completions");
  ASSERT_GE(sent.size(), 2u);
  for (const auto& request : sent) EXPECT_EQ(request.header("Authorization"), "Bearer az-token-1");
  EXPECT_EQ(az.runs(), 1);
  EXPECT_EQ(az.last_args(), "account get-access-token --resource https://cognitiveservices.azure.com");
}

TEST_F(EnterpriseRun, AzureFoundryRoutesProjectDeploymentsAndServerlessModels) {
  const std::string listing = "/api/projects/p1/deployments";
  server.route("GET", listing,
               {FakeReply::json(200, {{"value", Json::array({{{"name", "team-gpt"}, {"modelName", "gpt-5"},
                                                              {"modelPublisher", "OpenAI"}}})},
                                      {"nextLink", server.url(listing + "?page=2")}}),
                FakeReply::json(200, {{"value", Json::array({{{"name", "team-claude"},
                                                              {"modelName", "claude-opus-4-6"},
                                                              {"modelPublisher", "Anthropic"}}})}})});
  server.route("POST", "/api/projects/p1/openai/v1/responses",
               {FakeReply::sse(fakes::kResponsesStart + fakes::responses_delta("Hello") + fakes::kResponsesEnd)});
  server.route("POST", "/anthropic/v1/messages", {FakeReply::sse(fakes::anthropic_text_reply("Hello"))});
  const EnvList project = {{"AZURE_FOUNDRY_ENDPOINT", server.origin() + "/api/projects/p1"},
                           {"AZURE_FOUNDRY_API_KEY", "fk"}};
  answered(run("azure_foundry", "team-gpt", project));
  auto responses = server.seen("POST", "/api/projects/p1/openai/v1/responses");
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses[0].json["model"], "team-gpt");
  EXPECT_EQ(server.seen("GET", listing)[0].target, listing + "?api-version=v1");
  EXPECT_GE(server.count("GET", listing), 2u);

  answered(run("azure_foundry", "team-claude", project));
  auto messages = server.seen("POST", "/anthropic/v1/messages");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].header("x-api-key"), "fk");

  server.route("POST", "/v1/chat/completions", {chat_hello()});
  const EnvList serverless = {{"AZURE_FOUNDRY_ENDPOINT", server.origin()}, {"AZURE_FOUNDRY_API_KEY", "mk"}};
  auto refused = run("azure_foundry", "anything", serverless);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.out + refused.err).find("AZURE_FOUNDRY_MODEL is required for MaaS endpoints"),
            std::string::npos)
      << refused.err;
  EnvList with_model = serverless;
  with_model.emplace_back("AZURE_FOUNDRY_MODEL", "Phi-4");
  answered(run("azure_foundry", "anything", with_model));
  auto chat = server.seen("POST", "/v1/chat/completions");
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(chat[0].json["model"], "Phi-4");
  EXPECT_EQ(chat[0].header("Authorization"), "Bearer mk");
}

}  // namespace
}  // namespace nuvex::cli
