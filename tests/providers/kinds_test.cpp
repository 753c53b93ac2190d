#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/config/paths.hpp"
#include "providers/builtin_kinds.hpp"
#include "providers/utils.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using provider_types::ConfigKey;
using provider_types::ProviderMetadata;

struct KindCase {
  std::function<ProviderMetadata()> metadata;
  std::string name;
  std::string display_name;
  std::string default_model;
  std::vector<std::string> keys;
};

const std::vector<KindCase>& all_kinds() {
  static const std::vector<KindCase> kinds = {
      {AmpAcpProvider::metadata, "amp-acp", "Amp", "current", {}},
      {AnthropicProviderDef::metadata, "anthropic", "Anthropic", "claude-sonnet-4-5",
       {"ANTHROPIC_API_KEY", "ANTHROPIC_HOST"}},
      {AvianProvider::metadata, "avian", "Avian", "deepseek/deepseek-v3.2", {"AVIAN_API_KEY", "AVIAN_HOST"}},
      {AzureProvider::metadata, "azure_openai", "Azure OpenAI", "gpt-4o",
       {"AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT_NAME", "AZURE_OPENAI_API_VERSION", "AZURE_OPENAI_API_KEY",
        "AZURE_OPENAI_AD_TOKEN"}},
      {AzureFoundryProviderDef::metadata, "azure_foundry", "Azure AI Foundry", "Phi-4",
       {"AZURE_FOUNDRY_ENDPOINT", "AZURE_FOUNDRY_API_KEY", "AZURE_FOUNDRY_AD_TOKEN", "AZURE_FOUNDRY_MODEL",
        "AZURE_FOUNDRY_API_VERSION"}},
      {BedrockProviderDef::metadata, "aws_bedrock", "Amazon Bedrock", "us.anthropic.claude-sonnet-4-5-20250929-v1:0",
       {"AWS_PROFILE", "AWS_REGION", "AWS_BEARER_TOKEN_BEDROCK", "BEDROCK_ENABLE_CACHING", "BEDROCK_DISABLE_STREAMING"}},
      {ChatGptCodexProvider::metadata, "chatgpt_codex", "ChatGPT Codex", "gpt-5.5", {"CHATGPT_CODEX_TOKEN"}},
      {ClaudeAcpProvider::metadata, "claude-acp", "Claude Code ACP", "current", {}},
      {ClaudeCodeProvider::metadata, "claude-code", "Claude Code CLI", "default", {"CLAUDE_CODE_COMMAND"}},
      {CodexAcpProvider::metadata, "codex-acp", "Codex ACP", "current", {}},
      {CopilotAcpProvider::metadata, "copilot-acp", "GitHub Copilot CLI (ACP)", "current", {}},
      {CodexProvider::metadata, "codex", "OpenAI Codex CLI", "gpt-5.2-codex", {"CODEX_COMMAND", "CODEX_SKIP_GIT_CHECK"}},
      {CursorAgentProvider::metadata, "cursor-agent", "Cursor Agent", "auto", {"CURSOR_AGENT_COMMAND"}},
      {DatabricksProviderDef::metadata, "databricks", "Databricks", "databricks-claude-sonnet-4",
       {"DATABRICKS_HOST", "DATABRICKS_TOKEN"}},
      {DatabricksV2ProviderDef::metadata, "databricks_v2", "Databricks AI Gateway", "databricks-gpt-5-5",
       {"DATABRICKS_HOST", "DATABRICKS_TOKEN"}},
      {GcpVertexAIProviderDef::metadata, "gcp_vertex_ai", "GCP Vertex AI", "gemini-2.5-flash",
       {"GCP_PROJECT_ID", "GCP_LOCATION", "GCP_MAX_RETRIES", "GCP_INITIAL_RETRY_INTERVAL_MS", "GCP_BACKOFF_MULTIPLIER",
        "GCP_MAX_RETRY_INTERVAL_MS"}},
      {GeminiCliProvider::metadata, "gemini-cli", "Gemini CLI", "gemini-2.5-pro", {"GEMINI_CLI_COMMAND"}},
      {GeminiOAuthProvider::metadata, "gemini_oauth", "Gemini", "gemini-3-flash-preview", {"GEMINI_OAUTH_TOKEN"}},
      {GithubCopilotProvider::metadata, "github_copilot", "GitHub Copilot", "gpt-4.1",
       {"GITHUB_COPILOT_TOKEN", "GITHUB_COPILOT_HOST", "GITHUB_COPILOT_CLIENT_ID", "GITHUB_COPILOT_TOKEN_URL"}},
      {GondolaProvider::metadata, "gondola", "Gondola", "deepseek-v4-flash", {"GONDOLA_API_KEY", "GONDOLA_HOST"}},
      {GoogleProviderDef::metadata, "google", "Google Gemini (API Key)", "gemini-2.5-pro",
       {"GOOGLE_API_KEY", "GOOGLE_HOST"}},
      {HuggingFaceProvider::metadata, "huggingface", "Hugging Face", "Qwen/Qwen3-Coder-480B-A35B-Instruct",
       {"HF_TOKEN", "HF_HOST"}},
      {KimiCodeProvider::metadata, "kimi_code", "Kimi Code", "kimi-for-coding", {"KIMI_CODE_TOKEN"}},
      {LiteLLMProvider::metadata, "litellm", "LiteLLM", "gpt-4o-mini",
       {"LITELLM_API_KEY", "LITELLM_HOST", "LITELLM_BASE_PATH", "LITELLM_CUSTOM_HEADERS", "LITELLM_TIMEOUT",
        "LITELLM_SUPPORTS_STREAMING"}},
      {NanoGptProvider::metadata, "nano-gpt", "NanoGPT", "anthropic/claude-sonnet-4.6", {"NANOGPT_API_KEY"}},
      {MuseCodeProviderDef::metadata, "muse_code", "Meta Muse Code", "muse-spark-1.3",
       {"MUSE_CODE_TOKEN", "MUSE_CODE_HOST", "MUSE_CODE_AUTH_HOST", "MUSE_CODE_CLIENT_ID"}},
      {OllamaProviderDef::metadata, "ollama", "Ollama", "qwen3", {"OLLAMA_HOST", "OLLAMA_TIMEOUT"}},
      {OpenAiProviderDef::metadata, "openai", "OpenAI", "gpt-4o",
       {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_HOST", "OPENAI_BASE_PATH", "OPENAI_ORGANIZATION", "OPENAI_PROJECT",
        "OPENAI_CUSTOM_HEADERS", "OPENAI_TIMEOUT"}},
      {OpenRouterProviderDef::metadata, "openrouter", "OpenRouter", "anthropic/claude-sonnet-4",
       {"OPENROUTER_API_KEY", "OPENROUTER_HOST", "OPENROUTER_PARAMETERS"}},
      {PiAcpProvider::metadata, "pi-acp", "Pi", "current", {}},
      {SageMakerTgiProviderDef::metadata, "sagemaker_tgi", "Amazon SageMaker TGI", "sagemaker-tgi-endpoint",
       {"SAGEMAKER_ENDPOINT_NAME", "AWS_REGION", "AWS_PROFILE"}},
      {SnowflakeProviderDef::metadata, "snowflake", "Snowflake", "claude-sonnet-4-5",
       {"SNOWFLAKE_HOST", "SNOWFLAKE_TOKEN"}},
      {TetrateProvider::metadata, "tetrate", "Tetrate Agent Router Service", "claude-haiku-4-5",
       {"TETRATE_API_KEY", "TETRATE_HOST"}},
      {XaiProvider::metadata, "xai", "xAI", "grok-4.5", {"XAI_API_KEY", "XAI_HOST"}},
      {XaiOAuthProvider::metadata, "xai_oauth", "xAI (SuperGrok Subscription)", "grok-4.5",
       {"XAI_OAUTH_TOKEN", "XAI_HOST"}},
  };
  return kinds;
}

