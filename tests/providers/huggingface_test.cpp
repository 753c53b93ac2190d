// The Hugging Face provider against a loopback router: the built-in
// provider with HF_HOST and its token (HF_TOKEN or the stored sign-in, read
// for every request), declarative files on the engine, the endpoint split
// of their base URL, listing and context limits.

#include "providers/huggingface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/declarative/declarative_registration.hpp"
#include "providers/huggingface_auth.hpp"
#include "providers/init/create.hpp"
#include "providers/registry.hpp"

namespace nuvex::providers {
namespace {

using base::Json;
using conversation::Message;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using provider_types::ModelConfig;
using testing::ScopedEnv;

constexpr const char* kNotConfigured =
    "Hugging Face token is not configured. Sign in from Settings > Auth or configure HF_TOKEN.";

std::vector<Message> hello() { return {Message::user().with_text("hi")}; }

std::string drain_error(provider_types::MessageStream stream) {
  while (auto item = stream.next())
    if (!*item) return item->error().display();
  return "";
}

class HuggingFaceTest : public fakes::SettingsRootTest {
 protected:
  HuggingFaceTest()
      : SettingsRootTest({"HF_TOKEN", "HF_HOST", "HF_CUSTOM_KEY", "HUGGINGFACE_OAUTH_HOST", "HTTP_PROXY", "http_proxy",
                          "ALL_PROXY"}),
        host_("HF_HOST", (server_.origin() + "/v1").c_str()) {
    server_.route("POST", "", {FakeReply::sse(fakes::chat_event("Hi") + fakes::kChatEnd)});
  }

  base::Result<ProviderHandle> custom(const std::string& fields) {
    auto config = declarative::deserialize_provider_config(
        R"({"name":"my_hf","engine":"openai","display_name":"Mine","catalog_provider_id":"huggingface",)" + fields + "}");
    EXPECT_TRUE(config) << config.error().message();
    ProviderRegistry registry;
    declarative::register_declarative_provider(registry, *config, declarative::ProviderType::Custom,
                                               [] { return huggingface_auth::has_configured_token(); });
    return registry.find("my_hf")->create({});
  }

  std::string base_url(std::string_view path) const { return server_.origin() + std::string(path); }

