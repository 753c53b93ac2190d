#include "providers/sagemaker_tgi.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_aws.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::providers {
namespace {

using conversation::Message;
using testing::ScopedEnv;

TEST(SageMakerPrompt, FlattensTheSystemPromptAndTheLastThreeMessages) {
  mcp::CallToolRequestParams call;
  call.name = "x";
  const std::vector<Message> messages{
      Message::user().with_text("old"),
      Message::user().with_text("a").with_text("b"),
      Message::assistant().with_text("keep").with_text("drop__this").with_text("<tag>").with_tool_request("t", call),
      Message::user().with_text("last"),
  };
  EXPECT_EQ(build_tgi_prompt("Be nice", messages),
            "System: Be nice\n\nUser: ab\n\nAssistant: keep\n\nUser: last\n\nAssistant: ");
  const std::string plain =
      "System: You are a helpful AI assistant. Provide responses in plain text only. Do not use HTML tags, markup, or "
      "formatting.\n\nAssistant: ";
  for (const std::string& system : {std::string(), std::string("Use markdown"), std::string(200, 'x')})
    EXPECT_EQ(build_tgi_prompt(system, {}), plain) << system.size();
}

TEST(SageMakerPrompt, ReplyTagsAreRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>Hello <b>world</b></p>", "Hello world"},
      {"  a <x y=\"1\">b</x>  ", "a b"},
      {"1 < 2 and more", "1 < 2 and more"},
      {"<a>x</a> then 3 < 4", "x then 3 < 4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_tgi_text(in), out) << in;
}

class SageMakerTest : public fakes::SettingsRootTest {
 protected:
  SageMakerTest()
      : SettingsRootTest({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "SAGEMAKER_ENDPOINT_NAME",
                          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ENDPOINT_URL_STS"}) {
    for (auto [n, v] : {std::pair{"AWS_CONFIG_FILE", (dir / "config").string()},
                        std::pair{"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()},
                        std::pair{"AWS_ENDPOINT_URL_SAGEMAKER_RUNTIME", fake.origin()},
                        std::pair{"NUVEX_PROVIDER_SKIP_BACKOFF", std::string("true")}})
      env.push_back(std::make_unique<ScopedEnv>(n, v.c_str()));
    fakes::write_file(dir / "credentials", "[default]\nregion = eu-west-1\naws_access_key_id = " +
                                               fake.keys().access_key_id + "\naws_secret_access_key = " +
                                               fake.keys().secret_access_key + "\n");
  }

  fakes::TempDir dir{"nuvex-sagemaker"};
  fakes::FakeAws fake{"eu-west-1"};
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(SageMakerTest, InvokeEndpointIsSignedAndItsReplyCleaned) {
  EXPECT_EQ(SageMakerTgiProviderDef::from_settings(ProviderSettings::global()).error().message(),
            "SAGEMAKER_ENDPOINT_NAME is required for SageMaker TGI provider");
  env.push_back(std::make_unique<ScopedEnv>("SAGEMAKER_ENDPOINT_NAME", "my-tgi"));
  fake.reply("invocations", fakes::FakeAws::json(base::Json::parse(R"([{"generated_text":"<p>Hello <b>world</b></p>"}])")));
  auto provider = SageMakerTgiProviderDef::from_settings(ProviderSettings::global());
  ASSERT_TRUE(provider) << provider.error().message();
  const std::vector<Message> messages{Message::user().with_text("Hi")};
  auto reply = session_context::with_session_id("sess-9", [&] {
    return provider_types::collect_stream(*(*provider)->stream(provider_types::ModelConfig("m"), "Be nice", messages, {}, {}));
  });
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "Hello world");
  EXPECT_EQ(reply->second.usage.total_tokens, 0);
  EXPECT_TRUE(fake.signature_failures().empty()) << fake.signature_failures().front();
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/endpoints/my-tgi/invocations");
  EXPECT_EQ(seen[0].header("X-Amzn-SageMaker-Custom-Attributes"), "agent-session-id=sess-9");
  EXPECT_EQ(seen[0].json.dump(),
            R"({"inputs":"System: Be nice\n\nUser: Hi\n\nAssistant: ","parameters":{"max_new_tokens":4096,"temperature":0.7,"do_sample":true,"return_full_text":false}})");
}

TEST_F(SageMakerTest, BadRepliesAreRequestFailures) {
  env.push_back(std::make_unique<ScopedEnv>("SAGEMAKER_ENDPOINT_NAME", "e"));
  auto provider = SageMakerTgiProviderDef::from_settings(ProviderSettings::global());
  ASSERT_TRUE(provider);
  const std::pair<fakes::FakeAws::Reply, const char*> cases[] = {
      {fakes::FakeAws::json(base::Json::object()), "Expected array response"},
      {fakes::FakeAws::json(base::Json::array()), "Empty response array"},
      {fakes::FakeAws::json(base::Json::parse(R"([{"text":"x"}])")), "No generated_text in response"},
      {fakes::FakeAws::aws_error(424, "ModelError", "boom"), "SageMaker invoke failed: ModelError (HTTP status 424): boom"},
  };
  for (const auto& [r, text] : cases) {
    fake.set_reply("invocations", r);
    const std::vector<Message> messages{Message::user().with_text("Hi")};
    auto stream = (*provider)->stream(provider_types::ModelConfig("m"), "", messages, {}, {});
    ASSERT_FALSE(stream) << text;
    EXPECT_EQ(stream.error().kind(), provider_types::ProviderError::Kind::RequestFailed);
    EXPECT_EQ(stream.error().text(), text);
  }
}

}  // namespace
}  // namespace nuvex::providers