std::vector<std::string> key_names(const ProviderMetadata& metadata) {
  std::vector<std::string> names;
  for (const auto& key : metadata.config_keys) names.push_back(key.name);
  return names;
}

TEST(ProviderKinds, EveryKindDescribesItself) {
  ASSERT_EQ(all_kinds().size(), 35u);
  for (const auto& kind : all_kinds()) {
    SCOPED_TRACE(kind.name);
    const auto metadata = kind.metadata();
    EXPECT_EQ(metadata.name, kind.name);
    EXPECT_EQ(metadata.display_name, kind.display_name);
    EXPECT_EQ(metadata.default_model, kind.default_model);
    EXPECT_EQ(key_names(metadata), kind.keys);
    EXPECT_FALSE(metadata.description.empty());
    EXPECT_FALSE(metadata.model_doc_link.empty());
  }
}

// Their programs are looked up before anything starts (the programs
// themselves are never installed here; acp_agent_tests drive a stand-in).
TEST(ProviderKinds, ExternalAgentKindsNeedTheirProgram) {
  fakes::TempDir empty("nuvex-no-agents");
  testing::ScopedEnv search("NUVEX_SEARCH_PATHS", fmt::format("[\"{}\"]", empty.path().string()).c_str());
  testing::ScopedEnv path("PATH", empty.path().c_str());
  const fs::path dir = "/tmp";
  auto claude = ClaudeAcpProvider::from_env_with_working_dir({}, dir, std::nullopt);
  ASSERT_FALSE(claude.has_value());
  EXPECT_EQ(claude.error().message(), "could not resolve command 'claude-agent-acp': file does not exist");
  auto copilot = CopilotAcpProvider::from_env_with_default_model({}, std::nullopt);
  ASSERT_FALSE(copilot.has_value());
  EXPECT_EQ(copilot.error().message(), "could not resolve command 'copilot': file does not exist");
}

