#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "store/config/config.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/declarative/declarative_registration.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/ollama_cloud.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers::declarative {
namespace {

namespace fs = std::filesystem;
using provider_types::ModelInfo;
using provider_types::ThinkingPreservationFormat;

const std::vector<DeclarativeProviderConfig>& builtins() {
  static const auto parsed = [] {
    auto r = fixed_provider_configs();
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : std::vector<DeclarativeProviderConfig>{};
  }();
  return parsed;
}

const DeclarativeProviderConfig& builtin(std::string_view name) {
  const auto& all = builtins();
  const auto it = std::ranges::find(all, name, &DeclarativeProviderConfig::name);
  if (it == all.end()) throw std::runtime_error(fmt::format("no built-in {}", name));
  return *it;
}

// The shipped providers as they must be: storage order, labels, engines and
// the sizes of the static model lists.
struct Expected {
  std::string_view name;
  std::string_view display_name;
  std::string_view file;  // empty: the name + ".json"
  ProviderEngine engine = ProviderEngine::OpenAi;
  int models = -1;  // -1: not fixed
};

constexpr auto kAnthropic = ProviderEngine::Anthropic;
const Expected kExpected[] = {
    {"aimlapi", "AI/ML API", "", {}, 8},
    {"alibaba", "Alibaba (Qwen)", "", {}, -1},
    {"atomic_chat", "Atomic Chat", "", {}, 0},
    {"celeris", "Celeris", "", {}, 1},
    {"cerebras", "Cerebras", "", {}, 3},
    {"custom_deepseek", "DeepSeek", "deepseek.json", {}, 3},
    {"empiriolabs", "EmpirioLabs AI", "", {}, -1},
    {"eurouter", "EUrouter", "", {}, 95},
    {"fireworks-ai", "Fireworks AI", "fireworks.json", {}, -1},
    {"friendli", "Friendli AI", "", {}, -1},
    {"futurmix", "FuturMix", "", {}, -1},
    {"groq", "Groq", "", {}, 10},
    {"iflytek", "iFlytek Spark", "", {}, -1},
    {"iflytek_astron", "iFlytek Astron MaaS", "", {}, -1},
    {"inception", "Inception", "", {}, -1},
    {"llama_swap", "Llama Swap", "", {}, 0},
    {"lmstudio", "LM Studio", "", {}, 0},
    {"lynkr", "Lynkr", "", {}, 0},
    {"meta", "Meta", "", {}, -1},
    {"minimax", "MiniMax", "", kAnthropic, 5},
    {"mistral", "Mistral AI", "", {}, 11},
    {"moonshot", "Moonshot", "", {}, -1},
    {"nearai", "NEAR AI Cloud", "", {}, -1},
    {"novita", "Novita AI", "", {}, -1},
    {"nvidia", "NVIDIA", "", {}, -1},
    {"ollama_cloud", "Ollama Cloud", "", {}, 0},
    {"omlx", "oMLX", "", {}, 0},
    {"opencode_go", "OpenCode Go", "", {}, 14},
    {"opencode_zen", "OpenCode Zen", "", {}, 13},
    {"opper", "Opper", "", {}, -1},
    {"orcarouter", "OrcaRouter", "", {}, 7},
    {"ovhcloud", "OVHcloud", "", {}, -1},
    {"perplexity", "Perplexity", "", {}, -1},
    {"pleumrouter", "PleumRouter", "", {}, 6},
    {"routstr", "Routstr", "", {}, -1},
    {"sakana", "Sakana AI", "", {}, 2},
    {"saladcloud", "SaladCloud AI Gateway", "", {}, -1},
    {"saygm", "SayGM", "", {}, -1},
    {"scaleway", "Scaleway", "", {}, -1},
    {"tanzu_ai", "VMware Tanzu Platform", "tanzu.json", {}, 1},
    {"custom_tensorix", "Tensorix", "tensorix.json", {}, 5},
    {"together", "Together AI", "", {}, -1},
    {"trustedrouter", "TrustedRouter", "", {}, -1},
    {"venice", "Venice.ai", "", {}, -1},
    {"vercel_ai_gateway", "Vercel AI Gateway", "", {}, 22},
    {"zai", "Z.AI", "", kAnthropic, 13},
    {"zai_coding_plan", "Z.AI Coding Plan", "", {}, 2},
    {"zhipu", "Zhipu AI", "", {}, -1},
};

// Providers whose key setting is not their name upper-cased + "_API_KEY".
const std::map<std::string_view, std::string_view> kApiKeyExceptions = {
    {"alibaba", "DASHSCOPE_API_KEY"},   {"atomic_chat", ""},
    {"custom_deepseek", "DEEPSEEK_API_KEY"}, {"fireworks-ai", "FIREWORKS_API_KEY"},
    {"iflytek", "SPARK_API_PASSWORD"},  {"iflytek_astron", "ASTRON_API_KEY"},
    {"meta", "META_MODEL_API_KEY"},     {"opencode_go", "OPENCODE_API_KEY"},
    {"opencode_zen", "OPENCODE_API_KEY"}, {"saladcloud", "SALAD_CLOUD_API_KEY"},
    {"scaleway", "SCW_SECRET_KEY"},     {"custom_tensorix", "TENSORIX_API_KEY"},
    {"vercel_ai_gateway", "AI_GATEWAY_API_KEY"}, {"zai", "ZHIPU_API_KEY"},
};

std::string expected_api_key_env(std::string_view name) {
  if (auto it = kApiKeyExceptions.find(name); it != kApiKeyExceptions.end()) return std::string(it->second);
  std::string out;
  for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out + "_API_KEY";
}

TEST(BuiltinDeclarativeProviders, AreStoredInFileNameOrderAndEachTextParsesOnItsOwn) {
  const auto entries = fixed_provider_config_entries();
  ASSERT_EQ(entries.size(), std::size(kExpected));
  ASSERT_EQ(entries.size(), 48u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& want = kExpected[i];
    const std::string file = want.file.empty() ? fmt::format("{}.json", want.name) : std::string(want.file);
    EXPECT_EQ(entries[i].file_name, file);
    if (i > 0) {
      EXPECT_LT(entries[i - 1].file_name, entries[i].file_name);
    }
    auto parsed = deserialize_provider_config(entries[i].json);
    ASSERT_TRUE(parsed) << entries[i].file_name << ": " << parsed.error().message();
    EXPECT_EQ(parsed->name, want.name) << entries[i].file_name;
    // What the build read out of the text ahead of any parse.
    EXPECT_EQ(entries[i].name, want.name) << entries[i].file_name;
    EXPECT_EQ(entries[i].secret_keys, fmt::format("{}", fmt::join(declared_secret_keys(*parsed), " ")))
        << entries[i].file_name;
    // Stored pretty-printed with two-space indentation.
    EXPECT_TRUE(entries[i].json.starts_with("{\n  \"")) << entries[i].file_name;
  }
}

TEST(BuiltinDeclarativeProviders, FixedFieldsMatchTheTable) {
  const auto& all = builtins();
  ASSERT_EQ(all.size(), 48u);
  EXPECT_EQ(all.front().name, "aimlapi");
  EXPECT_EQ(all.back().name, "zhipu");
  std::set<std::string> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    const auto& want = kExpected[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate name";
    EXPECT_EQ(c.name, want.name);
    EXPECT_EQ(c.display_name, want.display_name);
    EXPECT_EQ(c.engine, want.engine);
    EXPECT_EQ(c.api_key_env, expected_api_key_env(c.name));
    if (want.models >= 0) {
      EXPECT_EQ(c.models.size(), static_cast<std::size_t>(want.models));
    }
    EXPECT_EQ(c.supports_streaming, true);
    EXPECT_FALSE(c.auth);
    EXPECT_FALSE(c.base_path);
    EXPECT_FALSE(c.toolshim);
    EXPECT_TRUE(validate_auth(c));
    for (const auto& model : c.models) EXPECT_TRUE(model.context_limit || model.name == "deepseek-flash") << model.name;
  }
}

TEST(BuiltinDeclarativeProviders, PlaceholderUrlsAndTheirVariables) {
  struct Case {
    std::string_view provider;
    std::string_view base_url;
    std::string_view variable;
    std::optional<std::string_view> default_value;  // nullopt: any public https endpoint
    bool primary;
  };
  const Case cases[] = {
      {"atomic_chat", "${ATOMIC_CHAT_HOST}/v1/chat/completions", "ATOMIC_CHAT_HOST", "http://127.0.0.1:1337", true},
      {"llama_swap", "${LLAMA_SWAP_HOST}/v1/chat/completions", "LLAMA_SWAP_HOST", "http://127.0.0.1:8080", true},
      {"lmstudio", "${LMSTUDIO_HOST}/v1/chat/completions", "LMSTUDIO_HOST", "http://127.0.0.1:1234", true},
      {"lynkr", "${LYNKR_HOST}/v1/chat/completions", "LYNKR_HOST", "http://127.0.0.1:8081", true},
      {"omlx", "${OMLX_HOST}/v1/chat/completions", "OMLX_HOST", "http://127.0.0.1:8000", true},
      {"routstr", "${ROUTSTR_HOST}/v1", "ROUTSTR_HOST", std::nullopt, true},
      {"iflytek_astron", "${ASTRON_BASE_URL}", "ASTRON_BASE_URL", std::nullopt, false},
      {"moonshot", "${MOONSHOT_BASE_URL}", "MOONSHOT_BASE_URL", std::nullopt, false},
      {"zai", "${ZAI_BASE_URL}", "ZAI_BASE_URL", std::nullopt, false},
      {"zhipu", "${ZHIPU_BASE_URL}", "ZHIPU_BASE_URL", std::nullopt, false},
      {"ollama_cloud", "${OLLAMA_CLOUD_HOST}/v1/chat/completions", "OLLAMA_CLOUD_HOST", "https://ollama.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const auto& config = builtin(c.provider);
    EXPECT_EQ(config.base_url, c.base_url);
    ASSERT_TRUE(config.env_vars);
    ASSERT_EQ(config.env_vars->size(), 1u);
    const auto& var = config.env_vars->front();
    EXPECT_EQ(var.name, c.variable);
    EXPECT_FALSE(var.required);
    EXPECT_FALSE(var.secret);
    EXPECT_EQ(var.primary.value_or(false), c.primary);
    ASSERT_TRUE(var.default_value);
    if (c.default_value) {
      EXPECT_EQ(*var.default_value, *c.default_value);
    } else {
      EXPECT_TRUE(var.default_value->starts_with("https://")) << *var.default_value;
    }
  }
  EXPECT_TRUE(builtin("moonshot").env_vars->front().default_value->ends_with("/chat/completions"));

  const auto& tanzu = builtin("tanzu_ai");
  EXPECT_EQ(tanzu.base_url, "${TANZU_AI_ENDPOINT}/openai/v1/chat/completions");
  ASSERT_TRUE(tanzu.env_vars);
  const std::vector<EnvVarConfig> tanzu_vars = {
      {.name = "TANZU_AI_ENDPOINT", .required = true, .secret = false, .primary = std::nullopt},
      {.name = "TANZU_AI_STREAMING", .required = false, .secret = false, .primary = true, .default_value = "true"},
  };
  ASSERT_EQ(tanzu.env_vars->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*tanzu.env_vars)[i].name, tanzu_vars[i].name);
    EXPECT_EQ((*tanzu.env_vars)[i].required, tanzu_vars[i].required);
    EXPECT_FALSE((*tanzu.env_vars)[i].secret);
    EXPECT_EQ((*tanzu.env_vars)[i].default_value, tanzu_vars[i].default_value);
  }
  EXPECT_EQ((*tanzu.env_vars)[1].primary, true);

