// `nuvex run` as a whole process through the AWS kinds: the built binary
// against the loopback AWS stand-in, which checks every signature, in a
// settings root (and HOME) of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "aws/credentials.hpp"
#include "base/json.hpp"
#include "fakes/fake_aws.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeAws;
using testing::EnvList;

constexpr const char* kClaude = "us.anthropic.claude-sonnet-4-5-20250929-v1:0";

std::string answer_text(const base::Json& doc) {
  std::string text;
  if (!doc.contains("messages") || doc["messages"].empty()) return text;
  for (const auto& block : doc["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

struct CloudRun {
  fakes::TempDir root{"nuvex-cloud-kinds"};
  FakeAws fake;
  EnvList env;

  CloudRun() {
    env = {{"NUVEX_TELEMETRY_ENABLED", "false"}, {"NUVEX_PROVIDER_SKIP_BACKOFF", "true"},
           {"BEDROCK_MAX_RETRIES", "0"},        {"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", fake.origin()},
           {"BEDROCK_MANTLE_HOST", fake.origin()}, {"AWS_ENDPOINT_URL_SAGEMAKER_RUNTIME", fake.origin()},
           {"AWS_ENDPOINT_URL_SSO", fake.origin()}, {"AWS_ENDPOINT_URL_STS", fake.origin()}};
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                             "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                             "AWS_BEARER_TOKEN_BEDROCK", "AWS_ENDPOINT_URL", "AWS_WEB_IDENTITY_TOKEN_FILE",
                             "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME"})
      env.emplace_back(name, "");
  }
  fs::path home() const { return root.path() / "home"; }
  void aws_file(const char* name, const std::string& text) { fakes::write_file(home() / ".aws" / name, text); }
  void keys_profile() {
    aws_file("credentials", "[default]\naws_access_key_id = " + fake.keys().access_key_id +
                                "\naws_secret_access_key = " + fake.keys().secret_access_key + "\n");
    aws_file("config", "[default]\nregion = us-east-1\n");
  }
  void set(std::string name, std::string value) { env.emplace_back(std::move(name), std::move(value)); }
  testing::NuvexRun nuvex(const std::string& provider, const std::string& model) {
    EnvList all = env;
    all.emplace_back("NUVEX_PROVIDER", provider);
    all.emplace_back("NUVEX_MODEL", model);
    return testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, all);
  }
  std::vector<fakes::SeenRequest> model_calls(std::string_view suffix) {
    std::vector<fakes::SeenRequest> out;
    for (auto& r : fake.seen())
      if (r.path.ends_with(suffix)) out.push_back(std::move(r));
    return out;
  }
};

void expect_answer(const testing::NuvexRun& run, const std::string& text) {
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const auto doc = base::Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  EXPECT_EQ(answer_text(doc), text) << run.out;
}

TEST(CloudKinds, BedrockConverseStreamWithProfileKeys) {
  CloudRun r;
  r.keys_profile();
  r.fake.reply("converse-stream", FakeAws::frames(FakeAws::text_stream("Hello", 10, 2)));
  expect_answer(r.nuvex("aws_bedrock", kClaude), "Hello");
  EXPECT_TRUE(r.fake.signature_failures().empty()) << r.fake.signature_failures().front();
  const auto calls = r.model_calls("/converse-stream");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].target, "/model/us.anthropic.claude-sonnet-4-5-20250929-v1%3A0/converse-stream");
  EXPECT_NE(calls[0].header("Authorization").find("/us-east-1/bedrock/aws4_request"), std::string::npos);
}

TEST(CloudKinds, BedrockRoutesBySetting) {
  {
    CloudRun r;
    r.keys_profile();
    r.set("BEDROCK_DISABLE_STREAMING", "true");
    r.fake.reply("converse", FakeAws::json(base::Json::parse(
                                 R"({"output":{"message":{"role":"assistant","content":[{"text":"Whole"}]}},"stopReason":"end_turn",)"
                                 R"("usage":{"inputTokens":3,"outputTokens":1,"totalTokens":4}})")));
    expect_answer(r.nuvex("aws_bedrock", kClaude), "Whole");
    EXPECT_FALSE(r.model_calls("/converse").empty());
    EXPECT_TRUE(r.model_calls("/converse-stream").empty());
  }
  {
    CloudRun r;
    r.set("AWS_REGION", "us-east-1");
    r.set("AWS_BEARER_TOKEN_BEDROCK", "brt-e2e");
    r.fake.expect_bearer("brt-e2e");
    r.fake.reply("converse-stream", FakeAws::frames(FakeAws::text_stream("Bearer", 1, 1)));
    expect_answer(r.nuvex("aws_bedrock", kClaude), "Bearer");
    const auto calls = r.model_calls("/converse-stream");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer brt-e2e");
    EXPECT_EQ(calls[0].header("X-Amz-Date"), "<absent>");

    r.fake.reply("responses", FakeAws::Reply{200, "text/event-stream",
                                             {fakes::kResponsesStart + fakes::responses_delta("Hello") + fakes::kResponsesEnd},
                                             {}});
    expect_answer(r.nuvex("aws_bedrock", "openai.gpt-5.5"), "Hello");
    const auto mantle = r.model_calls("/openai/v1/responses");
    ASSERT_FALSE(mantle.empty());
    EXPECT_EQ(mantle[0].json["model"], "openai.gpt-5.5");
  }
}

