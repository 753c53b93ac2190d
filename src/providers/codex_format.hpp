#pragma once

// What passes between the codex provider and the codex program, without the
// process: the MCP servers as "-c" overrides, the conversation as one prompt,
// the command line, and the JSON event lines read back into one reply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider_error.hpp"
#include "provider_types/thinking.hpp"
#include "providers/cli_temp_file.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers::codex {

inline constexpr std::string_view kKnownModels[] = {"gpt-5.2-codex", "gpt-5.2", "gpt-5.1-codex-max",
                                                    "gpt-5.1-codex-mini"};

// A TOML basic string: the text between double quotes with the control
// characters, the quote and the backslash escaped.
std::string toml_quote(std::string_view text);

// The session's MCP servers as the program's configuration overrides. Values
// the servers need (environment values, HTTP header values) are never on
// the command line, where every local user can read them: they travel in the
// child's environment and the overrides only name the variables.
struct McpOverrides {
  std::vector<std::string> overrides;  // each passed after "-c"
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const McpOverrides&) const = default;
};

// Over extensions whose `env_keys` are already resolved. Fails for a
// socket-backed HTTP server and when two servers need one variable with two
// values.
base::Result<McpOverrides> codex_mcp_config_overrides(const std::vector<config::ExtensionConfig>& resolved);

// The effort named to the program: the request's own, else `configured`
// (CODEX_REASONING_EFFORT) when it is one of the program's words, else
// "high".
std::string map_thinking_effort(std::optional<provider_types::ThinkingEffort> effort,
                                std::optional<std::string_view> configured);

struct PreparedInput {
  std::string prompt;
  // Private to this user, removed when the request lets go of them; in the
  // order of their blocks.
  std::vector<cli::CliTempFile> images;
};

// The prompt for the program's standard input; each image block becomes a
// file in `images_dir`, made when missing.
provider_types::ProviderResult<PreparedInput> prepare_input(std::string_view system,
                                                            const std::vector<conversation::Message>& messages,
                                                            const std::filesystem::path& images_dir);

// The mode's sandbox and approval flags. No mode ever gets fewer checks from
// the program than the user chose: only auto runs without asking.
std::vector<std::string> mode_flags(conversation::NuvexMode mode);

struct CommandLine {
  std::string model_name;
  std::string effort;
  conversation::NuvexMode mode = conversation::NuvexMode::Auto;
  bool skip_git_check = false;
  std::vector<std::filesystem::path> images;
};

// The arguments after the program path.
std::vector<std::string> build_args(const CommandLine& line, const std::vector<std::string>& mcp_overrides);

// The texts an older event shape carries: "content"[*]."text", "text",
// "result".
std::vector<std::string> extract_legacy_text(const base::Json& event);

// The kept output lines read as events.
struct CodexEvents {
  std::vector<std::string> texts;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cached_input_tokens;
  std::optional<std::string> error;

  conversation::Usage usage() const;
};
CodexEvents read_events(const std::vector<std::string>& lines);

// The reply text of the kept lines, or the error the run ends with.
provider_types::ProviderResult<std::string> reply_text(const std::vector<std::string>& lines,
                                                       const CodexEvents& events);

// "Some(2)", or "None" for a program ended by a signal.
std::string optional_code(std::optional<int> code);

}  // namespace nuvex::providers::codex
