#include "acp/session_extensions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using config::ExtensionConfig;

std::vector<std::string> names_of(const std::vector<ExtensionConfig>& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name());
  return names;
}

acp_sdk::McpServer stdio_server(std::string name, std::optional<Json> meta = std::nullopt) {
  acp_sdk::McpServerStdio s;
  s.name = std::move(name);
  s.command = "/bin/server";
  s.meta = std::move(meta);
  return s;
}

TEST(AcpBuiltinSelection, NoNamesMeansDeveloperByDefaultNamesAreForced) {
  EXPECT_EQ(AcpBuiltinSelection::from_requested({}),
            (AcpBuiltinSelection{.default_builtins = {"developer"}, .requested_builtins = {}}));
  EXPECT_EQ(AcpBuiltinSelection::from_requested({"memory", "developer"}),
            (AcpBuiltinSelection{.default_builtins = {}, .requested_builtins = {"memory", "developer"}}));
}

TEST(SessionExtensions, BuiltinNamesBecomePlatformOrBundledBuiltinConfigurations) {
  const auto developer = builtin_to_extension_config("developer");
  ASSERT_NE(developer.as<ExtensionConfig::Platform>(), nullptr);
  EXPECT_EQ(developer.as<ExtensionConfig::Platform>()->bundled, true);

  EXPECT_EQ(builtin_to_extension_config("memory"),
            ExtensionConfig(ExtensionConfig::Builtin{.name = "memory", .description = "memory", .bundled = true}));
}

TEST(SessionExtensions, ReplacingByNameMovesTheEntryToTheEnd) {
  std::vector<ExtensionConfig> list{ExtensionConfig::Builtin{.name = "a"}, ExtensionConfig::Builtin{.name = "b"}};
  push_or_replace_extension(list, ExtensionConfig::Builtin{.name = "a", .description = "new"});
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(list.back().as<ExtensionConfig::Builtin>()->description, "new");
}

TEST(SessionExtensions, ClientServersBecomeStdioAndStreamableHttpConfigurations) {
  acp_sdk::McpServerStdio stdio;
  stdio.name = "files";
  stdio.command = "/usr/bin/files";
  stdio.args = {"--root", "/"};
  stdio.env = {{"TOKEN", "one", std::nullopt}, {"TOKEN", "two", std::nullopt}};
  acp_sdk::McpServerHttp http;
  http.name = "remote";
  http.url = "https://example.test/mcp";
  http.headers = {{"X-A", "1", std::nullopt}, {"X-A", "2", std::nullopt}};
  http.meta = Json{{"timeout", 30}};

  std::vector<ExtensionConfig> list;
  ASSERT_TRUE(add_mcp_servers(list, {stdio, http}));
  ASSERT_EQ(list.size(), 2u);
  const auto* s = list[0].as<ExtensionConfig::Stdio>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cmd, "/usr/bin/files");
  EXPECT_EQ(s->args, stdio.args);
  // The later pair of one name wins.
  EXPECT_EQ(s->envs.get_env(), (config::Envs::Map{{"TOKEN", "two"}}));
  EXPECT_EQ(s->timeout, std::nullopt);
  EXPECT_EQ(s->bundled, std::nullopt);
  const auto* h = list[1].as<ExtensionConfig::StreamableHttp>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->uri, "https://example.test/mcp");
  EXPECT_EQ(h->headers, (std::map<std::string, std::string>{{"X-A", "2"}}));
  EXPECT_EQ(h->timeout, 30u);
}

TEST(SessionExtensions, TimeoutIsTakenOnlyAsANonNegativeInteger) {
  const std::pair<Json, std::optional<std::uint64_t>> cases[] = {
      {Json(30), 30},
      {Json(0), 0},
      {Json("30"), std::nullopt},
      {Json(30.5), std::nullopt},
      {Json(-1), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    std::vector<ExtensionConfig> list;
    ASSERT_TRUE(add_mcp_servers(list, {stdio_server("s", Json{{"timeout", value}})}));
    EXPECT_EQ(list[0].as<ExtensionConfig::Stdio>()->timeout, want) << value.dump();
  }
}

TEST(SessionExtensions, AnSseServerStopsTheWalkWithInvalidParams) {
  acp_sdk::McpServerSse sse;
  sse.name = "old";
  std::vector<ExtensionConfig> list;
  auto added = add_mcp_servers(list, {stdio_server("first"), sse, stdio_server("after")});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(),
            (jsonrpc::ErrorObject{-32602, "Invalid params", Json("SSE is unsupported, migrate to streamable_http")}));
  EXPECT_EQ(names_of(list), std::vector<std::string>{"first"});
}

