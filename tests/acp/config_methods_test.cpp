#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "acp/config_agent.hpp"
#include "acp_sdk/errors.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::acp {
namespace {

using base::Json;

class ConfigMethodsTest : public config_testing::ConfigAgentTest {
 protected:
  Json read(const std::string& key, bool is_secret) {
    return ok("config/read", Json{{"key", key}, {"isSecret", is_secret}})["value"];
  }
};

TEST_F(ConfigMethodsTest, ReadsSettingsAndShowsSecretsOnlyMasked) {
  write_config(
      "active_provider: openai\n"
      "providers:\n  openai:\n    model: gpt-4o\n    enabled: true\n    configured: true\n"
      "PLAIN: hello\nONLY_PLAIN: here\nOPENAI_API_KEY: sk-in-the-settings-file\n");
  write_secrets(
      "TWENTY: abcdefghijklmnopqrst\nFIVE: abcde\nEMPTY: ''\nNUMBER: 12345\nOBJECT: {a: 1}\n"
      "OPENAI_API_KEY: sk-abcdefghijklmnopq\n");
  struct Case {
    std::string key;
    bool is_secret;
    Json want;
  };
  const Case cases[] = {
      {"TWENTY", true, "abcde" + std::string(15, '*')},
      {"FIVE", true, "a****"},
      {"EMPTY", true, ""},
      {"NUMBER", true, "1****"},
      {"OBJECT", true, "{" + std::string(6, '*')},
      {"MISSING", true, nullptr},
      // The secret store is asked, not the settings files.
      {"ONLY_PLAIN", true, nullptr},
      {"PLAIN", false, "hello"},
      {"MISSING", false, nullptr},
      // A provider's key is a secret whatever the client says: the stored
      // secret, masked, never the copy in the settings file.
      {"OPENAI_API_KEY", false, "sk-ab" + std::string(15, '*')},
      {"OPENAI_API_KEY", true, "sk-ab" + std::string(15, '*')},
      // The default provider and model resolve, in clear, secret or not.
      {"NUVEX_MODEL", true, "gpt-4o"},
      {"NUVEX_MODEL", false, "gpt-4o"},
      {"NUVEX_PROVIDER", false, "openai"},
      {"active_provider", true, "openai"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.key, c.is_secret), c.want) << c.key << " secret " << c.is_secret;

  nuvex::testing::ScopedEnv env_provider("NUVEX_PROVIDER", "anthropic");
  EXPECT_EQ(read("NUVEX_PROVIDER", false), "anthropic");
}

TEST_F(ConfigMethodsTest, TheDefaultModelReadsNullWhenNothingNamesOne) {
  EXPECT_EQ(read("NUVEX_MODEL", false), nullptr);
  EXPECT_EQ(read("NUVEX_PROVIDER", false), nullptr);
}

TEST_F(ConfigMethodsTest, ReadAllHasTheActiveProviderAndModelAndNoSecretKeys) {
  write_config("active_provider: openai\nNUVEX_MODEL: m1\nPLAIN: 3\nOPENAI_API_KEY: sk-in-clear\n");
  write_secrets("TOKEN: t\n");
  const Json config = ok("config/read-all", Json::object())["config"];
  EXPECT_EQ(config.value("PLAIN", Json()), 3);
  EXPECT_EQ(config.value("NUVEX_PROVIDER", Json()), "openai");
  EXPECT_EQ(config.value("NUVEX_MODEL", Json()), "m1");
  EXPECT_FALSE(config.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(config.contains("TOKEN"));
}

TEST_F(ConfigMethodsTest, ExtensionCredentialsGoOutMaskedInEveryRead) {
  write_config(
      "extensions:\n"
      "  remote:\n    enabled: true\n    type: streamable_http\n    name: remote\n    uri: https://example.com/mcp\n"
      "    headers:\n      Authorization: Bearer abcdefghijklmnop\n      X-Trace: visible\n"
      "  local:\n    enabled: true\n    type: stdio\n    name: local\n    cmd: tool\n"
      "    envs:\n      GITHUB_TOKEN: ghp-abcdefghijkl\n");
  const Json all = ok("config/read-all", Json::object())["config"]["extensions"];
  const Json one = read("extensions", false);
  for (const Json& section : {all, one}) {
    EXPECT_EQ(section["remote"]["headers"]["Authorization"], "Beare" + std::string(18, '*')) << section.dump();
    EXPECT_EQ(section["remote"]["headers"]["X-Trace"], "visible");
    EXPECT_EQ(section["local"]["envs"]["GITHUB_TOKEN"], "ghp-" + std::string(12, '*'));
    EXPECT_EQ(section["local"]["cmd"], "tool");
  }
  // The file itself keeps the values.
  EXPECT_EQ(settings()["extensions"]["local"]["envs"]["GITHUB_TOKEN"], "ghp-abcdefghijkl");
}

TEST_F(ConfigMethodsTest, UpsertWritesTheDefaultModelIntoTheProvidersEntry) {
  write_config("active_provider: openai\n");
  EXPECT_EQ(ok("config/upsert", Json{{"key", "NUVEX_MODEL"}, {"value", "gpt-4o"}}), Json::object());
  Json values = settings();
  EXPECT_EQ(values["active_provider"], "openai");
  EXPECT_EQ(values["providers"]["openai"]["model"], "gpt-4o");
  EXPECT_EQ(values["providers"]["openai"]["configured"], true);
  EXPECT_FALSE(values.contains("NUVEX_MODEL"));

  // A value that is no text is an ordinary setting, provider or not (the
  // store's next write drops such legacy keys beside a providers section).
  ok("config/upsert", Json{{"key", "NUVEX_MODEL"}, {"value", 5}});
  EXPECT_EQ(settings()["NUVEX_MODEL"], 5);
  ok("config/upsert", Json{{"key", "NUVEX_PROVIDER"}, {"value", Json{{"x", 1}}}});
  values = settings();
  EXPECT_EQ(values["NUVEX_PROVIDER"], (Json{{"x", 1}}));
  EXPECT_EQ(values["active_provider"], "openai");
  EXPECT_EQ(values["providers"]["openai"]["model"], "gpt-4o");
}

TEST_F(ConfigMethodsTest, UpsertOfTheModelWithoutAProviderIsAPlainSetting) {
  ok("config/upsert", Json{{"key", "NUVEX_MODEL"}, {"value", "m"}});
  const Json values = settings();
  EXPECT_EQ(values["NUVEX_MODEL"], "m");
  EXPECT_FALSE(values.contains("providers"));
  EXPECT_FALSE(values.contains("active_provider"));
}

TEST_F(ConfigMethodsTest, UpsertOfTheProviderTakesItsOwnModelThenTheCurrentOneThenNone) {
  write_config("providers:\n  groq:\n    model: llama\n    enabled: false\n    configured: false\n");
  ok("config/upsert", Json{{"key", "NUVEX_PROVIDER"}, {"value", "groq"}});
  EXPECT_EQ(settings()["providers"]["groq"]["model"], "llama");
  // Now groq's llama is the current model, which a provider without an entry takes.
  ok("config/upsert", Json{{"key", "NUVEX_PROVIDER"}, {"value", "openai"}});
  Json values = settings();
  EXPECT_EQ(values["active_provider"], "openai");
  EXPECT_EQ(values["providers"]["openai"]["model"], "llama");

  write_config("");
  ok("config/upsert", Json{{"key", "NUVEX_PROVIDER"}, {"value", "xai"}});
  values = settings();
  EXPECT_EQ(values["active_provider"], "xai");
  EXPECT_EQ(values["providers"]["xai"]["model"], "");

  // active_provider has no rule of its own.
  ok("config/upsert", Json{{"key", "active_provider"}, {"value", "groq"}});
  values = settings();
  EXPECT_EQ(values["active_provider"], "groq");
  EXPECT_FALSE(values["providers"].contains("groq"));
}

TEST_F(ConfigMethodsTest, UpsertOfASecretKeyNeverLandsInTheSettingsFile) {
  ok("config/upsert", Json{{"key", "MY_TOKEN"}, {"value", "t1"}, {"isSecret", true}});
  ok("config/upsert", Json{{"key", "OPENAI_API_KEY"}, {"value", "sk-1"}, {"isSecret", false}});
  ok("config/upsert", Json{{"key", "PLAIN"}, {"value", Json::array({1, 2})}});
  const Json values = settings();
  const Json stored = secrets();
  EXPECT_EQ(stored["MY_TOKEN"], "t1");
  EXPECT_EQ(stored["OPENAI_API_KEY"], "sk-1");
  EXPECT_FALSE(values.contains("MY_TOKEN"));
  EXPECT_FALSE(values.contains("OPENAI_API_KEY"));
  EXPECT_EQ(values["PLAIN"], Json::array({1, 2}));
}

TEST_F(ConfigMethodsTest, RemoveTakesTheSecretOrTheSettingAndClearsTheDefaults) {
  write_config(
      "active_provider: openai\nNUVEX_PROVIDER: legacy\nNUVEX_MODEL: m0\nKEEP: 1\n"
      "providers:\n  openai:\n    model: gpt-4o\n    enabled: true\n    configured: true\n");
  write_secrets("NUVEX_PROVIDER: s\nOTHER: o\n");

  ok("config/remove", Json{{"key", "NUVEX_PROVIDER"}, {"isSecret", true}});
  EXPECT_EQ(secrets(), (Json{{"OTHER", "o"}}));
  EXPECT_EQ(settings()["active_provider"], "openai");

  EXPECT_EQ(ok("config/remove", Json{{"key", "NOT_THERE"}}), Json::object());

  // A secret key goes from the secret store and from the settings file.
  write_secrets("OPENAI_API_KEY: sk-1\nOTHER: o\n");
  fakes::write_file(config_file(), fakes::read_file(config_file()) + "OPENAI_API_KEY: sk-in-clear\n");
  ok("config/remove", Json{{"key", "OPENAI_API_KEY"}});
  EXPECT_EQ(secrets(), (Json{{"OTHER", "o"}}));
  EXPECT_FALSE(settings().contains("OPENAI_API_KEY"));

  // The legacy keys beside the section were written after it: the first
  // change made them the active provider and its model, which is the model
  // removed here.
  ok("config/remove", Json{{"key", "NUVEX_MODEL"}});
  Json values = settings();
  EXPECT_FALSE(values.contains("NUVEX_MODEL"));
  EXPECT_EQ(values["active_provider"], "legacy");
  EXPECT_EQ(values["providers"]["legacy"]["model"], "");
  EXPECT_EQ(values["providers"]["openai"]["model"], "gpt-4o");

  ok("config/remove", Json{{"key", "active_provider"}});
  values = settings();
  EXPECT_FALSE(values.contains("active_provider"));
  EXPECT_FALSE(values.contains("NUVEX_PROVIDER"));
  EXPECT_TRUE(values["providers"].contains("openai"));
  EXPECT_EQ(values["KEEP"], 1);
}

TEST_F(ConfigMethodsTest, AStoreFailureIsAnInternalErrorWithTheStoresText) {
  // A settings file that cannot be read fails every change.
  std::filesystem::create_directories(config_file());
  for (const auto& [method, params] : {std::pair{"config/upsert", Json{{"key", "k"}, {"value", 1}}},
                                       std::pair{"config/remove", Json{{"key", "key"}}}}) {
    const auto error = fails(method, params);
    EXPECT_EQ(error.code, -32603) << method;
    ASSERT_TRUE(error.data && error.data->is_string()) << method;
    EXPECT_NE(error.data->get<std::string>().find("Failed to"), std::string::npos) << error.data->dump();
  }
  EXPECT_TRUE(std::filesystem::is_empty(config_file()));
}

// What an editor sends over a settings file the user mistyped, or whose
// extensions section is a list: an error naming the file, never an empty
// answer with the file replaced, the second time as the first.
TEST_F(ConfigMethodsTest, ChangesOverAFileOrSectionThatDoesNotReadAreRefusedAndTheFileKept) {
  const Json builtin = {{"type", "builtin"}, {"name", "developer"}};
  struct Case {
    std::string text, method, want;
    Json params;
  };
  const std::string file = "config file \"" + config_file().string() + "\"";
  const std::string typo = "extensions:\n  dev:\n    enabled: true\n   type: builtin\n";
  const std::string list =
      "extensions:\n  - name: github\n    type: stdio\n    cmd: gh-mcp-server --stdio\nNUVEX_MAX_TURNS: 3\n";
  const Case cases[] = {
      {typo, "config/upsert", file + " does not parse", {{"key", "NUVEX_MAX_TURNS"}, {"value", 41}}},
      {typo, "config/upsert", file + " does not parse", {{"key", "NUVEX_PROVIDER"}, {"value", "openai"}}},
      {typo, "config/remove", file + " does not parse", {{"key", "NUVEX_MAX_TURNS"}}},
      {typo, "config/extensions/add", file + " does not parse", {{"extension", builtin}, {"enabled", true}}},
      {list, "config/extensions/add", "the extensions setting of " + file, {{"extension", builtin}, {"enabled", true}}},
      {list, "config/extensions/remove", "the extensions setting of " + file, {{"configKey", "github"}}},
      {list,
       "config/extensions/set-enabled",
       "the extensions setting of " + file,
       {{"configKey", "github"}, {"enabled", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " over " + c.text);
    write_config(c.text);
    for (int twice = 0; twice < 2; ++twice) {
      const auto error = fails(c.method, c.params);
      EXPECT_EQ(error.code, -32603);
      ASSERT_TRUE(error.data && error.data->is_string());
      EXPECT_NE(error.data->get<std::string>().find(c.want), std::string::npos) << error.data->dump();
      EXPECT_EQ(fakes::read_file(config_file()), c.text);
      EXPECT_FALSE(std::filesystem::exists(config_file().string() + ".corrupt"));
    }
  }
  // Another setting still changes, and the list stays as written.
  write_config(list);
  EXPECT_EQ(ok("config/upsert", Json{{"key", "NUVEX_MAX_TURNS"}, {"value", 41}}), Json::object());
  EXPECT_EQ(settings()["NUVEX_MAX_TURNS"], 41);
  EXPECT_EQ(settings()["extensions"], base::yaml_to_json(list).value()["extensions"]);
}

}  // namespace
}  // namespace nuvex::acp
