// The provider dialog against a loopback OpenAI-compatible fake: settings
// and secrets stored as entered, the model list with its retries, the test
// request, and the active provider only after the test passed.

#include "cli/commands/configure/provider_dialog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cli/commands/configure/openai_dialog_script.hpp"
#include "cli/commands/configure/provider_search.hpp"
#include "fakes/copilot_routes.hpp"
#include "fakes/device_code_server.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/scripted_prompter.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/terminal_controls.hpp"
#include "platform/browser.hpp"
#include "provider_types/provider.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli::configure {
namespace {

namespace fs = std::filesystem;
using fakes::OpenAiReply;
using fakes::ScriptedOpenAiServer;
using testing::ScriptedPrompter;

class ProviderDialogTest : public fakes::SettingsRootTest {
 protected:
  ProviderDialogTest()
      : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "NUVEX_TOOLSHIM", "NUVEX_TOOLSHIM_OLLAMA_MODEL",
                                 "NUVEX_THINKING_EFFORT", "NUVEX_PROVIDER_SKIP_BACKOFF", "OPENAI_API_KEY",
                                 "OPENAI_BASE_URL", "OPENAI_HOST", "OPENAI_BASE_PATH", "OPENAI_ORGANIZATION",
                                 "OPENAI_PROJECT", "OPENAI_CUSTOM_HEADERS", "OPENAI_TIMEOUT"}) {}

  static const config::Config& config() { return config::Config::global(); }
  static std::string file_text(const fs::path& path) {
    return fs::exists(path) ? fakes::read_file(path) : std::string();
  }
  static std::string config_text() { return file_text(config().path()); }
  static std::string secrets_text() { return file_text(root() / "config" / "secrets.yaml"); }
  static std::optional<std::string> secret(const char* key) {
    config().invalidate_secrets_cache();
    auto value = config().get_secret<std::string>(key);
    return value ? std::optional(*value) : std::nullopt;
  }

  // Back to no settings and no secrets, for the next case.
  static void forget_everything() {
    (void)config().clear();
    fs::remove(root() / "config" / "secrets.yaml");
    config().invalidate_secrets_cache();
  }

  static void script_openai(ScriptedPrompter& prompter, const std::string& host, const std::string& model) {
    script_openai_dialog(prompter, host, model);
  }

  static std::vector<std::string> plain(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(term::strip_escapes(t));
    return out;
  }
};