  // Every other definition names a public https endpoint and declares no variables.
  int fixed_urls = 0;
  for (const auto& c : builtins()) {
    if (c.base_url.find("${") != std::string::npos) continue;
    ++fixed_urls;
    EXPECT_TRUE(c.base_url.starts_with("https://")) << c.name << ": " << c.base_url;
    EXPECT_FALSE(c.env_vars) << c.name;
  }
  EXPECT_EQ(fixed_urls, 36);
  EXPECT_EQ(builtin("minimax").base_url.substr(builtin("minimax").base_url.rfind('/')), "/anthropic");
}

TEST(BuiltinDeclarativeProviders, ThinkingFlagsFollowTheEngineUnlessSet) {
  struct Case {
    std::string_view provider;
    bool preserves;
  };
  const Case cases[] = {{"custom_deepseek", true}, {"groq", false},   {"futurmix", true},
                        {"minimax", false},        {"zai", true},     {"sakana", true},
                        {"custom_tensorix", true}};
  for (const auto& c : cases) EXPECT_EQ(builtin(c.provider).preserves_thinking, c.preserves) << c.provider;

  std::vector<std::string> clear_thinking;
  for (const auto& c : builtins())
    if (c.emit_clear_thinking) clear_thinking.push_back(c.name);
  EXPECT_EQ(clear_thinking, std::vector<std::string>{"zai"});
}

