#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acp/config_agent.hpp"

namespace nuvex::acp {
namespace {

using base::Json;

const Json kStdio = {{"type", "mcp"},
                     {"server",
                      {{"name", "Files"},
                       {"command", "npx"},
                       {"args", {"files"}},
                       {"env", {{{"name", "FILES_TOKEN"}, {"value", "tok-1"}}}}}}};

Json http_record(const std::string& authorization) {
  return {
      {"type", "mcp"},
      {"server",
       {{"type", "http"},
        {"name", "Remote"},
        {"url", "https://mcp.example/"},
        {"headers", {{{"name", "Authorization"}, {"value", authorization}}, {{"name", "Accept"}, {"value", "*/*"}}}}}}};
}

class ConfigExtensionsTest : public config_testing::ConfigAgentTest {
 protected:
  Json list() { return ok("config/extensions/list", Json::object()); }
  // The listed entry of `key`, null when it is not listed.
  Json listed(const std::string& key) {
    const Json all = list();
    for (const auto& entry : all["extensions"])
      if (entry.value("configKey", "") == key) return entry;
    return nullptr;
  }
  std::vector<std::string> stored_keys() {
    std::vector<std::string> keys;
    const Json values = settings();
    for (const auto& [key, value] : values["extensions"].items()) keys.push_back(key);
    return keys;
  }
};

TEST_F(ConfigExtensionsTest, AnAddedServerKeepsItsEnvironmentValuesAsSecretsOnly) {
  EXPECT_EQ(ok("config/extensions/add", Json{{"extension", kStdio}, {"enabled", true}}), Json::object());

  const Json stored = settings()["extensions"]["files"];
  EXPECT_EQ(stored["type"], "stdio");
  EXPECT_EQ(stored["cmd"], "npx");
  EXPECT_EQ(stored["env_keys"], Json::array({"FILES_TOKEN"}));
  EXPECT_EQ(stored.value("envs", Json::object()), Json::object());
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(secrets()["FILES_TOKEN"], "tok-1");
  EXPECT_EQ(fakes::read_file(config_file()).find("tok-1"), std::string::npos);

  EXPECT_EQ(listed("files"),
            (Json{{"extension",
                   {{"type", "mcp"},
                    {"server", {{"name", "Files"}, {"command", "npx"}, {"args", {"files"}}, {"env", Json::array()}}},
                    {"envKeys", {"FILES_TOKEN"}}}},
                  {"enabled", true},
                  {"configKey", "files"}}));
}

TEST_F(ConfigExtensionsTest, AddingUnderAnExistingKeyReplacesTheEntryAndMovesItLast) {
  ok("config/extensions/add", Json{{"extension", {{"type", "builtin"}, {"name", "My Memory"}}}, {"enabled", false}});
  ok("config/extensions/add", Json{{"extension", {{"type", "builtin"}, {"name", "other"}}}, {"enabled", false}});
  ok("config/extensions/add",
     Json{{"extension", {{"type", "builtin"}, {"name", "mymemory"}, {"description", "d"}}}, {"enabled", true}});
  const auto keys = stored_keys();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys.back(), "mymemory");
  EXPECT_EQ(std::ranges::count(keys, "mymemory"), 1);
  EXPECT_EQ(settings()["extensions"]["mymemory"]["description"], "d");
  EXPECT_EQ(listed("mymemory")["enabled"], true);
}

TEST_F(ConfigExtensionsTest, ListingHidesHiddenPlatformExtensionsAndWarnsOfSseEntries) {
  write_config(
      "extensions:\n"
      "  scheduler: {type: platform, name: scheduler, enabled: true}\n"
      "  mem: {type: builtin, name: mem, enabled: true, description: '', available_tools: []}\n"
      "  old: {type: sse, name: old, uri: 'http://x', enabled: true}\n");
  const Json answer = list();
  EXPECT_EQ(listed("scheduler"), nullptr);
  EXPECT_EQ(listed("old"), nullptr);
  EXPECT_EQ(listed("mem")["extension"], (Json{{"type", "builtin"}, {"name", "mem"}}));
  EXPECT_EQ(answer["warnings"], Json::array({"'old': SSE is unsupported, migrate to streamable_http"}));
}

TEST_F(ConfigExtensionsTest, CredentialHeadersAreListedMaskedAndTheMaskSentBackKeepsThem) {
  ok("config/extensions/add", Json{{"extension", http_record("Bearer abcdefghijkl")}, {"enabled", true}});
  const Json shown = listed("remote")["extension"]["server"]["headers"];
  EXPECT_EQ(shown, (Json{{{"name", "Accept"}, {"value", "*/*"}},
                         {{"name", "Authorization"}, {"value", "Bear" + std::string(15, '*')}}}));

  // The client edits the entry as listed: the credential stays as stored.
  Json edited = listed("remote")["extension"];
  edited["description"] = "edited";
  ok("config/extensions/add", Json{{"extension", edited}, {"enabled", true}});
  Json stored = settings()["extensions"]["remote"];
  EXPECT_EQ(stored["description"], "edited");
  EXPECT_EQ(stored["headers"]["Authorization"], "Bearer abcdefghijkl");

  // A value typed anew replaces it.
  ok("config/extensions/add", Json{{"extension", http_record("Bearer new")}, {"enabled", true}});
  EXPECT_EQ(settings()["extensions"]["remote"]["headers"]["Authorization"], "Bearer new");
}

TEST_F(ConfigExtensionsTest, SwitchingAndRemovingUseTheKeyExactly) {
  ok("config/extensions/add", Json{{"extension", kStdio}, {"enabled", true}});
  EXPECT_EQ(fails("config/extensions/set-enabled", Json{{"configKey", "Files"}, {"enabled", false}}),
            (jsonrpc::ErrorObject{-32602, "Invalid params", Json("Extension 'Files' not found")}));
  EXPECT_EQ(settings()["extensions"]["files"]["enabled"], true);
  ok("config/extensions/set-enabled", Json{{"configKey", "files"}, {"enabled", false}});
  EXPECT_EQ(settings()["extensions"]["files"]["enabled"], false);
  EXPECT_EQ(settings()["extensions"]["files"]["env_keys"], Json::array({"FILES_TOKEN"}));

  const std::string before = fakes::read_file(config_file());
  EXPECT_EQ(ok("config/extensions/remove", Json{{"configKey", "Files"}}), Json::object());
  EXPECT_EQ(fakes::read_file(config_file()), before);
  ok("config/extensions/remove", Json{{"configKey", "files"}});
  EXPECT_FALSE(settings()["extensions"].contains("files"));
  // The secret is the user's; removing the extension leaves it.
  EXPECT_EQ(secrets()["FILES_TOKEN"], "tok-1");
}

TEST_F(ConfigExtensionsTest, RefusalsStoreNothing) {
  Json sse = {{"type", "mcp"}, {"server", {{"type", "sse"}, {"name", "s"}, {"url", "u"}, {"headers", Json::array()}}}};
  EXPECT_EQ(fails("config/extensions/add", Json{{"extension", sse}, {"enabled", true}}).data,
            Json("SSE is unsupported, migrate to streamable_http"));
  Json scoped = kStdio;
  scoped["scopes"] = {"read"};
  EXPECT_EQ(fails("config/extensions/add", Json{{"extension", scoped}, {"enabled", true}}).data,
            Json("OAuth client fields are only supported for streamable_http MCP extensions"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_FALSE(std::filesystem::exists(secrets_file()));
}

TEST_F(ConfigExtensionsTest, AFailedWriteOfTheSettingsFileIsTheAnswer) {
  std::filesystem::create_directories(config_file());
  const Json calls[][2] = {
      {"config/extensions/add", Json{{"extension", kStdio}, {"enabled", true}}},
      {"config/extensions/set-enabled", Json{{"configKey", "files"}, {"enabled", true}}},
      {"config/extensions/remove", Json{{"configKey", "files"}}},
  };
  for (const auto& call : calls) {
    const auto error = fails(call[0].get<std::string>(), call[1]);
    EXPECT_EQ(error.code, -32603) << call[0];
    ASSERT_TRUE(error.data && error.data->is_string()) << call[0];
    EXPECT_NE(error.data->get<std::string>().find("Failed to read config file"), std::string::npos) << *error.data;
  }
  // The secrets were stored before the entry failed; they stay.
  EXPECT_EQ(secrets()["FILES_TOKEN"], "tok-1");
}

}  // namespace
}  // namespace nuvex::acp
