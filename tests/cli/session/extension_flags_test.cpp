// Extensions named on the command line: the three parsers, the naming rules
// and the steps that turn the flags into one list of labelled extensions.

#include <gtest/gtest.h>

#include "cli/session/builder_helpers.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/extension_flags.hpp"

namespace nuvex::cli {
namespace {

using Stdio = config::ExtensionConfig::Stdio;

std::string describe(const base::Result<config::ExtensionConfig>& parsed) {
  if (!parsed) return "error: " + parsed.error().message();
  const auto* stdio = parsed->as<Stdio>();
  if (!stdio) return "not stdio";
  std::string out = stdio->name + " |";
  for (const auto& [k, v] : stdio->envs.get_env()) out += " " + k + "=" + v;
  out += " | " + stdio->cmd;
  for (const auto& a : stdio->args) out += " [" + a + "]";
  return out;
}

TEST(ParseStdioExtension, NamesCommandsAndVariables) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"files:npx -y files-server", "files | | npx [-y] [files-server]"},
      // A space is not allowed in a prefix, one letter is too short.
      {"My Tools:srv-launcher run", "My | | My [Tools:srv-launcher] [run]"},
      {"x:launcher run", "x:launcher | | x:launcher [run]"},
      {"LOG_LEVEL=debug PORT=9000 uvx my-server --flag=2",
       "uvx | LOG_LEVEL=debug PORT=9000 | uvx [my-server] [--flag=2]"},
      {"A=1 A=2 =x cmd", "cmd | =x A=2 | cmd"},
      // The prefix becomes a key; the command's file name is kept as written.
      {"Web-Tools:/opt/bin/Srv 'a b'", "web-tools | | /opt/bin/Srv [a b]"},
      {"/usr/local/bin/Weather", "Weather | | /usr/local/bin/Weather"},
      // Disallowed variables never get in.
      {"LD_PRELOAD=/x.so OK=1 srv", "srv | OK=1 | srv"},
      {"tools:", "tools: | | tools:"},
      {"PORT=9000", "error: No command provided in extension string"},
      {"", "error: No command provided in extension string"},
      {"srv 'open", "error: Unmatched quote in command"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(CliSession::parse_stdio_extension(c.text)), c.expected) << c.text;

  auto parsed = CliSession::parse_stdio_extension("npx srv");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->as<Stdio>()->timeout, 300u);
  EXPECT_EQ(parsed->as<Stdio>()->description, "");
}

TEST(SplitExtensionNamePrefix, OnlyAPlainWordBeforeTheColon) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string rest;
  };
  const Case cases[] = {
      {"files:npx srv", "files", "npx srv"},
      {"My_Tools-2: srv", "my_tools-2", " srv"},
      {"C:\\tools\\srv.exe", std::nullopt, "C:\\tools\\srv.exe"},
      {"http://host/mcp", std::nullopt, "http://host/mcp"},
      {"ab:   ", std::nullopt, "ab:   "},
      {"a.b:srv", std::nullopt, "a.b:srv"},
      {"no colon", std::nullopt, "no colon"},
  };
  for (const auto& c : cases) {
    auto split = split_extension_name_prefix(c.text);
    EXPECT_EQ(split.name, c.name) << c.text;
    EXPECT_EQ(split.rest, c.rest) << c.text;
  }
}

TEST(DeriveExtensionName, JoinsNormalisesAndKeepsTheTail) {
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {"npx", {"-y", "files-server", "/tmp"}, "npx_y_files-server_tmp"},
      {"uvx", {"fetch-server"}, "uvx_fetch-server"},
      {"node", {"server.js"}, "node_server_js"},
      {"/opt/srv/bin/weather-server",
       {"--region", "north-america", "--port", "8080"},
       "region_north-america_port_8080"},
      // A tail without a separator inside stays whole.
      {"x", {"abcdefghijklmnopqrstuvwxyz0123456789"}, "efghijklmnopqrstuvwxyz0123456789"},
      {"--", {"!!", "..."}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_extension_name_from_command(c.cmd, c.args), c.expected) << c.cmd;
}

TEST(ParseStreamableHttpExtension, NamedAfterHostPortAndPath) {
  struct Case {
    std::string url;
    std::string name;
  };
  const Case cases[] = {
      {"http://localhost:8080/mcp", "localhost_8080_mcp"},
      {"https://mcp-host/v1/mcp/", "mcp-host_v1_mcp"},
      // The scheme's own port is no explicit one.
      {"https://mcp-host:443/", "mcp-host"},
      {"not a url", "unnamed"},
  };
  for (const auto& c : cases) {
    auto config = CliSession::parse_streamable_http_extension(c.url, 42);
    const auto* http = config.as<config::ExtensionConfig::StreamableHttp>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->name, c.name) << c.url;
    EXPECT_EQ(http->uri, c.url);
    EXPECT_EQ(http->timeout, 42u);
  }
}

TEST(ParseBuiltinExtensions, OneTrimmedEntryPerPiece) {
  auto names = [](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& c : CliSession::parse_builtin_extensions(text))
      out.push_back(std::string(c.type()) + ":" + c.name() + "/" +
                    (c.as<config::ExtensionConfig::Builtin>()
                         ? c.as<config::ExtensionConfig::Builtin>()->description
                         : c.as<config::ExtensionConfig::Platform>()->description));
    return out;
  };
  EXPECT_EQ(names("developer, memory"),
            (std::vector<std::string>{"platform:developer/developer", "builtin:memory/memory"}));
  EXPECT_EQ(names("developer,"), (std::vector<std::string>{"platform:developer/developer", "builtin:/"}));
}

