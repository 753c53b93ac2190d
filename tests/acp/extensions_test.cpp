#include "acp/extensions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace nuvex::acp::extensions {
namespace {

using base::Json;
using config::ExtensionConfig;
using protocol_types::NuvexExtension;

NuvexExtension wire(Json json) {
  auto read = base::read_json_value<NuvexExtension>(json);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().full_message());
  return read ? *read : NuvexExtension{};
}

Json out(const ExtensionConfig& config) { return base::to_json_value(config_to_nuvex_extension(config)); }

jsonrpc::ErrorObject invalid(std::string data) { return {-32602, "Invalid params", Json(std::move(data))}; }

// ---- configuration to wire ----

TEST(ConfigToWire, EnvironmentValuesAndTheWorkingFolderStayBehind) {
  ExtensionConfig::Stdio stdio;
  stdio.name = "Files";
  stdio.cmd = "npx";
  stdio.args = {"-y", "server"};
  stdio.envs = config::Envs{{"API_TOKEN", "secret-value"}};
  stdio.env_keys = {"API_TOKEN"};
  stdio.timeout = 30;
  stdio.cwd = "/home/user";
  EXPECT_EQ(
      out(stdio),
      (Json{{"type", "mcp"},
            {"server", {{"name", "Files"}, {"command", "npx"}, {"args", {"-y", "server"}}, {"env", Json::array()}}},
            {"envKeys", {"API_TOKEN"}},
            {"timeout", 30}}));
}

TEST(ConfigToWire, EmptyDescriptionsAndToolFiltersAreLeftOut) {
  EXPECT_EQ(out(ExtensionConfig::Builtin{"memory", "", std::nullopt, std::nullopt, std::nullopt, {}}),
            (Json{{"type", "builtin"}, {"name", "memory"}}));
  EXPECT_EQ(out(ExtensionConfig::Platform{"todo", "Lists", "Todo", true, {"add"}}),
            (Json{{"type", "platform"},
                  {"name", "todo"},
                  {"description", "Lists"},
                  {"display_name", "Todo"},
                  {"bundled", true},
                  {"available_tools", {"add"}}}));
}

TEST(ConfigToWire, CredentialLikeHeadersGoOutMasked) {
  ExtensionConfig::StreamableHttp http;
  http.name = "remote";
  http.uri = "https://mcp.example/";
  http.headers = {{"Authorization", "Bearer abcdefghijkl"},
                  {"Cookie", "session=12345678"},
                  {"X-Api-Key", "k-123456"},
                  {"X-Request-Source", "desktop"}};
  http.client_secret_key = "REMOTE_CLIENT_SECRET";
  http.scopes = {"read"};
  const Json got = out(http);
  Json headers = Json::object();
  for (const auto& header : got["server"]["headers"]) headers[header["name"].get<std::string>()] = header["value"];
  EXPECT_EQ(headers, (Json{{"Authorization", "Bear" + std::string(15, '*')},
                           {"Cookie", "sess" + std::string(12, '*')},
                           {"X-Api-Key", "k-" + std::string(6, '*')},
                           {"X-Request-Source", "desktop"}}));
  EXPECT_EQ(got["server"]["type"], "http");
  EXPECT_EQ(got["clientSecretKey"], "REMOTE_CLIENT_SECRET");
  EXPECT_EQ(got["scopes"], Json::array({"read"}));
}

TEST(ConfigToWire, CredentialHeaderNamesInAnyCase) {
  for (const char* name : {"Authorization", "proxy-authorization", "COOKIE", "X-Auth", "x-api-key", "Private-Token",
                           "Client-Secret", "apikey"})
    EXPECT_TRUE(is_credential_header(name)) << name;
  for (const char* name : {"Accept", "X-Request-Source", "Content-Type", "Cookies-Allowed-Origin"})
    EXPECT_FALSE(is_credential_header(name)) << name;
}

TEST(ConfigToWire, ASessionListWithARepeatedKeyIsRefused) {
  const std::vector<ExtensionConfig> configs = {ExtensionConfig::Builtin{.name = "My Server"},
                                                ExtensionConfig::Builtin{.name = "memory"},
                                                ExtensionConfig::Builtin{.name = "myserver"}};
  auto entries = session_configs_to_entries(configs);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(),
            (jsonrpc::ErrorObject{-32603, "Internal error", Json("Duplicate session extension key 'myserver'")}));
  auto two = session_configs_to_entries({configs[0], configs[1]});
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].extension_key, "myserver");
  EXPECT_EQ((*two)[1].extension_key, "memory");
}

// ---- wire to configuration ----

