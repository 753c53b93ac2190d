// Adding a custom provider: the answers' checks, the provider file written
// owner-only with its key kept as a secret, and the new provider made active.

#include "cli/commands/configure/custom_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/scripted_prompter.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli::configure {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPrompter;

class CustomProviderTest : public fakes::SettingsRootTest {
 protected:
  CustomProviderTest() : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "VELMORA_VODEVER_ONLY"}) {}

  static const config::Config& config() { return config::Config::global(); }
  static fs::path provider_file(const char* id) {
    return root() / "config" / "custom_providers" / (std::string(id) + ".json");
  }
  static base::Json stored(const char* id) {
    auto json = base::parse_json(fakes::read_file(provider_file(id)));
    return json ? *json : base::Json();
  }

  // Everything up to the authentication question.
  static ScriptedPrompter& start(ScriptedPrompter& prompter, const char* type, const char* name) {
    return prompter.then("What type of API is this?", std::string(type))
        .then("What should we call this provider?", std::string(name))
        .then("Provider API URL:", std::string("http://127.0.0.1:9/v1"));
  }
  // From the models question to the end, without headers.
  static ScriptedPrompter& finish(ScriptedPrompter& prompter, const char* models) {
    return prompter.then("Available models (separate with commas):", std::string(models))
        .then("Does this provider support streaming responses?", true)
        .then("API base path (optional, press Enter to skip):", std::string())
        .then("Does this provider require custom headers?", false);
  }
};

TEST_F(CustomProviderTest, AStaticKeyProviderIsWrittenOwnerOnlyWithItsKeyAsASecretAndMadeActive) {
  ScriptedPrompter prompter;
  start(prompter, "openai_compatible", "My Provider")
      .then("Does this provider require authentication?", true)
      .then("How should nuvex obtain credentials", std::string("static"))
      .then("API key:", std::string())  // refused: the masked input takes no empty line
      .then("API key:", std::string("sk-custom-secret"));
  finish(prompter, " model-a, , model-b ,").then("Which model should be the default?", std::string("model-b"));

  auto added = add_provider(prompter);
  ASSERT_TRUE(added) << added.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_EQ(prompter.texts("refused"), std::vector<std::string>{"Input required"});

  const auto* types = prompter.last("What type of API is this?");
  ASSERT_EQ(types->items.size(), 3u);
  EXPECT_EQ(types->items[1], (SelectItem{"anthropic_compatible", "Anthropic Compatible", "Uses Anthropic API format"}));
  const auto* defaults = prompter.last("Which model should be the default?");
  ASSERT_EQ(defaults->items.size(), 2u);
  EXPECT_EQ(defaults->items[0], (SelectItem{"model-a", "model-a", ""}));
  EXPECT_EQ(prompter.texts("outro"), std::vector<std::string>{"Custom provider added: My Provider"});

  const fs::path file = provider_file("custom_my_provider");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = fakes::read_file(file);
  EXPECT_EQ(text.find("sk-custom-secret"), std::string::npos);
  const auto json = stored("custom_my_provider");
  EXPECT_EQ(json["engine"], "openai");
  EXPECT_EQ(json["display_name"], "My Provider");
  EXPECT_EQ(json["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(json["api_key_env"], "CUSTOM_MY_PROVIDER_API_KEY");
  ASSERT_EQ(json["models"].size(), 2u);
  EXPECT_EQ(json["models"][1]["name"], "model-b");
  EXPECT_TRUE(json["base_path"].is_null());
  EXPECT_TRUE(json["headers"].is_null());
  EXPECT_EQ(*config().get_secret<std::string>("CUSTOM_MY_PROVIDER_API_KEY"), "sk-custom-secret");

  EXPECT_EQ(*config().get_nuvex_provider(), "custom_my_provider");
  EXPECT_EQ(*config().get_nuvex_model(), "model-b");
}

TEST_F(CustomProviderTest, TheAnswersAreCheckedAsTheyAreGiven) {
  ScriptedPrompter prompter;
  prompter.then("What type of API is this?", std::string("anthropic_compatible"))
      .then("What should we call this provider?", std::string("   "))  // blanks pass
      .then("Provider API URL:", std::string("HTTPS://upper.example/v1"))
      .then("Provider API URL:", std::string(" https://space.example/v1"))
      .then("Provider API URL:", std::string("https://ok.example/v1"))
      .then("Does this provider require authentication?", true)
      .then("How should nuvex obtain credentials", std::string("command"))
      .then("Command to run for the credential:", std::string("   "))
      .then("Command to run for the credential:", std::string("/bin/get-token"))
      .then("Command arguments", std::string(" --a, ,b ,,"))
      .then("Refresh interval", std::string("-1"))
      .then("Refresh interval", std::string("1.5"))
      .then("Refresh interval", std::string("18446744073709551616"))
      .then("Refresh interval", std::string("+18446744073709551615"))
      .then("Available models (separate with commas):", std::string(" ,  "))  // passes, yields no model
      .then("Does this provider support streaming responses?", false)
      .then("API base path (optional, press Enter to skip):", std::string("project/v1"))
      .then("Does this provider require custom headers?", false);
  auto added = add_provider(prompter);
  ASSERT_TRUE(added) << added.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_EQ(prompter.texts("refused"),
            (std::vector<std::string>{
                "URL must start with either http:// or https://", "URL must start with either http:// or https://",
                "Please enter a command", "Please enter a whole number of seconds",
                "Please enter a whole number of seconds", "Please enter a whole number of seconds"}));
  EXPECT_EQ(prompter.last("Refresh interval")->input.default_value, "3600");
  EXPECT_EQ(prompter.last("What should we call this provider?")->input.placeholder, "Your Provider Name");

  // The name of blanks gives the bare prefix as identifier.
  const auto files = [] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root() / "config" / "custom_providers"))
      out.push_back(e.path().filename());
    return out;
  }();
  ASSERT_EQ(files.size(), 1u);
  const auto json = stored(fs::path(files[0]).stem().c_str());
  EXPECT_EQ(json["engine"], "anthropic");
  EXPECT_EQ(json["api_key_env"], "");
  EXPECT_EQ(json["auth"]["command"], "/bin/get-token");
  EXPECT_EQ(json["auth"]["args"], base::Json::array({"--a", "b"}));
  EXPECT_EQ(json["auth"]["refresh_interval"], 18446744073709551615ull);
  EXPECT_TRUE(json["models"].empty());
  EXPECT_EQ(json["supports_streaming"], false);
  EXPECT_EQ(json["base_path"], "project/v1");
  EXPECT_EQ(prompter.last("Which model should be the default?"), nullptr);
  EXPECT_FALSE(config().get_nuvex_provider()) << "a provider without models is not made active";
}