TEST(TruncateWithEllipsis, FiveCharactersThenAnEllipsis) {
  EXPECT_EQ(truncate_with_ellipsis("uvx mcp-server-fetch"), "uvx m\u2026");
  EXPECT_EQ(truncate_with_ellipsis("uvx"), "uvx");
  EXPECT_EQ(truncate_with_ellipsis("abcde"), "abcde");
  // Characters, not bytes.
  EXPECT_EQ(truncate_with_ellipsis("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
}

std::vector<std::string> labels(const std::vector<CliExtensionEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.label + (e.auto_named ? " auto" : "") + " " + e.config.name());
  return out;
}

TEST(ParseCliFlagExtensions, LabelsInFlagOrderAndSkipsBadValues) {
  ::testing::internal::CaptureStderr();
  auto entries = parse_cli_flag_extensions({"PORT=1", "files:npx -y files-server", "uvx srv"},
                                           {{"http://localhost:8080/mcp", 300}}, {"developer,memory", "memory"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Warning: Invalid --extension value 'PORT=1' (No command provided in extension string); ignoring\n");
  EXPECT_EQ(labels(entries), (std::vector<std::string>{"stdio #2(files\u2026) files", "stdio #3(uvx s\u2026) auto uvx",
                                                       "http #1(http:\u2026) localhost_8080_mcp", "developer developer",
                                                       "memory memory", "memory memory"}));

  // A second mention, and one the configuration already has, go.
  EXPECT_EQ(labels(deduplicate_cli_builtins({}, entries)).size(), 5u);
  config::ExtensionConfig::Builtin configured_memory;
  configured_memory.name = "Memory";
  auto kept = deduplicate_cli_builtins({{"Memory", configured_memory}}, entries);
  EXPECT_EQ(labels(kept), (std::vector<std::string>{"stdio #2(files\u2026) files", "stdio #3(uvx s\u2026) auto uvx",
                                                    "http #1(http:\u2026) localhost_8080_mcp", "developer developer"}));
}

std::vector<LabelledExtension> stdio_list(const std::vector<std::string>& values) {
  std::vector<LabelledExtension> out;
  for (const auto& v : values) {
    auto parsed = CliSession::parse_stdio_extension(v);
    EXPECT_TRUE(parsed) << v;
    out.emplace_back(v, std::move(*parsed));
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<LabelledExtension>& list) {
  std::vector<std::string> out;
  for (const auto& [label, config] : list) out.push_back(config.name());
  return out;
}

TEST(DisambiguateStdioExtensionNames, RenamesOnlySharedAutoNames) {
  struct Case {
    std::vector<std::string> values;
    std::set<std::size_t> auto_named;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      // Same program, different arguments: names from the whole commands.
      {{"npx -y files-server", "npx -y fetch-server"}, {0, 1}, {"npx_y_files-server", "npx_y_fetch-server"}},
      // Identical commands whose derived name is the shared key itself.
      {{"srv", "srv"}, {0, 1}, {"srv_2", "srv_3"}},
      // Identical commands with a free derived name: it, then "_2".
      {{"npx a", "npx a"}, {0, 1}, {"npx_a", "npx_a_2"}},
      // An explicit name wins; the auto-named one moves.
      {{"npx:other", "npx x"}, {1}, {"npx", "npx_x"}},
      // Nothing shared: nothing changes.
      {{"npx a", "uvx b"}, {0, 1}, {"npx", "uvx"}},
  };
  for (const auto& c : cases) {
    auto list = stdio_list(c.values);
    ASSERT_TRUE(disambiguate_stdio_extension_names(list, c.auto_named)) << c.values[0];
    EXPECT_EQ(names_of(list), c.names) << c.values[0] << ", " << c.values[1];
  }

  auto clash = stdio_list({"aa:one", "npx x", "AA:two"});
  auto result = disambiguate_stdio_extension_names(clash, {1});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid config: extension name 'aa' is already in use");
  EXPECT_EQ(names_of(clash), (std::vector<std::string>{"aa", "npx", "aa"}));
}

TEST(ProviderChecks, UnavailableErrorsAndContextManagingProviders) {
  EXPECT_TRUE(is_provider_unavailable_error(base::Error("OPENAI_API_KEY is not set")));
  EXPECT_TRUE(is_provider_unavailable_error(base::Error("provider not configured")));
  EXPECT_TRUE(is_provider_unavailable_error(base::Error("Configuration value not found: X")));
  // Only the outermost message counts.
  EXPECT_FALSE(is_provider_unavailable_error(base::Error("is not set").context("boom")));

  struct Case {
    bool resume;
    std::optional<std::string> given_provider, given_model, stored_provider, stored_model;
    bool manages;
    bool ok;
  };
  const Case cases[] = {
      {true, std::nullopt, std::nullopt, "p", "m", true, true},
      {true, std::nullopt, std::nullopt, "other", "m", true, false},
      {true, std::nullopt, std::nullopt, "p", "other", true, false},
      // Nothing stored: any given provider or model counts as a change.
      {true, "p", std::nullopt, std::nullopt, std::nullopt, true, false},
      {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, true},
      {false, "x", "y", "other", "other", true, true},
      {true, "x", "y", "other", "other", false, true},
  };
  for (const auto& c : cases) {
    SessionBuilderConfig config;
    config.resume = c.resume;
    config.provider = c.given_provider;
    config.model = c.given_model;
    auto r = validate_provider_override_context(config, c.stored_provider, c.stored_model, "p", "m", c.manages);
    EXPECT_EQ(r.has_value(), c.ok) << (&c - cases);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "Cannot resume with provider or model changes because provider 'p' manages its own conversation "
                "context. Start a new session to use this provider or model.");
    }
  }
}

}  // namespace
}  // namespace nuvex::cli