std::optional<ConfigKey> find_key(const ProviderMetadata& metadata, const std::string& name) {
  for (const auto& key : metadata.config_keys) {
    if (key.name == name) return key;
  }
  return std::nullopt;
}

TEST(ProviderKinds, KeyFlagsFollowEachKind) {
  struct Case {
    std::function<ProviderMetadata()> metadata;
    const char* key;
    bool required, secret;
    std::optional<std::string> default_value;
    bool primary, oauth_flow, device_code_flow;
  };
  const std::vector<Case> cases = {
      {AnthropicProviderDef::metadata, "ANTHROPIC_HOST", true, false, "https://api.anthropic.com", false, false,
       false},
      {OllamaProviderDef::metadata, "OLLAMA_HOST", true, false, "localhost", true, false, false},
      {AzureProvider::metadata, "AZURE_OPENAI_AD_TOKEN", false, true, "", true, false, false},
      {AzureFoundryProviderDef::metadata, "AZURE_FOUNDRY_AD_TOKEN", false, true, "", false, false, false},
      {BedrockProviderDef::metadata, "AWS_REGION", true, false, "us-east-1", true, false, false},
      {DatabricksProviderDef::metadata, "DATABRICKS_TOKEN", false, true, std::nullopt, true, false, false},
      {GithubCopilotProvider::metadata, "GITHUB_COPILOT_TOKEN", true, true, std::nullopt, false, true, true},
      {ChatGptCodexProvider::metadata, "CHATGPT_CODEX_TOKEN", true, true, std::nullopt, false, true, false},
      {KimiCodeProvider::metadata, "KIMI_CODE_TOKEN", true, true, std::nullopt, false, true, true},
      {XaiOAuthProvider::metadata, "XAI_HOST", false, false, "https://api.x.ai/v1", false, false, false},
      {LiteLLMProvider::metadata, "LITELLM_CUSTOM_HEADERS", false, true, std::nullopt, false, false, false},
      {CodexProvider::metadata, "CODEX_SKIP_GIT_CHECK", false, false, "false", true, false, false},
      {OllamaCloudProvider::metadata, "OLLAMA_CLOUD_API_KEY", false, true, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = find_key(c.metadata(), c.key);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->required, c.required);
    EXPECT_EQ(key->secret, c.secret);
    EXPECT_EQ(key->default_value, c.default_value);
    EXPECT_EQ(key->primary, c.primary);
    EXPECT_EQ(key->oauth_flow, c.oauth_flow);
    EXPECT_EQ(key->device_code_flow, c.device_code_flow);
  }
}