TEST_F(CustomProviderTest, WithoutAuthenticationNoCredentialIsAskedAndAnEmptyIntervalIsTheDefault) {
  {
    ScriptedPrompter prompter;
    start(prompter, "ollama_compatible", "Local Box").then("Does this provider require authentication?", false);
    finish(prompter, "llama").then("Which model should be the default?", ScriptedPrompter::Cancel{});
    ASSERT_TRUE(add_provider(prompter)) << "a cancelled default choice is no failure";
    EXPECT_EQ(prompter.texts("outro"), std::vector<std::string>{"Custom provider added: Local Box"});
    const auto json = stored("custom_local_box");
    EXPECT_EQ(json["engine"], "ollama");
    EXPECT_EQ(json["requires_auth"], false);
    EXPECT_TRUE(json["auth"].is_null());
    EXPECT_FALSE(config().get_nuvex_provider());
  }
  {
    ScriptedPrompter prompter;
    start(prompter, "openai_compatible", "Tokened")
        .then("Does this provider require authentication?", true)
        .then("How should nuvex obtain credentials", std::string("command"))
        .then("Command to run for the credential:", std::string("tok"))
        .then("Command arguments", std::string())
        .then("Refresh interval", std::string());
    finish(prompter, "m").then("Which model should be the default?", std::string("m"));
    ASSERT_TRUE(add_provider(prompter));
    const auto json = stored("custom_tokened");
    EXPECT_EQ(json["auth"]["refresh_interval"], 3600);
    EXPECT_EQ(json["auth"]["args"], base::Json::array());
  }
}

TEST_F(CustomProviderTest, HeadersKeepTheLastValueOfANameAndAnEmptyFirstNameMeansNone) {
  {
    ScriptedPrompter prompter;
    prompter.then("Does this provider require custom headers?", true)
        .then("Header name:", std::string("x-origin"))
        .then("Value for 'x-origin':", std::string("one"))
        .then("Add another header?", true)
        .then("Header name:", std::string("x-origin"))
        .then("Value for 'x-origin':", std::string("two"))
        .then("Add another header?", true)
        .then("Header name:", std::string("x-other"))
        .then("Value for 'x-other':", std::string("three"))
        .then("Add another header?", false);
    auto headers = collect_custom_headers(prompter);
    ASSERT_TRUE(headers) << headers.error().message();
    ASSERT_TRUE(*headers);
    EXPECT_EQ(**headers, (std::map<std::string, std::string>{{"x-origin", "two"}, {"x-other", "three"}}));
  }
  {
    ScriptedPrompter prompter;
    prompter.then("Does this provider require custom headers?", true).then("Header name:", std::string());
    auto headers = collect_custom_headers(prompter);
    ASSERT_TRUE(headers);
    EXPECT_FALSE(*headers);
    EXPECT_EQ(prompter.unused(), 0u);
  }
}

TEST_F(CustomProviderTest, ACancelledQuestionWritesNothing) {
  ScriptedPrompter prompter;
  start(prompter, "openai_compatible", "Never")
      .then("Does this provider require authentication?", ScriptedPrompter::Cancel{});
  auto added = add_provider(prompter);
  ASSERT_FALSE(added);
  EXPECT_TRUE(term::is_interrupted(added.error()));
  EXPECT_FALSE(fs::exists(root() / "config" / "custom_providers"));
}

}  // namespace
}  // namespace nuvex::cli::configure