TEST(BuiltinDeclarativeProviders, TellingRows) {
  const auto& aimlapi = builtin("aimlapi");
  ASSERT_TRUE(aimlapi.headers);
  EXPECT_EQ(aimlapi.headers->size(), 4u);
  EXPECT_EQ(aimlapi.headers->at("x-aimlapi-source"), "agent/nuvex");
  EXPECT_EQ(aimlapi.headers->at("x-aimlapi-partner-id").size(), 29u);
  EXPECT_TRUE(aimlapi.headers->at("http-referer").starts_with("https://"));
  EXPECT_EQ(aimlapi.headers->at("x-title"), "nuvex");
  EXPECT_EQ(aimlapi.catalog_provider_id, "aimlapi");

  // The hosted Ollama engine's definition speaks as its provider does.
  const auto& ollama_cloud = builtin("ollama_cloud");
  EXPECT_EQ(ollama_cloud.description, OllamaCloudProvider::metadata().description);

  for (const auto* name : {"orcarouter", "pleumrouter", "vercel_ai_gateway"}) {
    const auto& c = builtin(name);
    ASSERT_TRUE(c.headers) << name;
    EXPECT_EQ(c.headers->size(), 2u) << name;
    EXPECT_EQ(c.headers->at("x-title"), "nuvex") << name;
    EXPECT_TRUE(c.headers->contains("http-referer")) << name;
  }
  const auto& eurouter = builtin("eurouter");
  ASSERT_TRUE(eurouter.headers);
  EXPECT_EQ(eurouter.headers->at("x-eurouter-title"), "nuvex");
  EXPECT_TRUE(eurouter.headers->contains("http-referer"));
  for (const auto& c : builtins()) EXPECT_LE(c.models.size(), eurouter.models.size()) << c.name;

  // Local servers: no key required, models listed at run time, no catalog filtering.
  for (const auto* name : {"atomic_chat", "lmstudio", "llama_swap", "lynkr", "omlx"}) {
    const auto& c = builtin(name);
    EXPECT_FALSE(c.requires_auth) << name;
    EXPECT_EQ(c.dynamic_models, true) << name;
    EXPECT_TRUE(c.skip_canonical_filtering) << name;
    EXPECT_EQ(c.setup.has_value(), std::string_view(name) == "atomic_chat" || std::string_view(name) == "lmstudio");
  }
  const auto atomic = *builtin("atomic_chat").setup;
  EXPECT_EQ(atomic.setup_method, canonical::ProviderSetupMethod::ConfigFields);
  EXPECT_EQ(atomic.field_overrides, (std::vector<canonical::ProviderSetupFieldOverride>{
                                        {"ATOMIC_CHAT_HOST", "Host URL", "http://127.0.0.1:1337", "http://127.0.0.1:1337"}}));
  const auto lmstudio = *builtin("lmstudio").setup;
  EXPECT_EQ(lmstudio.setup_method, canonical::ProviderSetupMethod::ConfigFields);
  ASSERT_EQ(lmstudio.field_overrides.size(), 1u);
  EXPECT_EQ(lmstudio.field_overrides[0].key, "LMSTUDIO_HOST");
  EXPECT_EQ(lmstudio.field_overrides[0].label, "Host URL");
  EXPECT_TRUE(lmstudio.field_overrides[0].placeholder.value_or("").ends_with("/v1/chat/completions"));
  EXPECT_FALSE(lmstudio.field_overrides[0].default_value.has_value());

  const auto& deepseek = builtin("custom_deepseek");
  EXPECT_FALSE(deepseek.headers);
  EXPECT_FALSE(deepseek.timeout_seconds);
  EXPECT_EQ(deepseek.models.back().name, "deepseek-flash");
  EXPECT_FALSE(deepseek.models.back().context_limit);
  EXPECT_EQ(deepseek.setup->setup_method, canonical::ProviderSetupMethod::SingleApiKey);
  EXPECT_EQ(deepseek.setup->group, canonical::ProviderSetupGroup::Additional);

  // Only mistral's setup sits in the default group.
  int setups = 0;
  for (const auto& c : builtins()) {
    if (!c.setup) continue;
    ++setups;
    EXPECT_EQ(canonical::to_string(c.setup->group), c.name == "mistral" ? "default" : "additional") << c.name;
  }
  EXPECT_EQ(setups, 9);
  EXPECT_EQ(builtin("mistral").setup->setup_method, canonical::ProviderSetupMethod::SingleApiKey);
  EXPECT_EQ(builtin("zai").setup->aliases, (std::vector<std::string>{"z.ai", "zhipu"}));
  EXPECT_EQ(builtin("zai_coding_plan").setup->aliases, (std::vector<std::string>{"z.ai coding plan", "glm coding plan"}));

  std::vector<std::string> session_overrides;
  for (const auto& c : builtins())
    if (c.session_id_header_override) session_overrides.push_back(c.name);
  EXPECT_EQ(session_overrides, std::vector<std::string>{"opencode_go"});
  EXPECT_EQ(builtin("opencode_go").session_id_header_override, "x-opencode-session");

  EXPECT_TRUE(builtin("celeris").skip_canonical_filtering);
  EXPECT_EQ(builtin("celeris").dynamic_models, false);
}