TEST(WireToConfig, InlineEnvironmentValuesBecomeSecretsNamedInEnvKeys) {
  for (const Json& env_keys : {Json::array(), Json::array({"A"})}) {
    Json record = {{"type", "mcp"},
                   {"server",
                    {{"name", "s"},
                     {"command", "run"},
                     {"args", Json::array()},
                     {"env", {{{"name", "A"}, {"value", "1"}}, {{"name", "B"}, {"value", "2"}}}}}}};
    if (!env_keys.empty()) record["envKeys"] = env_keys;
    auto converted = nuvex_extension_to_config(wire(record));
    ASSERT_TRUE(converted) << record.dump();
    const auto* stdio = converted->config.as<ExtensionConfig::Stdio>();
    ASSERT_NE(stdio, nullptr);
    EXPECT_EQ(stdio->env_keys, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(stdio->envs.empty());
    EXPECT_EQ(stdio->description, "");
    EXPECT_TRUE(stdio->available_tools.empty());
    EXPECT_EQ(converted->secrets, (std::vector<std::pair<std::string, Json>>{{"A", "1"}, {"B", "2"}}));

    // Refused where values cannot be stored.
    EXPECT_EQ(nuvex_extension_to_config_without_secrets(wire(record)).error(),
              invalid("extension env values must be passed via envKeys referencing stored secrets, not inline env"));
  }
}

TEST(WireToConfig, AnHttpServerKeepsTheLastOfRepeatedHeaders) {
  auto converted = nuvex_extension_to_config_without_secrets(
      wire({{"type", "mcp"},
            {"server",
             {{"type", "http"},
              {"name", "r"},
              {"url", "https://x/"},
              {"headers", {{{"name", "X-A"}, {"value", "1"}}, {{"name", "X-A"}, {"value", "2"}}}}}},
            {"clientId", "c"},
            {"scopes", {"s"}},
            {"available_tools", {"t"}}}));
  ASSERT_TRUE(converted);
  const auto* http = converted->as<ExtensionConfig::StreamableHttp>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->headers, (std::map<std::string, std::string>{{"X-A", "2"}}));
  EXPECT_EQ(http->client_id, "c");
  EXPECT_EQ(http->available_tools, std::vector<std::string>{"t"});
}

TEST(WireToConfig, RefusesWhatTheServerKindCannotHave) {
  const Json stdio = {{"name", "s"}, {"command", "c"}, {"args", Json::array()}, {"env", Json::array()}};
  struct Case {
    Json record;
    std::string data;
  };
  const Case cases[] = {
      {{{"type", "mcp"}, {"server", {{"type", "sse"}, {"name", "s"}, {"url", "u"}, {"headers", Json::array()}}}},
       "SSE is unsupported, migrate to streamable_http"},
      {{{"type", "mcp"}, {"server", stdio}, {"scopes", {"one"}}},
       "OAuth client fields are only supported for streamable_http MCP extensions"},
      {{{"type", "mcp"}, {"server", stdio}, {"clientSecretKey", "K"}},
       "OAuth client fields are only supported for streamable_http MCP extensions"},
      {{{"type", "mcp"}, {"server", stdio}, {"socket", "/run/s"}, {"clientId", "c"}},
       "socket is only supported for streamable_http MCP extensions"},
  };
  for (const auto& c : cases) {
    auto converted = nuvex_extension_to_config(wire(c.record));
    ASSERT_FALSE(converted) << c.record.dump();
    EXPECT_EQ(converted.error(), invalid(c.data));
  }
}

TEST(WireToConfig, AListStopsAtItsFirstRefusal) {
  const Json env = {{{"name", "A"}, {"value", "1"}}};
  auto converted = nuvex_extensions_to_configs(
      {wire({{"type", "builtin"}, {"name", "memory"}}),
       wire({{"type", "mcp"}, {"server", {{"type", "sse"}, {"name", "s"}, {"url", "u"}, {"headers", Json::array()}}}}),
       wire({{"type", "mcp"}, {"server", {{"name", "s"}, {"command", "c"}, {"args", Json::array()}, {"env", env}}}})});
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), invalid("SSE is unsupported, migrate to streamable_http"));

  auto fine = nuvex_extensions_to_configs({wire({{"type", "builtin"}, {"name", "memory"}, {"timeout", 9}}),
                                           wire({{"type", "platform"}, {"name", "todo"}})});
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, (std::vector<ExtensionConfig>{ExtensionConfig::Builtin{.name = "memory", .timeout = 9},
                                                 ExtensionConfig::Platform{.name = "todo"}}));
}

TEST(WireToConfig, ACommandThatIsNotUtf8IsRepaired) {
  Json record = {{"type", "mcp"},
                 {"server",
                  {{"name", "s"},
                   {"command", std::string("ru\xff"
                                           "n")},
                   {"args", Json::array()},
                   {"env", Json::array()}}}};
  auto converted = nuvex_extension_to_config_without_secrets(wire(record));
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->as<ExtensionConfig::Stdio>()->cmd, "ru\xEF\xBF\xBDn");
}

TEST(WireToConfig, AMaskedHeaderSentBackKeepsTheStoredValue) {
  ExtensionConfig::StreamableHttp stored{.name = "r", .uri = "u"};
  stored.headers = {{"Authorization", "Bearer abcdefghijkl"}, {"X-Api-Key", "k-123456"}, {"Accept", "a"}};
  // What the list showed, with one credential typed anew and a plain header
  // that happens to look masked.
  ExtensionConfig incoming = ExtensionConfig::StreamableHttp{
      .name = "r",
      .uri = "u",
      .headers = {{"Authorization", "Bear" + std::string(15, '*')}, {"X-Api-Key", "new-key"}, {"Accept", "*"}}};
  keep_masked_headers(incoming, stored);
  EXPECT_EQ(incoming.as<ExtensionConfig::StreamableHttp>()->headers,
            (std::map<std::string, std::string>{
                {"Accept", "*"}, {"Authorization", "Bearer abcdefghijkl"}, {"X-Api-Key", "new-key"}}));
}

}  // namespace
}  // namespace nuvex::acp::extensions
