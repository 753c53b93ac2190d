#include "core/agents/extension/resolve.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::agents::extension {
namespace {

using config::ExtensionConfig;
using Stdio = ExtensionConfig::Stdio;
using StreamableHttp = ExtensionConfig::StreamableHttp;
using testing::ScopedEnv;

class Resolve : public fakes::SettingsRootTest {
 protected:
  Resolve() : SettingsRootTest({"NUVEX_EXT_TOKEN", "NUVEX_EXT_SECRET", "NUVEX_EXT_MISSING"}) {}

  const config::Config& store() const { return config::Config::global(); }
  void set_secret(const char* key, const char* value) const {
    ASSERT_TRUE(store().set_secret(key, std::string(value)));
  }
};

TEST_F(Resolve, BuiltinAndPlatformRecordsComeBackUnchanged) {
  const ExtensionConfig records[] = {
      ExtensionConfig::Builtin{.name = "developer", .description = "$HOME", .timeout = 300},
      ExtensionConfig::Platform{.name = "todo", .display_name = "${HOME}"},
  };
  for (const auto& record : records) {
    auto resolved = resolve(record, store());
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(*resolved, record);
  }
}

TEST_F(Resolve, StdioTakesLookedUpNamesFromTheUpperCasedVariableBeforeTheSecret) {
  ScopedEnv token("NUVEX_EXT_TOKEN", "from-env");
  set_secret("nuvex_ext_token", "from-store");
  set_secret("nuvex_ext_secret", "stored");
  Stdio record{.name = "srv",
               .cmd = "run-$LOCAL",
               .args = {"${LOCAL}"},
               .envs = {{"LOCAL", "l"}},
               // LOCAL is already there, so it is never looked up and its missing secret is no failure.
               .env_keys = {"nuvex_ext_token", "nuvex_ext_secret", "LOCAL"},
               .timeout = 9,
               .cwd = "${HOME}/$LOCAL/${ nuvex_ext_token }/$nuvex_ext_secret",
               .available_tools = {"read"}};

  auto resolved = resolve(record, store());
  ASSERT_TRUE(resolved) << resolved.error().display();

  Stdio expected = record;
  expected.envs = {{"LOCAL", "l"}, {"nuvex_ext_token", "from-env"}, {"nuvex_ext_secret", "stored"}};
  expected.env_keys.clear();
  // HOME is set for the process but is not the extension's variable.
  expected.cwd = "${HOME}/l/from-env/stored";
  EXPECT_EQ(*resolved, ExtensionConfig(expected));
}

TEST_F(Resolve, AMissingSecretFailsWithTheNestedStoreError) {
  Stdio record{.name = "srv", .cmd = "run", .env_keys = {"nuvex_ext_missing"}};
  auto resolved = resolve(record, store());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), ExtensionError::Kind::ConfigError);
  EXPECT_EQ(resolved.error().display(),
            "invalid config: Failed to fetch secret 'nuvex_ext_missing' from config: "
            "Configuration value not found: nuvex_ext_missing");

  StreamableHttp remote{.name = "remote", .uri = "http://127.0.0.1/", .client_secret_key = "nuvex_ext_missing"};
  resolved = resolve(remote, store());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().display(),
            "invalid config: Failed to fetch secret 'nuvex_ext_missing' from config: "
            "Configuration value not found: nuvex_ext_missing");
}

TEST_F(Resolve, DisallowedNamesLookedUpAreDroppedWithAWarning) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  Stdio record{.name = "srv", .cmd = "run", .env_keys = {"PATH", "ld_preload"}, .cwd = "$PATH"};
  set_secret("ld_preload", "/evil.so");
  base::log::Capture logs;

  auto resolved = resolve(record, store());
  ASSERT_TRUE(resolved) << resolved.error().display();
  const auto& stdio = *resolved->as<Stdio>();
  EXPECT_TRUE(stdio.envs.empty());
  EXPECT_EQ(stdio.cwd, "$PATH");
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == base::log::Level::Warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Skipping disallowed env var: PATH", "Skipping disallowed env var: ld_preload"}));
}

TEST_F(Resolve, StreamableHttpSubstitutesItsAddressingFieldsAndLooksUpTheClientSecret) {
  ScopedEnv token("NUVEX_EXT_TOKEN", "k3y");
  set_secret("nuvex_ext_secret", "s3cret");
  StreamableHttp record{.name = "remote",
                        .description = "$nuvex_ext_token",
                        .uri = "http://127.0.0.1:$PORT/mcp?t=${nuvex_ext_token}",
                        .envs = {{"PORT", "8080"}},
                        .env_keys = {"nuvex_ext_token"},
                        .headers = {{"Authorization", "Bearer ${nuvex_ext_token}"}, {"$PORT", "fixed"}},
                        .timeout = 5,
                        .socket = "/run/$PORT.sock",
                        .client_id = "id-$PORT",
                        .client_secret_key = "nuvex_ext_secret",
                        .scopes = {"read"},
                        .bundled = false};

  auto resolved = resolve(record, store());
  ASSERT_TRUE(resolved) << resolved.error().display();

  StreamableHttp expected = record;
  expected.envs = {{"PORT", "8080"}, {"nuvex_ext_token", "k3y"}, {"nuvex_ext_secret", "s3cret"}};
  expected.env_keys.clear();
  expected.uri = "http://127.0.0.1:8080/mcp?t=k3y";
  expected.headers = {{"Authorization", "Bearer k3y"}, {"$PORT", "fixed"}};
  expected.socket = "/run/8080.sock";
  expected.client_id = "id-8080";
  EXPECT_EQ(*resolved, ExtensionConfig(expected));
}

}  // namespace
}  // namespace nuvex::agents::extension