TEST(ProviderKinds, SetupDescriptionsAndDeprecation) {
  const auto cursor = CursorAgentProvider::metadata();
  ASSERT_TRUE(cursor.setup.has_value());
  EXPECT_EQ(cursor.setup->category, canonical::ProviderSetupCategory::Agent);
  EXPECT_EQ(cursor.setup->setup_method, canonical::ProviderSetupMethod::CliAuth);
  EXPECT_EQ(cursor.setup->binary_name, "cursor-agent");
  EXPECT_EQ(cursor.setup->aliases, (std::vector<std::string>{"cursor-agent", "cursor_agent", "cursor"}));
  EXPECT_TRUE(cursor.setup->setup_capabilities.auth_status);
  EXPECT_FALSE(cursor.deprecated.has_value());

  const auto pi = PiAcpProvider::metadata();
  ASSERT_TRUE(pi.setup.has_value());
  EXPECT_TRUE(pi.setup->acp);
  EXPECT_TRUE(pi.setup->show_only_when_installed);
  EXPECT_EQ(pi.setup->setup_capabilities, canonical::ProviderSetupCapabilities{});

  const auto ollama = OllamaProviderDef::metadata();
  ASSERT_TRUE(ollama.setup.has_value());
  ASSERT_EQ(ollama.setup->field_overrides.size(), 1u);
  EXPECT_EQ(ollama.setup->field_overrides[0].default_value, "http://localhost:11434");

  EXPECT_EQ(ClaudeCodeProvider::metadata().deprecated, std::optional<std::optional<std::string>>("claude-acp"));
  EXPECT_EQ(GeminiCliProvider::metadata().deprecated, std::optional<std::optional<std::string>>("gemini_oauth"));
  // The only mark of deprecation is the description.
  EXPECT_FALSE(GeminiOAuthProvider::metadata().deprecated.has_value());
  EXPECT_FALSE(SageMakerTgiProviderDef::metadata().setup.has_value());
  EXPECT_EQ(KimiCodeProvider::metadata().setup_steps.size(), 3u);
  EXPECT_EQ(OpenRouterProviderDef::metadata().setup_steps.front(), "Go to https://openrouter.ai/settings/keys");
}

TEST(ProviderKinds, BedrockKeepsListedContextWindows) {
  const auto models = BedrockProviderDef::metadata().known_models;
  ASSERT_EQ(models.size(), 14u);
  EXPECT_EQ(models[0].name, "global.anthropic.claude-sonnet-5");
  EXPECT_EQ(models[11].name, "google.gemma-4-31b");
  EXPECT_EQ(models[11].context_limit, std::optional<std::size_t>(262144));
  EXPECT_EQ(models[13].name, "google.gemma-4-e2b");
}

