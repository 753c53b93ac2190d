#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.hpp"
#include "fakes/fake_aws.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "aws/credentials.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/aws_bedrock.hpp"
#include "providers/bedrock/provider.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {
namespace {

using testing::ScopedEnv;
using conversation::Message;
using provider_types::ProviderError;

constexpr const char* kClaude = "us.anthropic.claude-sonnet-4-5-20250929-v1:0";

class BedrockProviderTest : public fakes::SettingsRootTest {
 protected:
  BedrockProviderTest()
      : SettingsRootTest({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",
                          "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_BEARER_TOKEN_BEDROCK",
                          "AWS_ENDPOINT_URL", "BEDROCK_DISABLE_STREAMING", "BEDROCK_ENABLE_CACHING",
                          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ENDPOINT_URL_STS"}) {
    env.push_back(std::make_unique<ScopedEnv>("AWS_CONFIG_FILE", (dir / "config").c_str()));
    env.push_back(std::make_unique<ScopedEnv>("AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").c_str()));
    env.push_back(std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", fake.origin().c_str()));
    env.push_back(std::make_unique<ScopedEnv>("BEDROCK_MANTLE_HOST", fake.origin().c_str()));
    env.push_back(std::make_unique<ScopedEnv>("NUVEX_PROVIDER_SKIP_BACKOFF", "true"));
  }

  void profile_keys() {
    fakes::write_file(dir / "credentials", "[default]\naws_access_key_id = " + fake.keys().access_key_id +
                                               "\naws_secret_access_key = " + fake.keys().secret_access_key + "\n");
    fakes::write_file(dir / "config", "[default]\nregion = us-east-1\n");
  }
  void set(const char* name, const char* value) { env.push_back(std::make_unique<ScopedEnv>(name, value)); }

  std::shared_ptr<provider_types::Provider> create() {
    auto p = BedrockProviderDef::from_settings(ProviderSettings::global());
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }

  provider_types::ProviderResult<std::pair<Message, conversation::ProviderUsage>> turn(
      provider_types::Provider& provider, const std::string& model = kClaude) {
    const std::vector<Message> messages{Message::user().with_text("Hi")};
    auto stream = provider.stream(provider_types::ModelConfig(model), "be brief", messages, {}, {});
    if (!stream) return std::unexpected(stream.error());
    return provider_types::collect_stream(std::move(*stream));
  }

  fakes::TempDir dir{"nuvex-bedrock"};
  fakes::FakeAws fake;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(BedrockProviderTest, ConverseStreamIsSignedAndDecodedIntoTheAnswer) {
  profile_keys();
  fake.reply("converse-stream", fakes::FakeAws::frames(fakes::FakeAws::text_stream("Hello there", 12, 3)));
  auto provider = create();
  ASSERT_TRUE(provider);
  auto reply = session_context::with_session_id("s-1", [&] { return turn(*provider); });
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "Hello there");
  EXPECT_EQ(reply->second.usage.input_tokens, 12);
  EXPECT_EQ(reply->second.finish_reasons, std::vector<std::string>{"end_turn"});
  EXPECT_TRUE(fake.signature_failures().empty()) << fake.signature_failures().front();
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/model/us.anthropic.claude-sonnet-4-5-20250929-v1%3A0/converse-stream");
  EXPECT_EQ(seen[0].header("agent-session-id"), "s-1");
  EXPECT_EQ(seen[0].json["messages"], base::Json::parse(R"([{"role":"user","content":[{"text":"Hi"}]}])"));
  EXPECT_EQ(seen[0].json["system"], base::Json::parse(R"([{"text":"be brief"}])"));
}

TEST_F(BedrockProviderTest, DisabledStreamingPostsConverseAndYieldsOneItem) {
  profile_keys();
  set("BEDROCK_DISABLE_STREAMING", "true");
  fake.reply("converse", fakes::FakeAws::json(base::Json::parse(
                             R"({"output":{"message":{"role":"assistant","content":[{"text":"Whole"},{"cachePoint":{"type":"default"}}]}},
                                 "stopReason":"end_turn","usage":{"inputTokens":100,"outputTokens":5,"totalTokens":105,
                                 "cacheReadInputTokens":50,"cacheWriteInputTokens":25}})")));
  auto provider = create();
  ASSERT_TRUE(provider);
  const std::vector<Message> messages{Message::user().with_text("Hi")};
  auto stream = provider->stream(provider_types::ModelConfig(kClaude), "", messages, {}, {});
  ASSERT_TRUE(stream) << stream.error().display();
  std::vector<provider_types::MessageStreamItem> items;
  while (auto item = stream->next({})) items.push_back(std::move(*item));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(items[0]->first->as_concat_text(), "Whole");
  EXPECT_EQ(items[0]->second->usage.input_tokens, 175);
  EXPECT_EQ(fake.seen().at(0).path, "/model/us.anthropic.claude-sonnet-4-5-20250929-v1:0/converse");
  EXPECT_TRUE(fake.signature_failures().empty());
}

// A Converse reply without a message is a failed attempt: sent again, and
// the turn ends only when every retry came back empty.
TEST_F(BedrockProviderTest, AConverseReplyWithoutAMessageIsRetried) {
  profile_keys();
  set("BEDROCK_DISABLE_STREAMING", "true");
  set("BEDROCK_MAX_RETRIES", "2");
  const auto empty = fakes::FakeAws::json({{"stopReason", "end_turn"}});
  const auto not_a_message = fakes::FakeAws::json({{"output", {{"text", "stray"}}}});
  fake.reply("converse", empty);
  fake.reply("converse", not_a_message);
  fake.reply("converse", fakes::FakeAws::json(base::Json::parse(
                             R"({"output":{"message":{"role":"assistant","content":[{"text":"At last"}]}},"stopReason":"end_turn"})")));
  auto provider = create();
  ASSERT_TRUE(provider);
  auto reply = turn(*provider);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "At last");
  EXPECT_EQ(fake.seen().size(), 3u);

  fake.set_reply("converse", empty);
  auto refused = turn(*provider);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderError::Kind::RequestFailed);
  EXPECT_EQ(refused.error().text(), "No output from Bedrock");
  EXPECT_EQ(fake.seen().size(), 6u);  // the first attempt and both retries
}

TEST_F(BedrockProviderTest, BearerTokenReplacesTheSignature) {
  set("AWS_REGION", "us-east-1");
  ASSERT_TRUE(config::Config::global().set_secret("AWS_BEARER_TOKEN_BEDROCK", std::string("  brt-123 ")));
  fake.expect_bearer("brt-123");
  fake.reply("converse-stream", fakes::FakeAws::frames(fakes::FakeAws::text_stream("ok", 1, 1)));
  auto provider = create();
  ASSERT_TRUE(provider);
  ASSERT_TRUE(turn(*provider));
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer brt-123");
  EXPECT_EQ(seen[0].header("X-Amz-Date"), "<absent>");
}

TEST_F(BedrockProviderTest, ResponsesModelsGoToTheMantleHost) {
  set("AWS_REGION", "us-east-1");
  ASSERT_TRUE(config::Config::global().set_secret("AWS_BEARER_TOKEN_BEDROCK", std::string("brt")));
  fake.expect_bearer("brt");
  fake.reply("responses", fakes::FakeAws::Reply{200, "text/event-stream",
                                                {fakes::kResponsesStart + fakes::responses_delta("Hello") + fakes::kResponsesEnd},
                                                {}});
  auto provider = create();
  ASSERT_TRUE(provider);
  for (const char* model : {"openai.gpt-5.5", "gpt-5.5-high", "google.gemma-4-26b-a4b"}) {
    auto reply = turn(*provider, model);
    ASSERT_TRUE(reply) << model << ": " << reply.error().display();
    EXPECT_EQ(reply->first.as_concat_text(), "Hello") << model;
  }
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/openai/v1/responses");
  EXPECT_EQ(seen[0].json["model"], "openai.gpt-5.5");
  EXPECT_EQ(seen[0].json["stream"], true);
  EXPECT_FALSE(seen[0].json.contains("parallel_tool_calls"));
  EXPECT_EQ(seen[1].json["model"], "openai.gpt-5.5");
  EXPECT_EQ(seen[2].json["model"], "google.gemma-4-26b-a4b");
  EXPECT_EQ(seen[2].json["parallel_tool_calls"], false);
}

TEST_F(BedrockProviderTest, ResponsesRouteWithoutBearerTokenIsAnAuthenticationError) {
  profile_keys();
  auto provider = create();
  ASSERT_TRUE(provider);
  auto reply = turn(*provider, "openai.gpt-5.4");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ProviderError::Kind::Authentication);
  EXPECT_EQ(reply.error().text(), "AWS_BEARER_TOKEN_BEDROCK is required for openai.gpt-* models");
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(BedrockProviderTest, StoredKeysSignWithoutReachingTheProcessEnvironment) {
  fakes::write_file(dir / "config", "[default]\nregion = us-east-1\n");
  ASSERT_TRUE(config::Config::global().set_param("AWS_ACCESS_KEY_ID", fake.keys().access_key_id));
  ASSERT_TRUE(config::Config::global().set_secret("AWS_SECRET_ACCESS_KEY", fake.keys().secret_access_key));
  fake.reply("converse-stream", fakes::FakeAws::frames(fakes::FakeAws::text_stream("ok", 1, 1)));
  auto provider = create();
  ASSERT_TRUE(provider);
  ASSERT_TRUE(turn(*provider));
  EXPECT_TRUE(fake.signature_failures().empty());
  EXPECT_EQ(std::getenv("AWS_SECRET_ACCESS_KEY"), nullptr);
  EXPECT_EQ(std::getenv("AWS_ACCESS_KEY_ID"), nullptr);
}

TEST_F(BedrockProviderTest, CredentialProcessSignsATurn) {
  const auto script = dir / "creds.sh";
  fakes::write_file(script, "#!/bin/sh\nprintf '{\"Version\":1,\"AccessKeyId\":\"" + fake.keys().access_key_id +
                                "\",\"SecretAccessKey\":\"" + fake.keys().secret_access_key + "\"}'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  fakes::write_file(dir / "config", "[profile proc]\nregion = us-east-1\ncredential_process = " + script.string() + "\n");
  set("AWS_PROFILE", "proc");
  fake.reply("converse-stream", fakes::FakeAws::frames(fakes::FakeAws::text_stream("ok", 1, 1)));
  auto provider = create();
  ASSERT_TRUE(provider);
  ASSERT_TRUE(turn(*provider));
  EXPECT_TRUE(fake.signature_failures().empty());
}

TEST_F(BedrockProviderTest, SsoCacheSignsATurn) {
  fakes::write_file(dir / "config",
                    "[profile sso]\nregion = us-east-1\nsso_session = corp\nsso_account_id = 111\nsso_role_name = dev\n"
                    "[sso-session corp]\nsso_region = us-east-1\nsso_start_url = https://corp.example/start\n");
  fakes::write_file(fakes::SettingsRoot::home() / ".aws/sso/cache" / aws::sso_cache_file_name("corp"),
                    R"({"accessToken":"sso-token","expiresAt":"2099-01-01T00:00:00Z"})");
  set("AWS_PROFILE", "sso");
  set("AWS_ENDPOINT_URL_SSO", fake.origin().c_str());
  fake.reply("credentials", fakes::FakeAws::json({{"roleCredentials",
                                                   {{"accessKeyId", fake.keys().access_key_id},
                                                    {"secretAccessKey", fake.keys().secret_access_key},
                                                    {"sessionToken", "role-session"},
                                                    {"expiration", 4102444800000}}}}));
  fake.reply("converse-stream", fakes::FakeAws::frames(fakes::FakeAws::text_stream("ok", 1, 1)));
  auto provider = create();
  ASSERT_TRUE(provider);
  ASSERT_TRUE(turn(*provider));
  EXPECT_TRUE(fake.signature_failures().empty());
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-amz-sso_bearer_token"), "sso-token");
  EXPECT_EQ(seen[1].header("X-Amz-Security-Token"), "role-session");
}

// A profile that assumes a role: its source keys sign the token service's
// call, and the role's keys sign the turn.
TEST_F(BedrockProviderTest, AnAssumeRoleProfileSignsTheTurnWithTheRolesKeys) {
  const fakes::AwsKeys caller{"AKIDCALLER", "caller/secret", std::nullopt};
  fake.admit_sts_caller(caller);
  fakes::AwsKeys role = fake.keys();
  role.session_token = "role-session";
  fake.reply("AssumeRole", fakes::FakeAws::sts_credentials("AssumeRole", role, "2099-01-01T00:00:00Z"));
  fake.reply("converse-stream", fakes::FakeAws::frames(fakes::FakeAws::text_stream("as the role", 1, 1)));
  fakes::write_file(dir / "config",
                    "[profile dev]\nregion = us-east-1\nrole_arn = arn:aws:iam::1:role/dev\nsource_profile = base\n");
  fakes::write_file(dir / "credentials", "[base]\naws_access_key_id = AKIDCALLER\naws_secret_access_key = caller/secret\n");
  set("AWS_PROFILE", "dev");
  set("AWS_ENDPOINT_URL_STS", fake.origin().c_str());
  auto provider = create();
  ASSERT_TRUE(provider);
  auto reply = turn(*provider);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "as the role");
  EXPECT_TRUE(fake.signature_failures().empty()) << fake.signature_failures().front();
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u) << "the role is assumed once, at creation, and kept";
  EXPECT_NE(seen[0].header("Authorization").find("Credential=AKIDCALLER/"), std::string::npos);
  EXPECT_EQ(seen[1].header("X-Amz-Security-Token"), "role-session");
}

