#include "core/plugins/mcp_servers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/log.hpp"
#include "core/plugins/trust.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;
using Stdio = config::ExtensionConfig::Stdio;

void write(const fs::path& path, const std::string& text) { fakes::write_file(path, text); }

std::vector<std::string> names(const std::vector<config::ExtensionConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.name());
  return out;
}

class PluginServersTest : public fakes::SettingsRootTest {
 protected:
  fs::path global_plugin(const std::string& name) {
    const fs::path root = config::Paths::shared_plugins_dir() / name;
    fs::create_directories(root);
    return root;
  }
  fakes::TempDir project{"nuvex-project"};
};

TEST_F(PluginServersTest, AServersFileBecomesNamedConfigurationsWithTheRootFilledIn) {
  const fs::path root = global_plugin("tools");
  write(root / ".mcp.json", R"({"mcpServers":{
    "zeta":{"command":"z"},
    "files":{"command":"${PLUGIN_ROOT}/bin/serve","args":["--root=${PLUGIN_ROOT}","${PLUGIN_ROOT}${PLUGIN_ROOT}"],
             "env":{"DATA":"${PLUGIN_ROOT}/data","KEY_${PLUGIN_ROOT}":"v","PATH":"/evil"},"cwd":"${PLUGIN_ROOT}/work",
             "url":"ignored"}}})");
  auto servers = plugin_mcp_servers("tools", root);
  ASSERT_TRUE(servers) << servers.error().full_message();
  ASSERT_EQ(names(*servers), (std::vector<std::string>{"tools:files", "tools:zeta"}));

  const std::string r = root.string();
  const auto& files = *servers->front().as<Stdio>();
  EXPECT_EQ(files.cmd, r + "/bin/serve");
  EXPECT_EQ(files.args, (std::vector<std::string>{"--root=" + r, r + r}));
  EXPECT_EQ(files.envs.get_env(),
            (config::Envs::Map{{"DATA", r + "/data"}, {"KEY_${PLUGIN_ROOT}", "v"}, {"PLUGIN_ROOT", r}}));
  EXPECT_EQ(files.cwd, r + "/work");
  EXPECT_EQ(files.timeout, 300u);
  EXPECT_EQ(files.bundled, false);
  EXPECT_TRUE(files.description.empty());
  EXPECT_TRUE(files.available_tools.empty());
  EXPECT_EQ(servers->back().as<Stdio>()->cwd, std::nullopt);

  // The plugin may set PLUGIN_ROOT itself.
  write(root / ".mcp.json", R"({"mcpServers":{"a":{"command":"x","env":{"PLUGIN_ROOT":"/elsewhere"}}}})");
  EXPECT_EQ(plugin_mcp_servers("tools", root)->front().as<Stdio>()->envs.get_env().at("PLUGIN_ROOT"), "/elsewhere");
}