TEST(BuiltinDeclarativeProviders, CatalogIdsAndModelListFlags) {
  const std::map<std::string, std::optional<bool>> dynamic = {
      {"aimlapi", true}, {"atomic_chat", true}, {"lmstudio", true}, {"llama_swap", true},     {"lynkr", true},
      {"omlx", true},    {"minimax", true},     {"zai_coding_plan", true}, {"ollama_cloud", true},
      {"eurouter", false}, {"opencode_zen", false}, {"celeris", false},
  };
  int counts[3] = {};  // true, false, absent
  for (const auto& c : builtins()) {
    if (auto it = dynamic.find(c.name); it != dynamic.end()) {
      EXPECT_EQ(c.dynamic_models, it->second) << c.name;
    }
    ++counts[!c.dynamic_models ? 2 : *c.dynamic_models ? 0 : 1];
  }
  EXPECT_EQ(counts[0], 26);
  EXPECT_EQ(counts[1], 7);
  EXPECT_EQ(counts[2], 15);

  const std::map<std::string, std::string> catalog_ids = {
      {"aimlapi", "aimlapi"},    {"zai", "zai"},         {"novita", "novita-ai"}, {"together", "togetherai"},
      {"zhipu", "zhipuai"},      {"opencode_go", "opencode-go"}, {"opencode_zen", "opencode"},
  };
  int with_catalog_id = 0;
  for (const auto& c : builtins()) {
    if (!c.catalog_provider_id) continue;
    ++with_catalog_id;
    const auto it = catalog_ids.find(c.name);
    EXPECT_EQ(*c.catalog_provider_id, it != catalog_ids.end() ? it->second : c.name);
  }
  EXPECT_EQ(with_catalog_id, 16);

  int doc_links = 0, with_steps = 0;
  for (const auto& c : builtins()) {
    doc_links += c.model_doc_link.has_value();
    if (c.setup_steps.empty()) continue;
    ++with_steps;
    EXPECT_TRUE(c.setup_steps.size() == 3 || c.setup_steps.size() == 4) << c.name;
  }
  EXPECT_EQ(doc_links, 28);
  EXPECT_EQ(with_steps, 19);
}