TEST(AzureFoundryEndpoint, KindFollowsPathAndHost) {
  using azure_foundry::EndpointKind;
  struct Case {
    const char* endpoint;
    EndpointKind kind;
  };
  const Case cases[] = {
      {"https://acct.services.ai.azure.com/api/projects/demo", EndpointKind::Project},
      {"https://anything.example.com/api/projects/demo/", EndpointKind::Project},
      {"https://acct.services.ai.azure.com", EndpointKind::FoundryServices},
      {"https://acct.services.ai.azure.com///", EndpointKind::FoundryServices},
      {"acct.services.ai.azure.com/models", EndpointKind::FoundryServices},
      {".services.ai.azure.com", EndpointKind::FoundryServices},
      {"https://ACCT.SERVICES.AI.AZURE.COM", EndpointKind::Generic},
      {"https://acct.services.ai.azure.com:443", EndpointKind::Generic},
      {"https://acct.services.ai.azure.com.example.com", EndpointKind::Generic},
      {"https://demo.eastus2.models.ai.azure.com", EndpointKind::Generic},
      {"", EndpointKind::Generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(azure_foundry::endpoint_kind(c.endpoint), c.kind);
  }
}

// A private config directory, no keyring and no muse tool credentials.
class TokenFilesTest : public fakes::SettingsRootTest {
 protected:
  TokenFilesTest() : SettingsRootTest({"HF_TOKEN", "GITHUB_COPILOT_HOST"}) {}

  static fs::path in_config(const fs::path& relative) { return config::Paths::config_dir() / relative; }

  // A directory with a file in it, where a token file is expected: removing
  // it as a file fails.
  static void block(const fs::path& path) { write_file(path / "keep", "x"); }

  testing::ScopedEnv muse_auth_{"MUSE_AUTH_PATH", (root() / "muse-auth.json").c_str()};
};

TEST_F(TokenFilesTest, CleanupsRemoveTheirFiles) {
  struct Case {
    const char* name;
    std::function<base::Result<void>()> cleanup;
    const char* file;
    bool reports_failure;
  };
  const std::vector<Case> cases = {
      {"github_copilot", GithubCopilotProvider::cleanup, "githubcopilot/info.json", true},
      {"kimi_code", KimiCodeProvider::cleanup, "kimicode/token.json", true},
      {"muse_code", MuseCodeProvider::cleanup, "muse_code/token.json", true},
      {"huggingface", HuggingFaceProvider::cleanup, "huggingface/oauth/tokens.json", true},
      {"chatgpt_codex", ChatGptCodexProvider::cleanup, "chatgpt_codex/tokens.json", false},
      {"gemini_oauth", GeminiOAuthProvider::cleanup, "gemini_oauth/tokens.json", false},
      {"xai_oauth", XaiOAuthProvider::cleanup, "xai_oauth/tokens.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = in_config(c.file);
    write_file(path, "{}");
    ASSERT_TRUE(c.cleanup().has_value());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path.parent_path()));

    EXPECT_TRUE(c.cleanup().has_value()) << "a missing file is success";

    block(path);
    EXPECT_EQ(c.cleanup().has_value(), !c.reports_failure);
    fs::remove_all(path);
  }
}

TEST_F(TokenFilesTest, DatabricksCleanupRemovesTheLoginFolder) {
  write_file(in_config("databricks/oauth/cache/token.json"), "{}");
  write_file(in_config("databricks/other.json"), "{}");
  ASSERT_TRUE(databricks_def::cleanup().has_value());
  EXPECT_FALSE(fs::exists(in_config("databricks/oauth")));
  EXPECT_TRUE(fs::exists(in_config("databricks/other.json")));
  EXPECT_TRUE(databricks_def::cleanup().has_value());
  EXPECT_TRUE(databricks_v2_def::cleanup().has_value());
}

TEST_F(TokenFilesTest, CopilotCleanupFollowsTheConfiguredHost) {
  testing::ScopedEnv host("GITHUB_COPILOT_HOST", "https://ghe.example.com:8443/");
  const auto custom = in_config("githubcopilot/ghe.example.com.8443/info.json");
  const auto public_host = in_config("githubcopilot/info.json");
  write_file(custom, "{}");
  write_file(public_host, "{}");
  ASSERT_TRUE(GithubCopilotProvider::cleanup().has_value());
  EXPECT_FALSE(fs::exists(custom));
  EXPECT_TRUE(fs::exists(public_host));
}

