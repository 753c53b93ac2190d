// The settings that many callers read, each behind one named operation so
// that they all agree on its key, type and clean-up.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"
#include "store/config/user_notice.hpp"

namespace nuvex::config {

namespace {

namespace fs = std::filesystem;
using conversation::NuvexMode;
using provider_types::ThinkingEffort;

template <class T>
ConfigResult<std::optional<T>> absent_as_none(ConfigResult<std::optional<T>> value) {
  if (!value && value.error().kind() == ConfigError::Kind::NotFound) return std::nullopt;
  return value;
}

std::optional<std::string> lower_text(const Config& config, std::string_view key) {
  auto value = config.get_param<std::string>(key);
  if (!value) return std::nullopt;
  return base::ascii_lower(*value);
}

// The ordinary read skips a settings file it cannot use; the strict read must
// not mistake such a file for an absent one. A file counts as absent only
// when nothing is at its path and the directories above it can all be looked
// at: a dangling link, or an ancestor that cannot be examined, is an error.
ConfigResult<void> check_settings_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
      return std::unexpected(ConfigError::file_from_errno(errno));
    return {};
  }
  if (errno != ENOENT) return std::unexpected(ConfigError::file_from_errno(errno));
  for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(ConfigError::file_from_errno(errno));
    }
    if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0)
      return std::unexpected(ConfigError::file_from_errno(errno));
    if (dir == dir.root_path()) break;
  }
  return {};
}

}  // namespace

ConfigResult<NuvexMode> Config::get_nuvex_mode() const { return get_param<NuvexMode>("NUVEX_MODE"); }

NuvexMode Config::effective_nuvex_mode() const {
  auto mode = get_nuvex_mode();
  if (mode) return *mode;
  if (mode.error().kind() == ConfigError::Kind::NotFound) return NuvexMode::Auto;
  warn_unusable_nuvex_mode();
  return NuvexMode::Approve;
}

void Config::warn_unusable_nuvex_mode() const {
  // The value as written: a text as it stands, anything else as YAML shows it.
  std::string shown = "(unreadable)";
  if (auto value = get_param<Json>("NUVEX_MODE"))
    shown = value->is_string() ? value->get<std::string>() : value->dump();
  tell_user_once("NUVEX_MODE",
                 "Warning: NUVEX_MODE=" + shown +
                     " is not a mode; the modes are auto, approve, smart_approve and chat. nuvex works in approve "
                     "mode, which asks before each tool call, until it names one of them.");
}

ConfigResult<NuvexMode> Config::get_nuvex_mode_strict() const {
  if (const char* env = std::getenv("NUVEX_MODE")) {
    if (!base::is_valid_utf8(env))
      return std::unexpected(ConfigError::deserialize("NUVEX_MODE contains non-Unicode data"));
    auto mode = base::read_json_value<NuvexMode>(parse_env_value(env));
    if (!mode) return std::unexpected(ConfigError::deserialize(mode.error().message()));
    return *mode;
  }

  for (const auto& path : config_paths()) NUVEX_TRY(check_settings_file(path));
  // The mode is a plain key, so of the merged files the last one holding it
  // decides; reading every file on its own, failing on any that is unreadable
  // or malformed, is exactly what the per-source read does. With NUVEX_MODE
  // unset it consults no variable.
  auto found = NUVEX_TRY(get_param_source_values<Json>("NUVEX_MODE"));
  if (found.empty()) return std::unexpected(ConfigError::not_found("NUVEX_MODE"));
  // No second reading of a quoted text as JSON: a value the lenient read
  // would only accept that way is reported.
  auto mode = base::read_json_value<NuvexMode>(found.back());
  if (!mode) return std::unexpected(ConfigError::deserialize(mode.error().message()));
  return *mode;
}

ConfigResult<std::string> Config::get_nuvex_provider() const {
  if (auto provider = providers::get_active_provider(*this)) return std::move(*provider);
  return std::unexpected(ConfigError::not_found("NUVEX_PROVIDER"));
}

ConfigResult<std::string> Config::get_nuvex_model() const {
  if (auto model = providers::get_active_model(*this)) return std::move(*model);
  return std::unexpected(ConfigError::not_found("NUVEX_MODEL"));
}