TEST(BuiltinDeclarativeProviders, ModelEntries) {
  std::size_t models = 0, priced = 0, reasoning = 0, cache_control = 0;
  for (const auto& c : builtins()) {
    models += c.models.size();
    for (const auto& m : c.models) {
      reasoning += m.reasoning;
      if (m.input_token_cost) {
        ++priced;
        EXPECT_TRUE(m.output_token_cost) << m.name;
        EXPECT_EQ(m.currency, "USD") << m.name;
      }
    }
  }
  EXPECT_EQ(models, 388u);
  EXPECT_EQ(reasoning, 23u);
  // Cost keys that are null (DeepSeek, Sakana, Tensorix) and the always-null
  // cache flag only show in the texts.
  std::size_t cost_keys = 0, max_tokens = 0;
  for (const auto& entry : fixed_provider_config_entries()) {
    auto json = base::Json::parse(entry.json);
    for (const auto& m : json["models"]) {
      cost_keys += m.contains("input_token_cost") && m.contains("output_token_cost") && m.contains("currency");
      max_tokens += m.contains("max_tokens");
      if (m.contains("supports_cache_control")) {
        ++cache_control;
        EXPECT_TRUE(m["supports_cache_control"].is_null());
      }
    }
  }
  EXPECT_EQ(cost_keys, 74u);
  EXPECT_EQ(priced, 64u);
  EXPECT_EQ(cache_control, 10u);
  EXPECT_EQ(max_tokens, 33u);

  auto model = [](std::string_view provider, std::string_view name) -> const ModelInfo& {
    const auto& list = builtin(provider).models;
    const auto it = std::ranges::find(list, name, &ModelInfo::name);
    if (it == list.end()) throw std::runtime_error(fmt::format("{} has no {}", provider, name));
    return *it;
  };
  EXPECT_EQ(model("zai", "glm-5.3").context_limit, 1000000u);
  EXPECT_TRUE(model("zai", "glm-5.3").reasoning);
  EXPECT_EQ(model("moonshot", "kimi-k3").context_limit, 1048576u);
  const auto& muse = model("meta", "muse-spark-1.1");
  EXPECT_EQ(muse.context_limit, 1000000u);
  EXPECT_DOUBLE_EQ(muse.input_token_cost.value_or(0), 1.25e-06);
  EXPECT_DOUBLE_EQ(muse.output_token_cost.value_or(0), 4.25e-06);
  EXPECT_EQ(muse.currency, "USD");
  const auto& qwen = model("ovhcloud", "Qwen3-32B");
  EXPECT_EQ(qwen.context_limit, 32768u);
  EXPECT_DOUBLE_EQ(qwen.input_token_cost.value_or(0), 9e-08);
  EXPECT_DOUBLE_EQ(qwen.output_token_cost.value_or(0), 2.5e-07);

  const std::pair<std::string_view, ThinkingPreservationFormat> cerebras[] = {
      {"gpt-oss-120b", ThinkingPreservationFormat::ContentPrepend},
      {"gemma-4-31b", ThinkingPreservationFormat::ContentPrepend},
      {"zai-glm-4.7", ThinkingPreservationFormat::ContentXml},
  };
  for (const auto& [name, format] : cerebras) {
    const auto& m = model("cerebras", name);
    EXPECT_EQ(m.thinking_preservation_format, format) << name;
    EXPECT_EQ(provider_types::to_json(m)["request_params"], (base::Json{{"reasoning_format", "parsed"}})) << name;
  }
}