TEST_F(TokenFilesTest, CachedLoginsAreRecognised) {
  struct Case {
    const char* name;
    std::function<bool()> present;
    const char* file;
    const char* content;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"chatgpt expired", chatgpt_codex::has_cached_token, "chatgpt_codex/tokens.json",
       R"({"access_token":"a","refresh_token":"r","id_token":null,"expires_at":"2001-01-01T00:00:00Z",)"
       R"("account_id":null})",
       true},
      {"chatgpt optional keys missing", chatgpt_codex::has_cached_token, "chatgpt_codex/tokens.json",
       R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00+02:00","extra":1})", true},
      {"chatgpt without refresh token", chatgpt_codex::has_cached_token, "chatgpt_codex/tokens.json",
       R"({"access_token":"a","expires_at":"2030-01-01T00:00:00Z"})", false},
      {"chatgpt wrong type", chatgpt_codex::has_cached_token, "chatgpt_codex/tokens.json",
       R"({"access_token":"a","refresh_token":"r","account_id":7,"expires_at":"2030-01-01T00:00:00Z"})", false},
      {"xai", xai_oauth::has_cached_token, "xai_oauth/tokens.json",
       R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_at":"2030-01-01T00:00:00.5Z"})", true},
      {"xai bad date", xai_oauth::has_cached_token, "xai_oauth/tokens.json",
       R"({"access_token":"a","refresh_token":"r","expires_at":"tomorrow"})", false},
      {"xai not json", xai_oauth::has_cached_token, "xai_oauth/tokens.json", "{", false},
      {"gemini", gemini_oauth::has_cached_token, "gemini_oauth/tokens.json",
       R"({"project_id":"p","token":{"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z"}})",
       true},
      {"gemini without project", gemini_oauth::has_cached_token, "gemini_oauth/tokens.json",
       R"({"token":{"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z"}})", false},
      {"kimi expired", kimicode::has_configured_token, "kimicode/token.json",
       R"({"access_token":"a","refresh_token":"","expires_at":"2001-01-01T00:00:00Z"})", true},
      {"kimi without expiry", kimicode::has_configured_token, "kimicode/token.json",
       R"({"access_token":"a","refresh_token":"r"})", false},
      {"muse own file", muse_code_def::has_configured_token, "muse_code/token.json",
       R"({"access_token":"","expires_at":"2001-01-01T00:00:00Z"})", true},
      {"muse own file without expiry", muse_code_def::has_configured_token, "muse_code/token.json",
       R"({"access_token":"a","api_key":"k"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.present()) << "no file";
    const auto path = in_config(c.file);
    write_file(path, c.content);
    EXPECT_EQ(c.present(), c.expected);
    fs::remove(path);
  }
}

TEST_F(TokenFilesTest, MuseToolCredentialsCount) {
  const auto auth = root() / "muse-auth.json";
  write_file(auth, R"({"providers":{"meta":{"mechanism":"oauth","api_key":"k","expires_at":1.5}}})");
  EXPECT_TRUE(muse_code_def::has_configured_token());
  write_file(auth, R"({"providers":{"meta":{"mechanism":"apikey","api_key":"k"}}})");
  EXPECT_FALSE(muse_code_def::has_configured_token());
  write_file(auth, R"({"providers":{"meta":{"mechanism":"oauth","api_key":"","access_token":""}}})");
  EXPECT_FALSE(muse_code_def::has_configured_token());
}

// None when the check fails.
std::optional<bool> hf_configured() {
  auto configured = huggingface_auth::has_configured_token();
  if (!configured) return std::nullopt;
  return *configured;
}

TEST_F(TokenFilesTest, HuggingFaceTokenOrSecret) {
  const auto tokens = in_config("huggingface/oauth/tokens.json");
  EXPECT_EQ(huggingface_auth::token_file_path(), tokens);
  EXPECT_EQ(hf_configured(), std::optional<bool>(false));

  write_file(tokens, R"({"access_token":"a","refresh_token":null,"expires_at":null})");
  auto forever = huggingface_auth::load_oauth_token();
  ASSERT_TRUE(forever.has_value());
  EXPECT_EQ(forever->access_token, "a");
  EXPECT_FALSE(forever->expires_at.has_value());
  EXPECT_EQ(hf_configured(), std::optional<bool>(true));

  write_file(tokens, R"({"expires_at":"2001-01-01T00:00:00Z","access_token":"a","refresh_token":"r"})");
  ASSERT_TRUE(huggingface_auth::load_oauth_token().has_value());
  EXPECT_TRUE(huggingface_auth::load_oauth_token()->expires_at.has_value());
  EXPECT_EQ(hf_configured(), std::optional<bool>(true)) << "refreshable";

  write_file(tokens, R"({"access_token":"a","refresh_token":"","expires_at":"2001-01-01T00:00:00Z"})");
  EXPECT_EQ(hf_configured(), std::optional<bool>(false)) << "expired for good";
  {
    testing::ScopedEnv secret("HF_TOKEN", "");
    EXPECT_EQ(hf_configured(), std::optional<bool>(true)) << "an empty secret is set";
  }

  write_file(tokens, R"({"refresh_token":"r"})");
  EXPECT_FALSE(huggingface_auth::load_oauth_token().has_value());
}

}  // namespace
}  // namespace nuvex::providers