TEST(CloudKinds, BedrockCredentialSources) {
  {
    // Keys held only in the settings and secrets files.
    CloudRun r;
    r.aws_file("config", "[default]\nregion = us-east-1\n");
    fakes::write_file(r.root.path() / "config" / "config.yaml", "AWS_ACCESS_KEY_ID: " + r.fake.keys().access_key_id + "\n");
    fakes::write_file(r.root.path() / "config" / "secrets.yaml",
                      "AWS_SECRET_ACCESS_KEY: " + r.fake.keys().secret_access_key + "\n");
    r.fake.reply("converse-stream", FakeAws::frames(FakeAws::text_stream("Stored", 1, 1)));
    expect_answer(r.nuvex("aws_bedrock", kClaude), "Stored");
    EXPECT_TRUE(r.fake.signature_failures().empty());
  }
  {
    CloudRun r;
    const auto script = r.root.path() / "creds.sh";
    fakes::write_file(script, "#!/bin/sh\nprintf '{\"Version\":1,\"AccessKeyId\":\"" + r.fake.keys().access_key_id +
                                  "\",\"SecretAccessKey\":\"" + r.fake.keys().secret_access_key + "\"}'\n");
    fs::permissions(script, fs::perms::owner_all);
    r.aws_file("config", "[default]\nregion = us-east-1\ncredential_process = " + script.string() + "\n");
    r.fake.reply("converse-stream", FakeAws::frames(FakeAws::text_stream("Process", 1, 1)));
    expect_answer(r.nuvex("aws_bedrock", kClaude), "Process");
    EXPECT_TRUE(r.fake.signature_failures().empty());
  }
  {
    CloudRun r;
    r.aws_file("config",
               "[default]\nregion = us-east-1\nsso_session = corp\nsso_account_id = 1\nsso_role_name = dev\n"
               "[sso-session corp]\nsso_region = us-east-1\nsso_start_url = https://corp.example/start\n");
    fakes::write_file(r.home() / ".aws/sso/cache" / aws::sso_cache_file_name("corp"),
                      R"({"accessToken":"sso","expiresAt":"2099-01-01T00:00:00Z"})");
    r.fake.reply("credentials", FakeAws::json({{"roleCredentials",
                                                {{"accessKeyId", r.fake.keys().access_key_id},
                                                 {"secretAccessKey", r.fake.keys().secret_access_key},
                                                 {"expiration", 4102444800000}}}}));
    r.fake.reply("converse-stream", FakeAws::frames(FakeAws::text_stream("Sso", 1, 1)));
    expect_answer(r.nuvex("aws_bedrock", kClaude), "Sso");
    EXPECT_TRUE(r.fake.signature_failures().empty());
  }
  {
    // A cluster's web identity: the token file and the role named in the environment.
    CloudRun r;
    r.aws_file("config", "[default]\nregion = us-east-1\n");
    fakes::write_file(r.root.path() / "token", "pod-jwt\n");
    r.set("AWS_WEB_IDENTITY_TOKEN_FILE", (r.root.path() / "token").string());
    r.set("AWS_ROLE_ARN", "arn:aws:iam::1:role/pod");
    fakes::AwsKeys role = r.fake.keys();
    role.session_token = "pod-session";
    r.fake.reply("AssumeRoleWithWebIdentity",
                 FakeAws::sts_credentials("AssumeRoleWithWebIdentity", role, "2099-01-01T00:00:00Z"));
    r.fake.reply("converse-stream", FakeAws::frames(FakeAws::text_stream("Pod", 1, 1)));
    expect_answer(r.nuvex("aws_bedrock", kClaude), "Pod");
    EXPECT_TRUE(r.fake.signature_failures().empty()) << r.fake.signature_failures().front();
    const auto calls = r.model_calls("/converse-stream");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].header("X-Amz-Security-Token"), "pod-session");
  }
}