class BuiltinProvidersInTheRegistryTest : public fakes::SettingsRootTest {
 protected:
  BuiltinProvidersInTheRegistryTest()
      : SettingsRootTest({"LMSTUDIO_HOST", "TANZU_AI_ENDPOINT", "TANZU_AI_STREAMING", "VELMORA_VODEVER_ONLY"}) {}
};

class RecordingRegistrar final : public providers::declarative::DeclarativeProviderRegistrar {
 public:
  void register_with_name_impl(providers::declarative::EngineDefinition, const DeclarativeProviderConfig& c, providers::declarative::ProviderType type,
                               bool, providers::declarative::ResolveDeclarativeConfig resolve) override {
    entries.push_back({c, type, std::move(resolve)});
  }
  void register_with_name_and_inventory_configured(providers::declarative::EngineDefinition, const DeclarativeProviderConfig& c,
                                                   providers::declarative::ProviderType type, bool,
                                                   providers::declarative::ResolveDeclarativeConfig resolve,
                                                   std::function<bool()>) override {
    entries.push_back({c, type, std::move(resolve)});
  }
  struct Entry {
    DeclarativeProviderConfig config;
    providers::declarative::ProviderType type;
    providers::declarative::ResolveDeclarativeConfig resolve;
  };
  std::vector<Entry> entries;
};

