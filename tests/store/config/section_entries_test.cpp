#include "store/config/section_entries.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record.hpp"
#include "base/yaml.hpp"

namespace nuvex::config {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

base::Result<ExtensionEntry> read_entry(std::string_view yaml) { return base::read_yaml_text<ExtensionEntry>(yaml); }

TEST(ExtensionEntry, BuiltinWritesEnabledFirstThenTypeNameAndKindFieldsInOrder) {
  const ExtensionEntry entry{true, ExtensionConfig::Builtin{"memory", "Remembers", "Memory", 300, true, {}}};
  const Json written = to_json(entry);
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"enabled", "type", "name", "description", "display_name", "timeout", "bundled"}));
  EXPECT_EQ(base::json_to_yaml(written),
            "enabled: true\ntype: builtin\nname: memory\ndescription: Remembers\ndisplay_name: Memory\n"
            "timeout: 300\nbundled: true\n");
}

TEST(ExtensionEntry, EveryKindWritesItsFieldsInDeclaredOrderAndReadsBack) {
  struct Case {
    ExtensionConfig config;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {ExtensionConfig::Stdio{"Files", "", "npx", {"-y", "server"}, {{"A", "1"}}, {"TOKEN"}, 30, "/tmp", false, {"read"}},
       {"type", "name", "description", "cmd", "args", "envs", "env_keys", "timeout", "cwd", "bundled",
        "available_tools"}},
      {ExtensionConfig::Builtin{"memory", "", std::nullopt, std::nullopt, std::nullopt, {}},
       {"type", "name", "description", "display_name", "timeout", "bundled"}},
      {ExtensionConfig::Platform{"todo", "Todo list", "Todo", true, {"todo_write"}},
       {"type", "name", "description", "display_name", "bundled", "available_tools"}},
      {ExtensionConfig::StreamableHttp{"remote", "", "https://example.test/mcp", {}, {}, {{"X-Key", "v"}}, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, {}},
       {"type", "name", "description", "uri", "envs", "env_keys", "headers", "timeout", "socket", "bundled"}},
      {ExtensionConfig::StreamableHttp{"oauth", "d", "https://example.test/mcp", {}, {}, {}, 5, "/run/s.sock", "cid",
                                       "secret_name", {"read", "write"}, true, {"t"}},
       {"type", "name", "description", "uri", "envs", "env_keys", "headers", "timeout", "socket", "client_id",
        "client_secret_key", "scopes", "bundled", "available_tools"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config.type()) + " " + c.config.name());
    const ExtensionEntry entry{false, c.config};
    Json written = to_json(entry);
    std::vector<std::string> expected = c.keys;
    expected.insert(expected.begin(), "enabled");
    EXPECT_EQ(keys_of(written), expected);
    auto yaml_round_trip = read_entry(base::json_to_yaml(written));
    ASSERT_TRUE(yaml_round_trip) << yaml_round_trip.error().message();
    EXPECT_EQ(*yaml_round_trip, entry);
  }
}

TEST(ExtensionEntry, ReadsLenientlyWhereTheFormAllows) {
  // Unknown keys ignored, null description empty, `env` standing for `envs`,
  // absent lists and maps empty, null optionals absent.
  auto stdio = read_entry(
      "enabled: false\ntype: stdio\nname: s\ndescription: ~\ncmd: run\nargs: []\nenv: {A: b}\n"
      "timeout: ~\nurl: ignored\n");
  ASSERT_TRUE(stdio) << stdio.error().message();
  const auto* c = stdio->config.as<ExtensionConfig::Stdio>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->description, "");
  EXPECT_EQ(c->envs.get_env(), (std::map<std::string, std::string>{{"A", "b"}}));
  EXPECT_TRUE(c->env_keys.empty());
  EXPECT_FALSE(c->timeout);
  EXPECT_EQ(to_json(*stdio).contains("env"), false);
  EXPECT_EQ(to_json(*stdio)["envs"], Json({{"A", "b"}}));
}

TEST(ExtensionEntry, RefusesMalformedEntries) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"type: builtin\nname: x\n", "missing field `enabled`"},
      {"enabled: \"true\"\ntype: builtin\nname: x\n", "invalid type: string \"true\""},
      {"enabled: true\nenabled: false\ntype: builtin\nname: x\n", "duplicate field `enabled`"},
      {"enabled: true\nname: x\n", "missing field `type`"},
      {"enabled: true\ntype: sse\nname: x\nuri: http://h\n", "unknown variant `sse`"},
      {"enabled: true\ntype: 7\nname: x\n", "invalid type: integer `7`"},
      {"enabled: true\ntype: builtin\n", "missing field `name`"},
      {"enabled: true\ntype: stdio\nname: x\nargs: []\n", "missing field `cmd`"},
      {"enabled: true\ntype: stdio\nname: x\ncmd: c\n", "missing field `args`"},
      {"enabled: true\ntype: stdio\nname: x\ncmd: c\nargs: []\nenv: {}\nenvs: {}\n", "duplicate field `envs`"},
      {"enabled: true\ntype: streamable_http\nname: x\nurl: http://h\n", "missing field `uri`"},
      {"enabled: true\ntype: builtin\nname: x\ntimeout: soon\n", "invalid type: string \"soon\""},
      {"enabled: true\ntype: builtin\nname: x\ntimeout: -1\n", "invalid"},
      {"enabled: true\ntype: platform\nname: x\navailable_tools: a\n", "invalid type: string \"a\""},
      {"- enabled: true\n", "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = read_entry(c.yaml);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_message().find(c.error), std::string::npos) << r.error().full_message();
  }
}

TEST(ExtensionConfig, KeyNormalisesTheName) {
  EXPECT_EQ(ExtensionConfig(ExtensionConfig::Builtin{.name = "Developer"}).key(), "developer");
  EXPECT_EQ(ExtensionConfig(ExtensionConfig::Platform{.name = "My Server!"}).key(), "myserver_");
  EXPECT_EQ(ExtensionConfig(ExtensionConfig::Stdio{.name = " my\tSERVER! "}).key(), "myserver_");
}

TEST(ExtensionConfig, KindsNeverCompareEqualAcrossVariants) {
  const ExtensionConfig stdio = ExtensionConfig::Stdio{.name = "x"};
  const ExtensionConfig builtin = ExtensionConfig::Builtin{.name = "x"};
  EXPECT_NE(stdio, builtin);
  EXPECT_EQ(builtin, ExtensionConfig(ExtensionConfig::Builtin{.name = "x"}));
}

TEST(ProviderEntry, WritesKeysInOrderAndDefaultsMissingOnes) {
  EXPECT_EQ(base::write_yaml(providers::ProviderEntry{true, "gpt", true}),
            "enabled: true\nmodel: gpt\nconfigured: true\n");

  auto only_model = base::read_yaml_text<providers::ProviderEntry>("model: m\nother: 1\n");
  ASSERT_TRUE(only_model);
  EXPECT_EQ(*only_model, (providers::ProviderEntry{false, "m", false}));
  auto empty = base::read_yaml_text<providers::ProviderEntry>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, providers::ProviderEntry{});
}

TEST(ProviderEntry, RefusesValuesOfTheWrongKind) {
  for (const char* yaml : {"enabled: \"true\"\n", "configured: 1\n", "model: [a]\n", "enabled: true\nenabled: true\n",
                           "just text\n"}) {
    SCOPED_TRACE(yaml);
    EXPECT_FALSE(base::read_yaml_text<providers::ProviderEntry>(yaml));
  }
}

}  // namespace
}  // namespace nuvex::config
