#include "cli/tree/values.hpp"

#include <charconv>
#include <cstdint>

#include "base/utf8.hpp"

namespace nuvex::cli {

base::Result<KeyValue> parse_key_val(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return base::fail("invalid KEY=VALUE: " + std::string(text));
  return KeyValue{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

namespace {

// An unsigned decimal that fits 64 bits, with at most one leading "+".
std::optional<std::uint64_t> read_timeout(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

base::Result<StreamableHttpOptions> parse_streamable_http_extension(std::string_view text) {
  if (!base::is_valid_utf8(text)) return base::fail("invalid UTF-8 was detected in one or more arguments");
  StreamableHttpOptions options;
  auto words = base::split_white_space(text);
  if (!words.empty()) options.url = std::string(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    if (eq == std::string_view::npos || words[i].substr(0, eq) != "timeout") continue;
    if (auto timeout = read_timeout(words[i].substr(eq + 1))) options.timeout = *timeout;
  }
  return options;
}

base::Result<McpCommand> parse_mcp_command(std::string_view text) { return McpCommand::from_str(text); }

std::string_view mcp_command_name(McpCommand command) { return command.name(); }

std::string_view completion_shell_name(CompletionShell shell) {
  switch (shell) {
    case CompletionShell::Bash: return "bash";
    case CompletionShell::Elvish: return "elvish";
    case CompletionShell::Fish: return "fish";
    case CompletionShell::Powershell: return "powershell";
    case CompletionShell::Nu: return "nu";
    case CompletionShell::Zsh: return "zsh";
  }
  return "";
}

std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::Bash: return "bash";
    case Shell::Zsh: return "zsh";
    case Shell::Fish: return "fish";
    case Shell::Nu: return "nu";
    case Shell::Powershell: return "powershell";
  }
  return "";
}

}  // namespace nuvex::cli