// On an instance with nothing else configured, instance metadata is asked
// without any switch.
TEST_F(BedrockProviderTest, InstanceMetadataSignsTheTurnByDefault) {
  fakes::RecordingServer imds([this](const httplib::Request& req, httplib::Response& res, const auto&) {
    if (req.method == "PUT") return res.set_content("imds-token", "text/plain");
    if (req.path.ends_with("/security-credentials/")) return res.set_content("role", "text/plain");
    res.set_content(base::Json{{"AccessKeyId", fake.keys().access_key_id},
                               {"SecretAccessKey", fake.keys().secret_access_key},
                               {"Token", "instance-session"},
                               {"Expiration", "2099-01-01T00:00:00Z"}}
                        .dump(),
                    "application/json");
  });
  set("NUVEX_AWS_INSTANCE_METADATA", nullptr);
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.origin().c_str());
  set("AWS_REGION", "us-east-1");
  fake.reply("converse-stream", fakes::FakeAws::frames(fakes::FakeAws::text_stream("on ec2", 1, 1)));
  auto provider = create();
  ASSERT_TRUE(provider);
  auto reply = turn(*provider);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "on ec2");
  EXPECT_TRUE(fake.signature_failures().empty()) << fake.signature_failures().front();
  EXPECT_EQ(fake.seen().at(0).header("X-Amz-Security-Token"), "instance-session");
  EXPECT_EQ(imds.seen().size(), 3u);
}