  FakeProviderServer server_;
  ScopedEnv host_;
};

TEST_F(HuggingFaceTest, ABuiltInTurnGoesToHfHostWithTheTokenOfTheMoment) {
  {
    auto refused = init::create("huggingface", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kNotConfigured);
  }
  ASSERT_TRUE(huggingface_auth::save_oauth_token({.access_token = "hf-signed-in"}));
  auto provider = init::create("huggingface", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  auto stream = (*provider)->stream(ModelConfig("Qwen/Qwen3-Coder-480B-A35B-Instruct"), "sys", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain_error(std::move(*stream)), "");
  const auto first = server_.seen().back();
  EXPECT_EQ(first.path, "/v1/chat/completions");
  EXPECT_EQ(first.header("Authorization"), "Bearer hf-signed-in");

  // The sign-out reaches the provider already made; HF_TOKEN then serves.
  ASSERT_TRUE(HuggingFaceProvider::cleanup());
  auto signed_out = (*provider)->stream(ModelConfig("m"), "sys", hello(), {}, {});
  ASSERT_FALSE(signed_out);
  EXPECT_NE(signed_out.error().display().find(kNotConfigured), std::string::npos) << signed_out.error().display();
  ScopedEnv token("HF_TOKEN", "hf-env");
  auto again = (*provider)->stream(ModelConfig("m"), "sys", hello(), {}, {});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(drain_error(std::move(*again)), "");
  EXPECT_EQ(server_.seen().back().header("Authorization"), "Bearer hf-env");
}

TEST_F(HuggingFaceTest, HfHostMustBeHttpsOffThisMachine) {
  ScopedEnv token("HF_TOKEN", "hf-env");
  ScopedEnv host("HF_HOST", "http://router.example.com/v1");
  auto provider = init::create("huggingface", {});
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message(), "HF_HOST must use HTTPS unless it targets loopback");
}

TEST_F(HuggingFaceTest, ADeclarativeBaseUrlSplitsIntoBasePrefixAndQuery) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
    EndpointParts parts;
  };
  const std::vector<Case> cases = {
      {"https://h.example/v1/chat/completions", std::nullopt, {"https://h.example/v1", "", {}}},
      {"https://h.example/v1", std::nullopt, {"https://h.example/v1", "", {}}},
      {"https://h.example/chat/completions", std::nullopt, {"https://h.example", "", {}}},
      {"https://h.example:8443/", std::nullopt, {"https://h.example:8443", "", {}}},
      {"https://u:p@h.example/x?api-version=2&a=b+c", "/v2/", {"https://h.example", "v2/", {{"api-version", "2"}, {"a", "b c"}}}},
      {"https://h.example/x", "v2/chat/completions", {"https://h.example", "v2/", {}}},
      {"https://h.example/x", "/chat/completions/", {"https://h.example", "", {}}},
      {"https://h.example/x", "", {"https://h.example", "", {}}},
  };
  for (const auto& c : cases) {
    auto parts = openai_compatible_endpoint_parts(c.url, c.path);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(*parts, c.parts) << c.url << " " << c.path.value_or("(no path)");
  }
  auto bad = openai_compatible_endpoint_parts("no scheme here", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Invalid base URL 'no scheme here': ")) << bad.error().message();
}

TEST_F(HuggingFaceTest, ACustomFileSendsItsOwnKeyToItsEndpointAndFallsBackToItsModels) {
  ScopedEnv key("HF_CUSTOM_KEY", "plain-key");
  const std::string fields = R"("api_key_env":"HF_CUSTOM_KEY","base_url":")" + base_url("/x?api-version=2") +
                             R"(","base_path":"/v2/","headers":{"X-Team":"t"},)"
                             R"("models":[{"name":"static-m","context_limit":4096}])";
  auto provider = custom(fields);
  ASSERT_TRUE(provider) << provider.error().full_message();
  auto stream = session_context::with_session_id(
      "s-2", [&] { return (*provider)->stream(ModelConfig("static-m"), "sys", hello(), {}, {}); });
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain_error(std::move(*stream)), "");
  const auto chat = server_.seen().back();
  EXPECT_EQ(chat.target, "/v2/chat/completions?api-version=2");
  EXPECT_EQ(chat.header("Authorization"), "Bearer plain-key");
  EXPECT_EQ(chat.header("X-Team"), "t");
  EXPECT_EQ(chat.header("agent-session-id"), "s-2");

  EXPECT_EQ((*provider)->get_context_limit("static-m", std::nullopt, {}), 4096u);
  EXPECT_EQ((*provider)->get_context_limit("unknown-model", std::nullopt, {}), 128000u);

  struct Case {
    FakeReply reply;
    std::string result;
  };
  const std::vector<Case> cases = {
      {FakeReply::json(404, {{"error", "none"}}), "static-m"},
      {FakeReply::json(200, {{"data", {{{"id", "live"}}}}}), "live"},
      {FakeReply::json(500, {{"error", {{"message", "down"}}}}), "Server error"},
  };
  ScopedEnv skip("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  for (const auto& c : cases) {
    server_.route("GET", "/models", {c.reply});
    auto names = (*provider)->fetch_supported_models({});
    std::string result = names ? (names->empty() ? "" : names->front()) : names.error().display();
    EXPECT_TRUE(result.starts_with(c.result)) << result;
  }
  EXPECT_EQ(server_.seen("GET", "/models").back().target, "/models?api-version=2");
}

TEST_F(HuggingFaceTest, ACustomFileWithoutItsKeyNeedsTheHuggingFaceSignIn) {
  const std::string fields = R"("api_key_env":"HF_CUSTOM_KEY","base_url":")" + base_url("/v1/chat/completions") +
                             R"(","models":[])";
  auto refused = custom(fields);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotConfigured);

  ScopedEnv token("HF_TOKEN", "hf-env");
  auto provider = custom(fields);
  ASSERT_TRUE(provider) << provider.error().full_message();
  auto stream = (*provider)->stream(ModelConfig("m"), "sys", hello(), {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain_error(std::move(*stream)), "");
  EXPECT_EQ(server_.seen().back().target, "/v1/chat/completions");
  EXPECT_EQ(server_.seen().back().header("Authorization"), "Bearer hf-env");

  auto static_off = custom(R"("api_key_env":"","base_url":"https://h.example","models":[],"dynamic_models":false)");
  ASSERT_FALSE(static_off);
  EXPECT_NE(static_off.error().message().find("has dynamic_models: false but no static models listed"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvex::providers