// Keys held only in the settings files sign the turn, and the shell tool the
// model calls sees none of the AWS secrets, not even one in nuvex's own
// environment.
TEST(CloudKinds, StoredKeysSignWhileTheShellToolSeesNoAwsSecret) {
  CloudRun r;
  r.aws_file("config", "[default]\nregion = us-east-1\n");
  fakes::write_file(r.root.path() / "config" / "config.yaml", "AWS_ACCESS_KEY_ID: " + r.fake.keys().access_key_id + "\n");
  fakes::write_file(r.root.path() / "config" / "secrets.yaml",
                    "AWS_SECRET_ACCESS_KEY: " + r.fake.keys().secret_access_key + "\n");
  r.set("AWS_SESSION_TOKEN", "leaked-session-token");
  r.set("NUVEX_MODE", "auto");
  r.set("NUVEX_DISABLE_SESSION_NAMING", "true");
  std::string tool_output;
  std::mutex mu;
  r.fake.respond("converse-stream", [&](const httplib::Request& req) {
    const auto body = base::Json::parse(req.body, nullptr, false);
    for (const auto& message : body.value("messages", base::Json::array()))
      for (const auto& block : message.value("content", base::Json::array()))
        if (block.contains("toolResult")) {
          std::lock_guard lk(mu);
          tool_output = block["toolResult"].dump();
          return FakeAws::frames(FakeAws::text_stream("Done", 1, 1));
        }
    std::string shell;
    for (const auto& tool : body["toolConfig"].value("tools", base::Json::array())) {
      const std::string name = tool["toolSpec"].value("name", "");
      if (name == "shell" || name.ends_with("__shell")) shell = name;
    }
    return FakeAws::frames(
        {FakeAws::event("messageStart", {{"role", "assistant"}}),
         FakeAws::event("contentBlockStart",
                        {{"contentBlockIndex", 0}, {"start", {{"toolUse", {{"toolUseId", "tu1"}, {"name", shell}}}}}}),
         FakeAws::event("contentBlockDelta",
                        {{"contentBlockIndex", 0}, {"delta", {{"toolUse", {{"input", R"({"command":"env"})"}}}}}}),
         FakeAws::event("contentBlockStop", {{"contentBlockIndex", 0}}),
         FakeAws::event("messageStop", {{"stopReason", "tool_use"}})});
  });
  EnvList all = r.env;
  all.insert(all.end(), {{"NUVEX_PROVIDER", "aws_bedrock"}, {"NUVEX_MODEL", kClaude}});
  const auto run = testing::run_nuvex(
      r.root.path(), {"run", "-t", "hi", "--no-profile", "--with-builtin", "developer", "--output-format", "json"}, all);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_TRUE(r.fake.signature_failures().empty());
  std::lock_guard lk(mu);
  ASSERT_NE(tool_output.find("PATH="), std::string::npos) << tool_output;
  EXPECT_EQ(tool_output.find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << tool_output;
  EXPECT_EQ(tool_output.find(r.fake.keys().secret_access_key), std::string::npos);
  EXPECT_EQ(tool_output.find("leaked-session-token"), std::string::npos);
}

TEST(CloudKinds, BedrockErrorsReachTheUser) {
  struct Case {
    const char* name;
    std::function<void(CloudRun&)> prepare;
    const char* text;
  };
  std::string bad_crc = FakeAws::event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "x"}}}});
  bad_crc.back() ^= 1;
  const Case cases[] = {
      {"bearer without region", [](CloudRun& r) { r.set("AWS_BEARER_TOKEN_BEDROCK", "brt"); },
       "AWS region is required when using AWS_BEARER_TOKEN_BEDROCK authentication."},
      {"no credentials", [](CloudRun& r) { r.set("AWS_REGION", "us-east-1"); }, "Failed to load AWS credentials: "},
      {"throttled",
       [](CloudRun& r) {
         r.keys_profile();
         r.fake.reply("converse-stream", FakeAws::frames({FakeAws::exception("throttlingException", "slow down")}));
       },
       "Rate limit exceeded: Bedrock streaming throttling error: ThrottlingException: slow down"},
      {"bad crc",
       [&](CloudRun& r) {
         r.keys_profile();
         r.fake.reply("converse-stream", FakeAws::frames({bad_crc}));
       },
       "Bedrock stream receive error: event stream message checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudRun r;
    c.prepare(r);
    const auto run = r.nuvex("aws_bedrock", kClaude);
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
  }
}

TEST(CloudKinds, SageMakerInvokesTheEndpointWithTheSession) {
  CloudRun r;
  r.keys_profile();
  r.set("SAGEMAKER_ENDPOINT_NAME", "my-tgi");
  r.fake.reply("invocations", FakeAws::json(base::Json::parse(R"([{"generated_text":"<p>Hello <b>world</b></p>"}])")));
  expect_answer(r.nuvex("sagemaker_tgi", "sagemaker-tgi-endpoint"), "Hello world");
  EXPECT_TRUE(r.fake.signature_failures().empty()) << r.fake.signature_failures().front();
  const auto calls = r.model_calls("/invocations");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].path, "/endpoints/my-tgi/invocations");
  EXPECT_NE(calls[0].header("Authorization").find("/us-east-1/sagemaker/aws4_request"), std::string::npos);
  EXPECT_TRUE(calls[0].header("X-Amzn-SageMaker-Custom-Attributes").starts_with("agent-session-id="));
  EXPECT_TRUE(calls[0].json["inputs"].get<std::string>().ends_with("Assistant: "));
}

}  // namespace
}  // namespace nuvex::cli