TEST(SessionExtensions, MetaStringReadsTextsAndRefusesOtherValues) {
  const Json meta{{"sessionTitle", "t"}, {"nothing", nullptr}, {"number", 3}, {"object", Json::object()}};
  auto text = [](const std::optional<Json>& m, const char* key) {
    auto read = meta_string(m, key);
    EXPECT_TRUE(read.has_value()) << key;
    return read ? *read : std::optional<std::string>("<refused>");
  };
  EXPECT_EQ(text(meta, "sessionTitle"), "t");
  EXPECT_EQ(text(meta, "nothing"), std::nullopt);
  EXPECT_EQ(text(meta, "missing"), std::nullopt);
  EXPECT_EQ(text(std::nullopt, "sessionTitle"), std::nullopt);
  for (const char* key : {"number", "object"}) {
    auto read = meta_string(meta, key);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error(),
              (jsonrpc::ErrorObject{-32602, "Invalid params", Json(std::string(key) + " must be a string")}));
  }
}

TEST(SessionExtensions, HostInfoComesFromClientInfoAndTheHostCapabilities) {
  acp_sdk::InitializeRequest request;
  auto bare = extract_client_mcp_host_info(request, std::nullopt);
  EXPECT_EQ(bare.name, std::nullopt);
  EXPECT_TRUE(bare.extensions.empty());
  EXPECT_FALSE(bare.declared_extensions);

  request.client_info = acp_sdk::Implementation{.name = "editor", .title = std::nullopt, .version = "2.1", .meta = {}};
  NuvexClientCapabilities caps;
  caps.mcp_host_capabilities = NuvexMcpHostCapabilities{{{"io.modelcontextprotocol/ui", Json::object()}}};
  auto info = extract_client_mcp_host_info(request, caps);
  EXPECT_EQ(info.name, "editor");
  EXPECT_EQ(info.version, "2.1");
  EXPECT_TRUE(info.mcpui_enabled());
  EXPECT_TRUE(info.declared_extensions);
}

// The sources of a new session's extensions on a settings file of the test's own.
class BuildExtensionsData : public fakes::SettingsRootTest {
 protected:
  void write_config(std::string_view yaml) { fakes::write_file(config::Config::global().path(), yaml); }

  std::vector<std::string> built(
      const AcpBuiltinSelection& builtins, const std::vector<acp_sdk::McpServer>& servers,
      const std::optional<std::vector<ExtensionConfig>>& recipe = std::nullopt,
      const std::optional<std::vector<protocol_types::NuvexExtension>>& requested = std::nullopt) {
    auto data = build_enabled_extensions_data(builtins, config::Config::global(), session_, servers, requested, recipe,
                                              convert_);
    EXPECT_TRUE(data.has_value());
    if (!data) return {};
    auto state = session::EnabledExtensionsState::from_extension_data(*data);
    EXPECT_TRUE(state.has_value());
    return state ? names_of(state->extensions) : std::vector<std::string>{};
  }

  session::Session session_{};
  ExtensionListConverter convert_ =
      [](const std::vector<protocol_types::NuvexExtension>& list) -> AcpResult<std::vector<ExtensionConfig>> {
    std::vector<ExtensionConfig> out;
    for (std::size_t i = 0; i < list.size(); ++i)
      out.push_back(ExtensionConfig::Builtin{.name = "req" + std::to_string(i)});
    return out;
  };
};

constexpr std::string_view kConfiguredFiles =
    "extensions:\n"
    "  files:\n    enabled: true\n    type: stdio\n    name: files\n    cmd: c\n    args: []\n"
    "  other:\n    enabled: true\n    type: stdio\n    name: other\n    cmd: c\n    args: []\n"
    "  off:\n    enabled: false\n    type: stdio\n    name: off\n    cmd: c\n    args: []\n";

std::size_t count_of(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count(names, name));
}