TEST_F(BedrockProviderTest, CreationErrorsUseTheirTexts) {
  ASSERT_TRUE(config::Config::global().set_secret("AWS_BEARER_TOKEN_BEDROCK", std::string("brt")));
  auto no_region = BedrockProviderDef::from_settings(ProviderSettings::global());
  ASSERT_FALSE(no_region);
  EXPECT_EQ(no_region.error().message(),
            "AWS region is required when using AWS_BEARER_TOKEN_BEDROCK authentication. Set AWS_REGION, "
            "AWS_DEFAULT_REGION, or configure region in your AWS profile.");

  ASSERT_TRUE(config::Config::global().set_secret("AWS_BEARER_TOKEN_BEDROCK", std::string("   ")));
  set("AWS_REGION", "us-east-1");
  auto no_credentials = BedrockProviderDef::from_settings(ProviderSettings::global());
  ASSERT_FALSE(no_credentials);
  EXPECT_TRUE(no_credentials.error().message().starts_with("Failed to load AWS credentials: no AWS credentials found"))
      << no_credentials.error().message();
  EXPECT_TRUE(no_credentials.error().message().ends_with(
      ". Make sure to run 'aws sso login --profile <your-profile>' if using SSO"));
}

TEST_F(BedrockProviderTest, StreamFailuresAreErrorsNotShortAnswers) {
  profile_keys();
  set("BEDROCK_MAX_RETRIES", "0");
  using F = fakes::FakeAws;
  const std::string start = F::event("messageStart", {{"role", "assistant"}});
  std::string bad_crc = F::event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "x"}}}});
  bad_crc.back() ^= 1;
  const std::string tool_start =
      F::event("contentBlockStart", {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "t1"}, {"name", "shell"}}}}}});
  const std::string tool_delta =
      F::event("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"cmd\":"}}}}}});
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    ProviderError::Kind kind;
    const char* display_prefix;
  };
  const Case cases[] = {
      {"throttled", {start, F::exception("throttlingException", "slow down")}, ProviderError::Kind::RateLimitExceeded,
       "Rate limit exceeded: Bedrock streaming throttling error: ThrottlingException: slow down"},
      {"too long", {start, F::exception("validationException", "Input is too long for requested model.")},
       ProviderError::Kind::ContextLengthExceeded, ""},
      {"bad crc", {start, bad_crc}, ProviderError::Kind::RequestFailed,
       "Request failed: Bedrock stream receive error: event stream message checksum mismatch"},
      {"cut frame", {start, bad_crc.substr(0, 20)}, ProviderError::Kind::RequestFailed,
       "Request failed: Bedrock stream receive error: event stream ended inside a message"},
      {"no message stop", {start, tool_start, tool_delta}, ProviderError::Kind::NetworkError, ""},
  };
  for (const auto& c : cases) {
    fake.set_reply("converse-stream", F::frames(c.chunks));
    auto provider = create();
    ASSERT_TRUE(provider);
    const std::vector<Message> messages{Message::user().with_text("Hi")};
    auto stream = provider->stream(provider_types::ModelConfig(kClaude), "", messages, {}, {});
    ASSERT_TRUE(stream) << c.name;
    std::vector<provider_types::MessageStreamItem> items;
    while (auto item = stream->next({})) items.push_back(std::move(*item));
    ASSERT_FALSE(items.empty()) << c.name;
    ASSERT_FALSE(items.back()) << c.name;
    EXPECT_EQ(items.back().error().kind(), c.kind) << c.name << ": " << items.back().error().display();
    EXPECT_TRUE(items.back().error().display().starts_with(c.display_prefix)) << items.back().error().display();
    for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_FALSE(items[i].value().second) << c.name << ": usage before the end";
    if (std::string_view(c.name) == "no message stop") {
      ASSERT_EQ(items.size(), 2u);
      const auto& request = items[0]->first->content.at(0).as<conversation::ToolRequest>();
      ASSERT_TRUE(request);
      EXPECT_FALSE(request->tool_call);
      EXPECT_EQ(items.back().error().text(), "Bedrock stream ended before the message was complete");
    }
  }
}