providers::declarative::HuggingFaceTokenCheck no_token() {
  return [] { return base::Result<bool>(false); };
}

TEST_F(BuiltinProvidersInTheRegistryTest, LocalHostsFallBackToTheirDefaultAndTanzuNeedsItsEndpoint) {
  auto lmstudio = builtin("lmstudio");
  ASSERT_TRUE(providers::declarative::resolve_config(lmstudio));
  EXPECT_EQ(lmstudio.base_url, "http://127.0.0.1:1234/v1/chat/completions");

  ::setenv("LMSTUDIO_HOST", "http://10.0.0.7:4321", 1);
  auto lmstudio_set = builtin("lmstudio");
  ASSERT_TRUE(providers::declarative::resolve_config(lmstudio_set));
  EXPECT_EQ(lmstudio_set.base_url, "http://10.0.0.7:4321/v1/chat/completions");

  auto tanzu = builtin("tanzu_ai");
  auto unset = providers::declarative::resolve_config(tanzu);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "Required environment variable TANZU_AI_ENDPOINT is not set");

  ::setenv("TANZU_AI_ENDPOINT", "https://genai.example.test", 1);
  ::setenv("TANZU_AI_STREAMING", "false", 1);
  auto tanzu_set = builtin("tanzu_ai");
  ASSERT_TRUE(providers::declarative::resolve_config(tanzu_set));
  EXPECT_EQ(tanzu_set.base_url, "https://genai.example.test/openai/v1/chat/completions");
  EXPECT_EQ(tanzu_set.supports_streaming, false);
}

TEST_F(BuiltinProvidersInTheRegistryTest, ABrokenCustomFileLeavesEveryBuiltInRegisteredAndANamesakeReplacesOne) {
  fs::create_directories(providers::declarative::custom_providers_dir());
  std::ofstream(providers::declarative::custom_providers_dir() / "broken.json") << R"({"name": "broken", "engine": )";
  std::ofstream(providers::declarative::custom_providers_dir() / "my_groq.json")
      << R"({"name": "groq", "engine": "openai", "display_name": "My Groq", "base_url": "http://127.0.0.1:9/v1",
            "models": []})";

  base::log::Capture capture;
  RecordingRegistrar registry;
  ASSERT_TRUE(providers::declarative::register_declarative_providers(registry, no_token()));
  ASSERT_EQ(registry.entries.size(), 49u);
  for (std::size_t i = 0; i < 48; ++i) {
    EXPECT_EQ(registry.entries[i].config.name, kExpected[i].name);
    EXPECT_EQ(registry.entries[i].type, providers::declarative::ProviderType::Declarative);
  }
  // Registered last under the same name, the custom file is the one the registry keeps.
  EXPECT_EQ(registry.entries.back().config.name, "groq");
  EXPECT_EQ(registry.entries.back().config.display_name, "My Groq");
  EXPECT_EQ(registry.entries.back().type, providers::declarative::ProviderType::Custom);

  const auto broken = (providers::declarative::custom_providers_dir() / "broken.json").string();
  EXPECT_TRUE(std::ranges::any_of(capture.records(), [&](const auto& r) {
    return r.level == base::log::Level::Warn &&
           std::ranges::any_of(r.fields, [&](const auto& f) { return f.first == "path" && f.second == broken; });
  }));

  // Lookup by name goes by the `name` key, custom definitions first.
  auto groq = providers::declarative::load_provider("groq");
  ASSERT_TRUE(groq) << groq.error().message();
  EXPECT_EQ(groq->config.display_name, "Groq");  // the custom file is not named groq.json
  auto tensorix = providers::declarative::load_provider("custom_tensorix");
  ASSERT_TRUE(tensorix) << tensorix.error().message();
  EXPECT_FALSE(tensorix->editable);
}

}  // namespace
}  // namespace nuvex::providers::declarative