// The settings also switch on the platform extensions that are on by
// default; the tests look at the places of the names they care about.
TEST_F(BuildExtensionsData, DefaultBuiltinsUnlessSwitchedOffThenSettingsThenClientServers) {
  const AcpBuiltinSelection by_default{.default_builtins = {"memory"}, .requested_builtins = {}};
  write_config(kConfiguredFiles);
  const auto names = built(by_default, {stdio_server("client")});
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "memory");
  EXPECT_EQ(names.back(), "client");
  EXPECT_LT(std::ranges::find(names, "files"), std::ranges::find(names, "other"));
  EXPECT_EQ(count_of(names, "off"), 0u);

  write_config(std::string(kConfiguredFiles) +
               "  memory:\n    enabled: false\n    type: builtin\n    name: memory\n    description: m\n");
  EXPECT_EQ(count_of(built(by_default, {}), "memory"), 0u);
  // Named on the command line, a built-in is there whatever the settings say.
  EXPECT_EQ(built(AcpBuiltinSelection::from_requested({"memory"}), {}).front(), "memory");
}

TEST_F(BuildExtensionsData, WithoutWithBuiltinEverySessionHasTheDeveloperExtensionUnlessSwitchedOff) {
  write_config(kConfiguredFiles);
  EXPECT_EQ(count_of(built(AcpBuiltinSelection::from_requested({}), {}), "developer"), 1u);
  write_config(std::string(kConfiguredFiles) +
               "  developer:\n    enabled: false\n    type: platform\n    name: developer\n    description: d\n");
  EXPECT_EQ(count_of(built(AcpBuiltinSelection::from_requested({}), {}), "developer"), 0u);
}

TEST_F(BuildExtensionsData, AClientServerNamedLikeAConfiguredOneReplacesItAtTheEnd) {
  write_config(kConfiguredFiles);
  auto data = build_enabled_extensions_data(AcpBuiltinSelection::from_requested({"memory"}), config::Config::global(),
                                            session_, {stdio_server("files")}, std::nullopt, std::nullopt, convert_);
  ASSERT_TRUE(data);
  auto list = session::EnabledExtensionsState::from_extension_data(*data)->extensions;
  const auto names = names_of(list);
  EXPECT_EQ(count_of(names, "files"), 1u);
  EXPECT_EQ(names.back(), "files");
  EXPECT_EQ(list.back().as<ExtensionConfig::Stdio>()->cmd, "/bin/server");
}

TEST_F(BuildExtensionsData, RecipeExtensionsLeaveOutSettingsAndClientServers) {
  write_config(kConfiguredFiles);
  const std::vector<ExtensionConfig> recipe{ExtensionConfig::Builtin{.name = "recipe-one"}};
  EXPECT_EQ(built(AcpBuiltinSelection::from_requested({}), {stdio_server("client")}, recipe),
            (std::vector<std::string>{"developer", "recipe-one"}));
  // A client's own list counts only without recipe extensions, and then alone.
  const std::vector<protocol_types::NuvexExtension> requested{protocol_types::NuvexExtension::Builtin{.name = "x"}};
  EXPECT_EQ(built(AcpBuiltinSelection::from_requested({}), {stdio_server("client")}, recipe, requested),
            (std::vector<std::string>{"developer", "recipe-one"}));
  EXPECT_EQ(built(AcpBuiltinSelection::from_requested({}), {stdio_server("client")}, std::nullopt, requested),
            (std::vector<std::string>{"req0"}));
}

TEST_F(BuildExtensionsData, ASseServerFailsTheWholeListAndKeepsOtherSessionState) {
  acp_sdk::McpServerSse sse;
  sse.name = "old";
  auto data = build_enabled_extensions_data(AcpBuiltinSelection{}, config::Config::global(), session_, {sse},
                                            std::nullopt, std::nullopt, convert_);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().code, -32602);

  session_.extension_data.set_extension_state("todo", "v0", Json("keep"));
  auto kept = build_enabled_extensions_data(AcpBuiltinSelection{}, config::Config::global(), session_, {}, std::nullopt,
                                            std::nullopt, convert_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get_extension_state("todo", "v0"), Json("keep"));
}

}  // namespace
}  // namespace nuvex::acp