TEST_F(BedrockProviderTest, ConverseServiceErrorsMapByOperation) {
  profile_keys();
  set("BEDROCK_MAX_RETRIES", "1");
  fake.reply("converse-stream", fakes::FakeAws::aws_error(400, "ValidationException:http://internal", "bad field"));
  auto provider = create();
  ASSERT_TRUE(provider);
  auto streamed = turn(*provider);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), ProviderError::Kind::ServerError);
  EXPECT_EQ(streamed.error().text(), "Failed to call Bedrock: ValidationException: bad field");
  EXPECT_EQ(fake.seen().size(), 2u);  // retried once

  set("BEDROCK_DISABLE_STREAMING", "true");
  fake.set_reply("converse", fakes::FakeAws::aws_error(400, "ValidationException", "bad field"));
  auto whole = turn(*provider);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), ProviderError::Kind::ExecutionError);
  EXPECT_EQ(whole.error().text(), "Bedrock validation error: bad field");
  EXPECT_EQ(fake.seen().size(), 3u);  // not retried
}

TEST(BedrockRequestParts, MergesRolesDropsEmptyMessagesAndPlacesCachePoints) {
  bool caching = true;
  bedrock::BedrockSetup setup;
  setup.settings.param = [&](std::string_view key) -> config::ConfigResult<std::string> {
    if (key == "BEDROCK_ENABLE_CACHING" && caching) return std::string("true");
    return std::unexpected(config::ConfigError::not_found(std::string(key)));
  };
  bedrock::BedrockProvider provider(std::move(setup));
  auto hidden = Message::user().with_text("not for the model");
  hidden.metadata.agent_visible = false;
  mcp::CallToolResult done;
  done.content = {mcp::TextContent{"ok", {}, {}}};
  const std::vector<Message> messages{
      Message::user().with_text("run it"),
      Message::assistant().with_tool_request("t1", mcp::CallToolRequestParams{{}, "shell", {}, {}, {}}),
      Message::user().with_tool_response("t1", done),
      Message::user().with_text("and then?"),
      Message::assistant(),  // converts to no blocks
      hidden,
  };
  provider_types::ModelConfig claude("us.anthropic.claude-opus-4-20250514-v1:0");
  auto parts = provider.build_request_parts(claude, "sys", messages, {});
  ASSERT_TRUE(parts) << parts.error().display();
  EXPECT_EQ(parts->system.dump(), R"([{"text":"sys"},{"cachePoint":{"type":"default"}}])");
  ASSERT_EQ(parts->messages.size(), 3u);
  EXPECT_EQ(parts->messages[2]["content"].size(), 3u);  // tool result + text + cache point
  EXPECT_EQ(parts->messages[2]["content"].back(), base::Json::parse(R"({"cachePoint":{"type":"default"}})"));
  EXPECT_FALSE(parts->messages[1]["content"].back().contains("cachePoint"));
  EXPECT_FALSE(parts->tool_config);

  auto other = provider.build_request_parts(provider_types::ModelConfig("amazon.nova-pro-v1:0"), "sys", messages, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->system.size(), 1u);
  caching = false;
  EXPECT_EQ(provider.build_request_parts(claude, "sys", messages, {})->system.size(), 1u);
}

TEST(BedrockTable, ContextLimitsAndModelList) {
  bedrock::BedrockProvider provider({});
  EXPECT_EQ(provider.get_context_limit("google.gemma-4-31b", std::nullopt, {}), 262144u);
  EXPECT_EQ(provider.get_context_limit("GOOGLE.Gemma-4-31B", std::nullopt, {}), 262144u);
  EXPECT_EQ(provider.get_context_limit("google.gemma-4-31b", 1000, {}), 1000u);
  EXPECT_EQ(provider.fetch_supported_models({})->size(), 14u);
}

}  // namespace
}  // namespace nuvex::providers