TEST_F(ProviderDialogTest, ATestedProviderBecomesActiveWithItsSettingsAndSecret) {
  ScriptedOpenAiServer server({OpenAiReply::text("The weather is fine.")});
  server.serve_models({OpenAiReply::models({"fake-model-b", "fake-model-a"})});
  ScriptedPrompter prompter;
  script_openai(prompter, server.origin(), "fake-model-a");

  auto saved = configure_provider_dialog(prompter);
  ASSERT_TRUE(saved) << saved.error().full_message();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(prompter.unused(), 0u);

  // The first page: ten rows visible, the tenth the search; no deprecated
  // providers, none preselected.
  const auto* providers = prompter.last("Which model provider should we use?");
  ASSERT_NE(providers, nullptr);
  ASSERT_GT(providers->items.size(), 10u);
  EXPECT_EQ(providers->items[9], (SelectItem{std::string(kSearchAllProviders), "Search all providers...",
                                             "Filter the complete provider list"}));
  EXPECT_EQ(providers->select.max_rows, 10u);
  EXPECT_EQ(providers->select.initial, "");
  for (const auto& row : providers->items) {
    EXPECT_NE(row.value, "claude-code") << "a deprecated kind is not offered";
  }
  const auto* models = prompter.last("Select a model:");
  ASSERT_NE(models, nullptr);
  EXPECT_EQ(models->items.size(), 3u);  // both served models and the unlisted row

  EXPECT_EQ(prompter.texts("spinner"),
            (std::vector<std::string>{"Attempting to fetch supported models...", "Checking your configuration..."}));
  EXPECT_EQ(plain(prompter.texts("spinner stop")), std::vector<std::string>{"Model fetch complete"});
  EXPECT_EQ(prompter.texts("outro"),
            std::vector<std::string>{"Configuration saved successfully to " + config().path()});
  EXPECT_EQ(prompter.last("Select thinking effort:"), nullptr);

  // The test request, as a session would send it.
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& body = calls[0].json;
  EXPECT_EQ(body.value("model", ""), "fake-model-a");
  EXPECT_EQ(body.value("stream", false), true);
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 50);
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "get_weather");
  const std::string request = calls[0].body;
  EXPECT_NE(request.find("You are an AI agent called nuvex. You use tools of connected extensions to solve problems."),
            std::string::npos);
  EXPECT_NE(request.find("What is the weather like in San Francisco today?"), std::string::npos);
  EXPECT_EQ(calls[0].header("agent-session-id"), "test-session-id");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer sk-test-secret");
  EXPECT_EQ(server.model_list_calls().size(), 1u);

  EXPECT_EQ(*config().get_nuvex_provider(), "openai");
  EXPECT_EQ(*config().get_nuvex_model(), "fake-model-a");
  EXPECT_EQ(*config().get_param<std::string>("OPENAI_HOST"), server.origin());
  EXPECT_EQ(*config().get_param<std::string>("OPENAI_BASE_PATH"), "v1/chat/completions") << "the default was taken";
  const std::string yaml = config_text();
  EXPECT_EQ(yaml.find("sk-test-secret"), std::string::npos);
  EXPECT_EQ(yaml.find("OPENAI_BASE_URL"), std::string::npos) << "a skipped optional setting is not written";
  EXPECT_EQ(secret("OPENAI_API_KEY"), "sk-test-secret");
  EXPECT_EQ(fs::status(root() / "config" / "secrets.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& s : prompter.shown) EXPECT_EQ(s.text.find("sk-test-secret"), std::string::npos) << s.kind;
}

TEST_F(ProviderDialogTest, AFailedTestRequestSavesNothingAndLeavesBothFilesAsTheyWere) {
  struct Case {
    std::vector<OpenAiReply> chat;
    const char* shown;
  };
  // A 401, one whose message would steer the terminal, and a reply that
  // streams nothing at all.
  const std::string hostile = "Bad" + std::string(fakes::kTitleSet) + " key " +
                              std::string(fakes::kScreenAndClipboard) + std::string(fakes::kEightBitCsi);
  const Case cases[] = {
      {{OpenAiReply::error(401, "Incorrect API key provided")}, "Incorrect API key provided"},
      {{OpenAiReply::error(401, hostile)}, "Bad key 31m"},
      {{OpenAiReply{200, "", false}}, "Provider test stream returned no events"},
  };
  // What the files held before the dialog, comments and all: an earlier
  // answer in the settings, and a key of another provider.
  const std::string settings_before = "# answered a minute ago\nNUVEX_TELEMETRY_ENABLED: true\n";
  const std::string secrets_before = "ANTHROPIC_API_KEY: sk-other  # kept\n";
  for (const auto& c : cases) {
    forget_everything();
    fakes::write_file(config().path(), settings_before);
    fakes::write_file(root() / "config" / "secrets.yaml", secrets_before);
    ScriptedOpenAiServer server(c.chat);
    server.serve_models({OpenAiReply::models({"fake-model-a"})});
    ScriptedPrompter prompter;
    script_openai(prompter, server.origin(), "fake-model-a");
    auto saved = configure_provider_dialog(prompter);
    ASSERT_TRUE(saved) << saved.error().full_message();
    EXPECT_FALSE(*saved);
    const auto outros = prompter.texts("outro");
    ASSERT_EQ(outros.size(), 1u);
    EXPECT_EQ(outros[0], term::paint(term::Style{}.white().on(term::Color::Red), term::strip_escapes(outros[0])));
    EXPECT_TRUE(term::strip_escapes(outros[0]).starts_with("Failed to configure provider: ")) << outros[0];
    EXPECT_NE(outros[0].find(c.shown), std::string::npos) << outros[0];
    for (const auto& text : {outros[0], prompter.texts("spinner stop").back()})
      EXPECT_EQ(fakes::raw_controls_in(text), std::vector<std::string>{}) << text;
    EXPECT_FALSE(config().get_nuvex_provider()) << "nothing is made active";
    // The refused key and the host went with the dialog; what was there stays.
    EXPECT_EQ(config_text(), settings_before);
    EXPECT_EQ(secrets_text(), secrets_before);
    EXPECT_EQ(secret("OPENAI_API_KEY"), std::nullopt);
    EXPECT_EQ(prompter.texts("spinner stop").size(), 2u);
  }
}

// A model list the host refuses, and a dialog cancelled half way, change
// nothing either; with no files before, none are left.
TEST_F(ProviderDialogTest, ADialogThatEndsWithoutSavingLeavesNoFilesWhereThereWereNone) {
  {
    ScriptedOpenAiServer server({});
    server.serve_models({OpenAiReply::error(401, "Incorrect API key provided")});
    ScriptedPrompter prompter;
    script_openai(prompter, server.origin(), "fake-model-a");
    auto saved = configure_provider_dialog(prompter);
    ASSERT_TRUE(saved) << saved.error().full_message();
    EXPECT_FALSE(*saved);
    EXPECT_FALSE(fs::exists(config().path()));
    EXPECT_FALSE(fs::exists(root() / "config" / "secrets.yaml"));
  }
  ScriptedPrompter prompter;
  prompter.then("Which model provider should we use?", std::string("openai"))
      .then("Would you like to set OPENAI_API_KEY? (optional)", true)
      .then("Enter value for OPENAI_API_KEY", std::string("sk-test-secret"))
      .then("Would you like to configure advanced settings?", ScriptedPrompter::Cancel{});
  EXPECT_FALSE(configure_provider_dialog(prompter));
  EXPECT_FALSE(fs::exists(config().path()));
  EXPECT_FALSE(fs::exists(root() / "config" / "secrets.yaml"));
}

// OPENAI_BASE_URL outranks an OPENAI_HOST from the settings: a host typed
// into the dialog while one is stored would go unused without a word.
TEST_F(ProviderDialogTest, AHostTypedWhileAStoredBaseUrlOutranksItIsSaidToBeOverridden) {
  ScriptedOpenAiServer server({OpenAiReply::text("The weather is fine.")});
  server.serve_models({OpenAiReply::models({"fake-model-a"})});
  ASSERT_TRUE(config().set_param("OPENAI_BASE_URL", server.origin() + "/v1"));
  ScriptedPrompter prompter;
  prompter.then("Which model provider should we use?", std::string("openai"))
      .then("Would you like to set OPENAI_API_KEY? (optional)", false)
      .then("Would you like to configure advanced settings?", true)
      .then("Would you like to update this value?", false)
      .then("Provider OpenAI requires OPENAI_HOST, please enter a value", std::string("http://127.0.0.1:9"))
      .then("Provider OpenAI requires OPENAI_BASE_PATH", std::string())
      .then("Enter OPENAI_ORGANIZATION", std::string())
      .then("Enter OPENAI_PROJECT", std::string())
      .then("Would you like to set OPENAI_CUSTOM_HEADERS? (optional)", false)
      .then("Enter OPENAI_TIMEOUT", std::string())
      .then("Select a model:", std::string("fake-model-a"));
  auto saved = configure_provider_dialog(prompter);
  ASSERT_TRUE(saved) << saved.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_EQ(prompter.texts("log:warning"),
            std::vector<std::string>{"OPENAI_BASE_URL is set and takes precedence over OPENAI_HOST, so requests go to " +
                                     server.origin() + ". For OPENAI_HOST to take effect, remove OPENAI_BASE_URL from " +
                                     config().path() + "."});

  // Typed while nothing outranks it, the host is used and nothing is said.
  forget_everything();
  ScriptedPrompter plain_host;
  script_openai(plain_host, server.origin(), "fake-model-a");
  ASSERT_TRUE(configure_provider_dialog(plain_host));
  EXPECT_TRUE(plain_host.texts("log:warning").empty());
}

TEST_F(ProviderDialogTest, TheModelListIsAskedAgainOnlyForRetryableFailures) {
  testing::ScopedEnv quick("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  {
    ScriptedOpenAiServer server({OpenAiReply::text("ok")});
    server.serve_models(
        {OpenAiReply::error(500, "busy"), OpenAiReply::error(503, "busy"), OpenAiReply::models({"fake-model-a"})});
    ScriptedPrompter prompter;
    script_openai(prompter, server.origin(), "fake-model-a");
    base::log::Capture logs;
    auto saved = configure_provider_dialog(prompter);
    ASSERT_TRUE(saved) << saved.error().full_message();
    EXPECT_TRUE(*saved);
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
      if (r.level == base::log::Level::Warn && r.message.starts_with("Request failed, retrying"))
        warnings.push_back(r.message.substr(0, 30));
    EXPECT_EQ(warnings, (std::vector<std::string>{"Request failed, retrying (1/3)", "Request failed, retrying (2/3)"}));
    EXPECT_EQ(server.model_list_calls().size(), 3u);
  }
  {
    forget_everything();
    ScriptedOpenAiServer server({OpenAiReply::text("ok")});
    server.serve_models({OpenAiReply::error(401, "no such key")});
    ScriptedPrompter prompter;
    script_openai(prompter, server.origin(), "unused");
    auto saved = configure_provider_dialog(prompter);
    ASSERT_TRUE(saved) << saved.error().full_message();
    EXPECT_FALSE(*saved);
    EXPECT_EQ(prompter.unused(), 1u) << "no model is asked for";
    EXPECT_EQ(server.model_list_calls().size(), 1u);
    const auto outros = prompter.texts("outro");
    ASSERT_EQ(outros.size(), 1u);
    EXPECT_EQ(outros[0], term::paint(term::Style{}.white().on(term::Color::Red), term::strip_escapes(outros[0])));
    EXPECT_NE(outros[0].find("Authentication error"), std::string::npos) << outros[0];
    EXPECT_EQ(plain(prompter.texts("spinner stop")), std::vector<std::string>{"Model fetch failed"});
    EXPECT_TRUE(server.calls().empty());
  }
}

// A rate limit that asks for 100000 s (read as the hour a Retry-After may
// name) is waited out for no longer than the policy's largest interval, and
// the spinner's line tells both what was asked and when the list is asked
// again before the spinner goes on. (The back-off switch skips the sleep.)
TEST_F(ProviderDialogTest, AHugeRetryAfterOfTheModelListIsCutShortAndToldAsAsked) {
  testing::ScopedEnv quick("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  ScriptedOpenAiServer server({OpenAiReply::text("ok")});
  server.serve_models({OpenAiReply::error(429, "slow down").with_header("Retry-After", "100000"),
                       OpenAiReply::models({"fake-model-a"})});
  ScriptedPrompter prompter;
  script_openai(prompter, server.origin(), "fake-model-a");
  auto saved = configure_provider_dialog(prompter);
  ASSERT_TRUE(saved) << saved.error().full_message();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(server.model_list_calls().size(), 2u);
  EXPECT_EQ(prompter.texts("spinner"),
            (std::vector<std::string>{"Attempting to fetch supported models...", "Attempting to fetch supported models...",
                                      "Checking your configuration..."}));
  EXPECT_EQ(plain(prompter.texts("spinner stop")),
            (std::vector<std::string>{"The provider asked to wait 1h; trying again in 30s (attempt 1 of 3)…",
                                      "Model fetch complete"}));
}

TEST_F(ProviderDialogTest, WithTheToolShimOnTheTestSendsNoTools) {
  testing::ScopedEnv shim("NUVEX_TOOLSHIM", "TRUE");
  ScriptedOpenAiServer server({OpenAiReply::text("ok")});
  server.serve_models({OpenAiReply::models({"fake-model-a"})});
  ScriptedPrompter prompter;
  script_openai(prompter, server.origin(), "fake-model-a");
  auto saved = configure_provider_dialog(prompter);
  ASSERT_TRUE(saved) << saved.error().full_message();
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_FALSE(server.calls()[0].json.contains("tools") && !server.calls()[0].json["tools"].empty());
}

TEST_F(ProviderDialogTest, TheCurrentProviderIsPreselectedOnTheFirstPageEvenWhenDeprecated) {
  for (const char* current : {"claude-code", "openai"}) {
    testing::ScopedEnv env("NUVEX_PROVIDER", current);
    ScriptedPrompter prompter;
    prompter.then("Which model provider should we use?", ScriptedPrompter::Cancel{});
    auto saved = configure_provider_dialog(prompter);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(term::is_interrupted(saved.error()));
    const auto* providers = prompter.last("Which model provider should we use?");
    ASSERT_NE(providers, nullptr);
    EXPECT_EQ(providers->select.initial, current);
    const auto row = std::ranges::find(providers->items, std::string(current), &SelectItem::value);
    ASSERT_NE(row, providers->items.end()) << current;
    EXPECT_LT(row - providers->items.begin(), 9) << current << " is on the first page";
    if (std::string_view(current) == "claude-code") {
      EXPECT_TRUE(row->hint.ends_with(" Deprecated; use claude-acp instead.")) << row->hint;
    } else {
      // Sorted by display name "OpenAI" lies beyond the first page: it moves to the front.
      EXPECT_EQ(row, providers->items.begin());
    }
  }
}

TEST_F(ProviderDialogTest, EveryKindNotDeprecatedIsOfferedWhateverItsEngine) {
  ScriptedPrompter prompter;
  prompter.then("Which model provider should we use?", ScriptedPrompter::Cancel{});
  ASSERT_FALSE(configure_provider_dialog(prompter));
  const auto* rows = prompter.last("Which model provider should we use?");
  ASSERT_NE(rows, nullptr);
  std::set<std::string> offered;
  for (const auto& row : rows->items) offered.insert(row.value);

  const auto registered = providers::init::providers();
  ASSERT_TRUE(registered) << registered.error().full_message();
  std::set<std::string> expected{std::string(kSearchAllProviders)};
  for (const auto& [metadata, type] : *registered)
    if (!metadata.deprecated) expected.insert(metadata.name);
  EXPECT_EQ(offered, expected);
  // Kinds in code, definitions on the OpenAI and Anthropic engines, the
  // hosted Ollama engine, an organisation's endpoint.
  for (const char* name : {"openai", "openrouter", "tetrate", "cerebras", "minimax", "ollama_cloud", "snowflake"})
    EXPECT_TRUE(offered.contains(name)) << name;
}

TEST_F(ProviderDialogTest, ThinkingEffortIsAskedForReasoningModelsAndStored) {
  canonical::CanonicalModelRegistry catalog;
  testing::add_model(catalog, "openai", "fake-reasoner", testing::model_record(128000, 4096, true));
  testing::ScopedCatalog scoped(std::move(catalog));
  ScriptedOpenAiServer server({OpenAiReply::text("ok")});
  server.serve_models({OpenAiReply::models({"fake-reasoner"})});
  ScriptedPrompter prompter;
  script_openai(prompter, server.origin(), "fake-reasoner");
  prompter.then("Select thinking effort:", std::string("high"));
  auto saved = configure_provider_dialog(prompter);
  ASSERT_TRUE(saved) << saved.error().full_message();
  EXPECT_TRUE(*saved);
  const auto* efforts = prompter.last("Select thinking effort:");
  ASSERT_NE(efforts, nullptr);
  EXPECT_EQ(efforts->select.initial, "off");
  ASSERT_EQ(efforts->items.size(), 5u);
  EXPECT_EQ(efforts->items[4], (SelectItem{"max", "Max - No constraints on thinking depth", ""}));
  EXPECT_EQ(config().get_nuvex_thinking_effort(), provider_types::ThinkingEffort::High);
}

// ---- one setting ----

using provider_types::ConfigKey;

TEST_F(ProviderDialogTest, AnEmptyMaskedAnswerKeepsWhatIsStored) {
  ASSERT_TRUE(config().set_secret("OPENAI_API_KEY", std::string("sk-old")));
  const ConfigKey key("OPENAI_API_KEY", false, true, std::nullopt, true);
  {
    ScriptedPrompter prompter;
    prompter.then("Would you like to update this value?", true)
        .then("Enter new value for OPENAI_API_KEY", std::string());
    auto next = configure_single_key(prompter, config(), "openai", "OpenAI", key);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(*next);
    EXPECT_EQ(prompter.texts("log:info"), std::vector<std::string>{"OPENAI_API_KEY is already configured"});
    EXPECT_EQ(prompter.last("Would you like to update this value?")->initial, false);
    EXPECT_EQ(secret("OPENAI_API_KEY"), "sk-old");
  }
  {
    ScriptedPrompter prompter;
    prompter.then("Would you like to update this value?", true)
        .then("Enter new value for OPENAI_API_KEY", std::string("sk-new"));
    ASSERT_TRUE(configure_single_key(prompter, config(), "openai", "OpenAI", key));
    EXPECT_EQ(secret("OPENAI_API_KEY"), "sk-new");
  }
}

TEST_F(ProviderDialogTest, EmptyAnswersToUnsetKeysStoreNothing) {
  struct Case {
    ConfigKey key;
    std::vector<std::pair<std::string, ScriptedPrompter::Answer>> script;
  };
  const Case cases[] = {
      // Optional secret: asked whether to set it, then masked.
      {ConfigKey("OPT_SECRET", false, true, std::nullopt),
       {{"Would you like to set OPT_SECRET? (optional)", true}, {"Enter value for OPT_SECRET", std::string()}}},
      // Required secret left empty: the dialog goes on.
      {ConfigKey("REQ_SECRET", true, true, std::nullopt),
       {{"Provider Example requires REQ_SECRET, please enter a value", std::string()}}},
      // Optional plain setting skipped.
      {ConfigKey("OPT_PLAIN", false, false, std::nullopt),
       {{"Enter OPT_PLAIN (optional, press Enter to skip)", std::string()}}},
  };
  for (const auto& c : cases) {
    ScriptedPrompter prompter;
    for (const auto& [part, answer] : c.script) prompter.then(part, answer);
    auto next = configure_single_key(prompter, config(), "example", "Example", c.key);
    ASSERT_TRUE(next) << c.key.name << ": " << next.error().message();
    EXPECT_TRUE(*next);
    EXPECT_EQ(prompter.unused(), 0u) << c.key.name;
    EXPECT_EQ(secret(c.key.name.c_str()), std::nullopt) << c.key.name;
    EXPECT_FALSE(config().get_param<std::string>(c.key.name)) << c.key.name;
  }
  // A required plain setting refuses the empty line and takes a value.
  ScriptedPrompter prompter;
  prompter.then("requires REQ_PLAIN", std::string()).then("requires REQ_PLAIN", std::string("value"));
  ASSERT_TRUE(configure_single_key(prompter, config(), "example", "Example", ConfigKey("REQ_PLAIN", true, false, {})));
  EXPECT_EQ(prompter.texts("refused"), std::vector<std::string>{"Input required"});
  EXPECT_EQ(*config().get_param<std::string>("REQ_PLAIN"), "value");
}

TEST_F(ProviderDialogTest, KeysSetInTheEnvironmentAreSavedOnlyWhenAsked) {
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-from-env");
  testing::ScopedEnv host("OPENAI_HOST", "http://127.0.0.1:1");
  const ConfigKey secret_key("OPENAI_API_KEY", false, true, std::nullopt, true);
  const ConfigKey plain_key("OPENAI_HOST", true, false, "https://api.openai.com");
  {
    ScriptedPrompter prompter;
    prompter.then("Would you like to save this value to your keyring?", false)
        .then("Would you like to save this value to your keyring?", false);
    ASSERT_TRUE(configure_single_key(prompter, config(), "openai", "OpenAI", secret_key));
    ASSERT_TRUE(configure_single_key(prompter, config(), "openai", "OpenAI", plain_key));
    EXPECT_EQ(prompter.texts("log:info"), (std::vector<std::string>{"OPENAI_API_KEY is set via environment variable",
                                                                    "OPENAI_HOST is set via environment variable"}));
    EXPECT_EQ(prompter.last("save this value")->initial, true);
    EXPECT_EQ(secrets_text(), "");
    EXPECT_EQ(config_text(), "");
  }
  {
    ScriptedPrompter prompter;
    prompter.then("Would you like to save this value to your keyring?", true)
        .then("Would you like to save this value to your keyring?", true);
    ASSERT_TRUE(configure_single_key(prompter, config(), "openai", "OpenAI", secret_key));
    ASSERT_TRUE(configure_single_key(prompter, config(), "openai", "OpenAI", plain_key));
    EXPECT_NE(secrets_text().find("sk-from-env"), std::string::npos);
    EXPECT_NE(config_text().find("http://127.0.0.1:1"), std::string::npos);
    EXPECT_EQ(config_text().find("sk-from-env"), std::string::npos);
    EXPECT_EQ(prompter.texts("log:info")[1], "Saved OPENAI_API_KEY to " + config().path());
  }
}

TEST_F(ProviderDialogTest, ASecretThatCannotBeStoredStopsTheDialogWithAVisibleReason) {
  // The secrets file cannot be written: a folder stands where it should be.
  fs::create_directories(root() / "config" / "secrets.yaml");
  ScriptedPrompter prompter;
  auto stored = try_store_secret(prompter, config(), "SOME_KEY", "value-not-shown");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(*stored);
  const auto outros = prompter.texts("outro");
  ASSERT_EQ(outros.size(), 1u);
  const std::string text = term::strip_escapes(outros[0]);
  EXPECT_TRUE(text.starts_with("Failed to store SOME_KEY securely: ")) << text;
  EXPECT_TRUE(
      text.ends_with("Alternatively you can run with NUVEX_DISABLE_KEYRING=true or set the key in your "
                     "environment variables"))
      << text;
  EXPECT_EQ(text.find("value-not-shown"), std::string::npos);
}

TEST_F(ProviderDialogTest, GithubCopilotSignsInWithADeviceCodeThenPassesTheTest) {
  // The code host's sign-in on one fake, the token exchange and the API on another.
  fakes::DeviceCodeServer code_host;
  fakes::FakeProviderServer api;
  fakes::CopilotRoutes::install(api);
  api.route("POST", "/api/chat/completions",
            {fakes::FakeReply::sse(fakes::chat_event("The weather is fine.") + fakes::kChatEnd)});
  testing::ScopedEnv host("GITHUB_COPILOT_HOST", code_host.origin().c_str());
  testing::ScopedEnv token_url("GITHUB_COPILOT_TOKEN_URL", api.url(fakes::CopilotRoutes::kExchange).c_str());
  testing::ScopedEnv token("GITHUB_COPILOT_TOKEN", nullptr);
  testing::ScopedEnv display("DISPLAY", nullptr);
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  platform::set_browser_opener([](std::string_view) -> base::Result<void> { return {}; });
  ScriptedPrompter prompter;
  prompter.then("Which model provider should we use?", std::string("github_copilot"))
      .then("Would you like to configure advanced settings?", false)
      .then("Select a model:", std::string("gpt-4.1"));

  ::testing::internal::CaptureStderr();
  auto saved = configure_provider_dialog(prompter);
  const std::string err = ::testing::internal::GetCapturedStderr();
  platform::set_browser_opener({});
  ASSERT_TRUE(saved) << saved.error().full_message();
  EXPECT_TRUE(*saved) << ::testing::PrintToString(prompter.texts("outro"));
  EXPECT_NE(err.find("Please visit " + code_host.url("/device") + " and enter code WDJB-MJHT"), std::string::npos)
      << err;
  EXPECT_EQ(plain(prompter.texts("log:success")), std::vector<std::string>{"OAuth authentication completed successfully!"});
  EXPECT_EQ(secret("GITHUB_COPILOT_TOKEN"), "gho_device_token");
  EXPECT_EQ(*config().get_nuvex_provider(), "github_copilot");
  // The test request went out with the token the sign-in left.
  auto exchanges = api.seen("GET", fakes::CopilotRoutes::kExchange);
  ASSERT_FALSE(exchanges.empty());
  EXPECT_EQ(exchanges[0].header("authorization"), "bearer gho_device_token");
  EXPECT_EQ(api.count("POST", "/api/chat/completions"), 1u);
}

// The code host's text reaches the terminal cleaned, and a page the sign-in
// rule refuses is shown as that rule with the address, not as a parse failure.
TEST_F(ProviderDialogTest, TheDeviceCodeIsShownCleanedAndARefusedPageIsNamed) {
  testing::ScopedEnv token("GITHUB_COPILOT_TOKEN", nullptr);
  testing::ScopedEnv display("DISPLAY", nullptr);
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  platform::set_browser_opener([](std::string_view) -> base::Result<void> { return {}; });
  struct Case {
    base::Json device_extra;
    std::string shown;  // on standard error
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"user_code", "AB\x1b]0;PWNTITLE\a\x1b[2JCD"}}, "and enter code ABCD\n",
       "Failed to authenticate: Authentication error: OAuth flow failed: authorization failed: access_denied"},
      {{{"verification_uri", "file:///etc/passwd"}}, "",
       "Failed to authenticate: Authentication error: OAuth flow failed: verification_uri \"file:///etc/passwd\" "
       "must use HTTPS unless it targets loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fakes::DeviceCodeScript script;
    script.device_answer.update(c.device_extra);
    script.polls = {fakes::PollAnswer::AccessDenied};
    fakes::DeviceCodeServer code_host(script);
    testing::ScopedEnv host("GITHUB_COPILOT_HOST", code_host.origin().c_str());
    ScriptedPrompter prompter;
    prompter.then("Which model provider should we use?", std::string("github_copilot"))
        .then("Would you like to configure advanced settings?", false);
    ::testing::internal::CaptureStderr();
    auto saved = configure_provider_dialog(prompter);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved && *saved);
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(c.shown)) << err;
    EXPECT_EQ(plain(prompter.texts("log:error")), std::vector<std::string>{c.error});
  }
  platform::set_browser_opener({});
}

}  // namespace
}  // namespace nuvex::cli::configure
