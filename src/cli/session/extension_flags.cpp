#include "cli/session/extension_flags.hpp"

#include <map>

#include "base/utf8.hpp"
#include "cli/session/cli_session.hpp"
#include "net/url.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::cli {

namespace {

constexpr std::uint64_t kStdioTimeoutSeconds = 300;
constexpr std::size_t kMaxDerivedNameLength = 32;

bool is_prefix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

}  // namespace

ExtensionNamePrefix split_extension_name_prefix(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::nullopt, std::string(text)};
  const std::string_view name = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  bool valid = name.size() >= 2;
  for (char c : name) valid = valid && is_prefix_char(c);
  if (!valid || is_blank(rest) || rest.starts_with("//")) return {std::nullopt, std::string(text)};
  return {config::extensions::name_to_key(name), std::string(rest)};
}

std::optional<std::string> command_file_name(std::string_view cmd) {
  while (cmd.size() > 1 && cmd.ends_with('/')) cmd.remove_suffix(1);
  const auto slash = cmd.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? cmd : cmd.substr(slash + 1);
  if (last.empty() || last == ".." || last == "." || !base::is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

std::string derive_extension_name_from_command(std::string_view cmd, const std::vector<std::string>& args) {
  auto strip_dashes = [](std::string_view word) {
    while (word.starts_with('-')) word.remove_prefix(1);
    return std::string(word);
  };
  std::string joined = strip_dashes(command_file_name(cmd).value_or(std::string(cmd)));
  for (const auto& arg : args) {
    joined += '_';
    joined += strip_dashes(arg);
  }
  const std::string key = config::extensions::name_to_key(joined);

  std::string collapsed;
  for (char c : key) {
    if (c == '_' && (collapsed.empty() || collapsed.back() == '_')) continue;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.back() == '_') collapsed.pop_back();
  if (collapsed.size() <= kMaxDerivedNameLength) return collapsed;

  // The key is ASCII, so characters are bytes here.
  std::string tail = collapsed.substr(collapsed.size() - kMaxDerivedNameLength);
  const auto underscore = tail.find('_');
  if (underscore != std::string::npos && underscore + 1 < tail.size()) return tail.substr(underscore + 1);
  return tail;
}

// ---- the parsers of CliSession ----

base::Result<config::ExtensionConfig> CliSession::parse_stdio_extension(std::string_view text) {
  auto [prefix_name, rest] = split_extension_name_prefix(text);
  auto words = NUVEX_TRY(conversation::split_command_args(rest));

  std::map<std::string, std::string> envs;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string::npos) break;
    envs.insert_or_assign(words[i].substr(0, eq), words[i].substr(eq + 1));
  }
  if (i == words.size()) return base::fail("No command provided in extension string");

  config::ExtensionConfig out(config::ExtensionConfig::Stdio{});
  auto& stdio = std::get<config::ExtensionConfig::Stdio>(out.kind);
  stdio.cmd = words[i];
  stdio.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  stdio.name = prefix_name ? *prefix_name : command_file_name(stdio.cmd).value_or("unnamed");
  stdio.envs = config::Envs(std::move(envs));
  stdio.timeout = kStdioTimeoutSeconds;
  return out;
}

config::ExtensionConfig CliSession::parse_streamable_http_extension(std::string_view url, std::uint64_t timeout) {
  std::string name = "unnamed";
  if (auto parsed = net::Url::parse(url, {.any_scheme = true})) {
    std::string text = parsed->host().value_or("");
    // Without an explicit port, or with the scheme's own, nothing is added.
    if (auto port = parsed->port_unless_default()) {
      text += '_';
      text += *port;
    }
    const auto full_path = parsed->path();
    std::string_view path = full_path;
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (!path.empty()) {
      text += '_';
      text += path;
    }
    auto key = config::extensions::name_to_key(text);
    if (!key.empty()) name = std::move(key);
  }
  config::ExtensionConfig::StreamableHttp http;
  http.name = std::move(name);
  http.uri = std::string(url);
  http.timeout = timeout;
  return config::ExtensionConfig(std::move(http));
}

std::vector<config::ExtensionConfig> CliSession::parse_builtin_extensions(std::string_view text) {
  std::vector<config::ExtensionConfig> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string name(base::trim_white_space(text.substr(start, comma - start)));
    if (config::PLATFORM_EXTENSIONS->contains(name)) {
      config::ExtensionConfig::Platform platform;
      platform.name = name;
      platform.description = name;
      out.emplace_back(std::move(platform));
    } else {
      config::ExtensionConfig::Builtin builtin;
      builtin.name = name;
      builtin.description = name;
      out.emplace_back(std::move(builtin));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace nuvex::cli