TEST_F(PluginServersTest, TheManifestChoosesTheDocuments) {
  const fs::path root = global_plugin("p");
  write(root / ".mcp.json", R"({"mcpServers":{"from-file":{"command":"f"}}})");
  write(root / "more" / "servers.json", R"({"mcpServers":{"listed":{"command":"l"}}})");

  write(root / "plugin.json", R"({"mcpServers":"./more/servers.json"})");
  EXPECT_EQ(names(plugin_mcp_servers("p", root).value()), (std::vector<std::string>{"p:from-file", "p:listed"}));

  write(root / "plugin.json", R"({"mcpServers":{"paths":["./more/servers.json","./missing.json"],"exclusive":true}})");
  EXPECT_EQ(names(plugin_mcp_servers("p", root).value()), std::vector<std::string>{"p:listed"});

  // Written inline, after the file.
  write(root / "plugin.json",
        R"({"mcpServers":{"mcpServers":{"b-inline":{"command":"i"},"a-inline":{"command":"i"}}}})");
  EXPECT_EQ(names(plugin_mcp_servers("p", root).value()),
            (std::vector<std::string>{"p:from-file", "p:a-inline", "p:b-inline"}));

  write(root / "plugin.json", R"({"mcpServers":"../outside.json"})");
  EXPECT_EQ(plugin_mcp_servers("p", root).error().message(),
            "Open Plugins component paths must start with './': ../outside.json");
  write(root / "plugin.json", R"({"mcpServers":{"mcpServers":{"u":{"url":"http://x"}}}})");
  EXPECT_EQ(plugin_mcp_servers("p", root).error().message(), "Failed to parse inline Open Plugins MCP servers");
}

TEST_F(PluginServersTest, ABrokenPluginCostsOnlyItsOwnServers) {
  write(global_plugin("bad") / ".mcp.json", "{not json");
  write(global_plugin("good") / ".mcp.json", R"({"mcpServers":{"s":{"command":"c"}}})");
  write(global_plugin("urls") / ".mcp.json", R"({"mcpServers":{"ok":{"command":"c"},"remote":{"url":"http://x"}}})");

  base::log::Capture capture;
  EXPECT_EQ(names(enabled_plugin_mcp_servers(std::nullopt)), std::vector<std::string>{"good:s"});
  std::vector<std::string> plugins;
  for (const auto& r : capture.records())
    if (r.message == "Failed to load plugin MCP servers; skipping")
      for (const auto& [key, value] : r.fields)
        if (key == "plugin") plugins.push_back(value);
  EXPECT_EQ(plugins, (std::vector<std::string>{"bad", "urls"}));
  EXPECT_EQ(plugin_mcp_servers("bad", global_plugin("bad")).error().message(),
            "Failed to parse " + (global_plugin("bad") / ".mcp.json").string());
}

TEST_F(PluginServersTest, InstallChecks) {
  using base::Json;
  EXPECT_TRUE(validate_mcp_server_document(Json::parse(R"({"mcpServers":{"a":{"command":"run"}}})")));
  EXPECT_EQ(validate_mcp_server_document(Json::parse(R"({"mcpServers":{"a":{"command":" \t"}}})")).error().message(),
            "Open Plugins MCP server 'a' command must not be empty");
  EXPECT_FALSE(validate_mcp_server_document(Json::parse(R"({"mcpServers":{"a":{"args":[]}}})")));
  EXPECT_EQ(
      validate_mcp_servers_manifest_value(Json::parse(R"({"mcpServers":{"b":{"command":""}}})")).error().message(),
      "Open Plugins MCP server 'b' command must not be empty");
  EXPECT_TRUE(validate_mcp_servers_manifest_value(Json::parse(R"({"paths":["./x.json"],"exclusive":true})")));
  EXPECT_FALSE(validate_mcp_servers_manifest_value(Json(5)));
}

TEST_F(PluginServersTest, AStoredProjectServerIsRefusedUntilTheProjectIsTrusted) {
  const fs::path root = project.path() / ".agents" / "plugins" / "local";
  write(root / ".mcp.json", R"({"mcpServers":{"s":{"command":"${PLUGIN_ROOT}/run"}}})");
  // Untrusted: the project's plugin brings nothing to a new session.
  EXPECT_TRUE(enabled_plugin_mcp_servers(project.path()).empty());

  const auto stored = plugin_mcp_servers("local", root).value().front();
  const std::string dir = canonical_project(project.path()).string();
  EXPECT_EQ(untrusted_plugin_server_refusal(stored), "Plugin server 'local:s' belongs to untrusted project " + dir);

  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(untrusted_plugin_server_refusal(stored), std::nullopt);
  EXPECT_EQ(names(enabled_plugin_mcp_servers(project.path())), std::vector<std::string>{"local:s"});

  // A change after trusting counts as untrusted again.
  write(root / "run", "#!/bin/sh\n");
  EXPECT_TRUE(untrusted_plugin_server_refusal(stored));

  // The user's own plugins, and servers without a plugin root, are never refused.
  const fs::path own = global_plugin("own");
  write(own / ".mcp.json", R"({"mcpServers":{"s":{"command":"c"}}})");
  EXPECT_EQ(untrusted_plugin_server_refusal(plugin_mcp_servers("own", own).value().front()), std::nullopt);
  EXPECT_EQ(untrusted_plugin_server_refusal(Stdio{.name = "plain", .cmd = "c"}), std::nullopt);
}

}  // namespace
}  // namespace nuvex::plugins