ConfigResult<std::optional<std::string>> Config::get_nuvex_docs_root() const {
  auto root = NUVEX_TRY(absent_as_none(get_param<std::optional<std::string>>("NUVEX_DOCS_ROOT")));
  if (!root) return std::nullopt;
  auto trimmed = base::trim_white_space(*root);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ConfigResult<std::optional<std::size_t>> Config::get_nuvex_context_limit() const {
  auto limit = NUVEX_TRY(absent_as_none(get_param<std::optional<std::size_t>>("NUVEX_CONTEXT_LIMIT")));
  if (limit == 0u) return std::unexpected(ConfigError::deserialize("NUVEX_CONTEXT_LIMIT must be greater than 0"));
  return limit;
}

std::optional<ThinkingEffort> Config::get_nuvex_thinking_effort() const {
  if (auto text = get_param<std::string>("NUVEX_THINKING_EFFORT")) {
    if (auto effort = provider_types::parse_thinking_effort(*text)) return *effort;
  }
  // Older settings spoke of thinking per provider family.
  if (auto type = lower_text(*this, "CLAUDE_THINKING_TYPE")) {
    if (*type == "enabled" || *type == "adaptive") return ThinkingEffort::High;
    if (*type == "disabled") return ThinkingEffort::Off;
  }
  if (auto enabled = get_param<bool>("CLAUDE_THINKING_ENABLED"))
    return *enabled ? ThinkingEffort::High : ThinkingEffort::Off;
  if (auto level = lower_text(*this, "GEMINI3_THINKING_LEVEL")) {
    if (*level == "high") return ThinkingEffort::High;
    if (*level == "low") return ThinkingEffort::Low;
  }
  return std::nullopt;
}

ConfigResult<std::optional<std::string>> Config::get_nuvex_prompt_editor() const {
  return get_param<std::optional<std::string>>("NUVEX_PROMPT_EDITOR");
}

ConfigResult<std::optional<bool>> Config::get_nuvex_prompt_editor_always() const {
  return get_param<std::optional<bool>>("NUVEX_PROMPT_EDITOR_ALWAYS");
}

ConfigResult<std::size_t> Config::get_nuvex_max_active_agents() const {
  return get_param<std::size_t>("NUVEX_MAX_ACTIVE_AGENTS");
}

ConfigResult<bool> Config::get_nuvex_disable_session_naming() const {
  return get_param<bool>("NUVEX_DISABLE_SESSION_NAMING");
}

ConfigResult<std::string> Config::get_codex_skip_git_check() const {
  return get_param<std::string>("CODEX_SKIP_GIT_CHECK");
}

ConfigResult<CursorAgentCommand> Config::get_cursor_agent_command() const {
  return CursorAgentCommand{NUVEX_TRY(get_param<std::string>("CURSOR_AGENT_COMMAND"))};
}

ConfigResult<std::string> Config::get_codex_command() const { return get_param<std::string>("CODEX_COMMAND"); }

ConfigResult<ClaudeCodeCommand> Config::get_claude_code_command() const {
  return ClaudeCodeCommand{NUVEX_TRY(get_param<std::string>("CLAUDE_CODE_COMMAND"))};
}

ConfigResult<std::string> Config::get_gemini_cli_command() const {
  return get_param<std::string>("GEMINI_CLI_COMMAND");
}

ConfigResult<std::string> Config::get_chatgpt_codex_reasoning_effort() const {
  return get_param<std::string>("CHATGPT_CODEX_REASONING_EFFORT");
}

ConfigResult<void> Config::set_nuvex_model(std::string_view model) const {
  auto provider = providers::get_active_provider(*this);
  if (!provider) return {};
  return providers::set_active_provider(*this, *provider, model);
}

ConfigResult<void> Config::set_nuvex_provider(std::string_view provider) const {
  // Switching back to a provider brings back the model last chosen for it.
  auto entry = providers::get_provider_entry(*this, provider);
  return providers::set_active_provider(*this, provider, entry ? entry->model : std::string());
}

ConfigResult<void> Config::set_nuvex_thinking_effort(ThinkingEffort effort) const {
  return set_param("NUVEX_THINKING_EFFORT", std::string(provider_types::to_string(effort)));
}

}  // namespace nuvex::config
