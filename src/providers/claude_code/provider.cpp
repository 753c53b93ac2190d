// The provider's operations; what a turn does is in turn.cpp.

#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "store/config/config.hpp"
#include "store/config/extension_resolve.hpp"
#include "store/config/paths.hpp"
#include "store/config/search_paths.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/claude_code.hpp"
#include "providers/claude_code/cli_process.hpp"
#include "providers/claude_code/permissions.hpp"
#include "providers/claude_code/turn.hpp"
#include "providers/cli_temp_file.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

using namespace claude_code;  // NOLINT(google-build-using-namespace): this file is the module's face
using base::Json;
using provider_types::ProviderError;

struct ClaudeCodeProvider::State {
  std::filesystem::path command;
  std::filesystem::path temp_dir;
  std::optional<cli::CliTempFile> mcp_config_file;
  // Its content, written again should the file be cleared out as a day old
  // by another provider before this one starts its program.
  std::string mcp_config;
  std::shared_ptr<PendingPermissions> permissions = std::make_shared<PendingPermissions>();
  std::shared_ptr<ProcessCell> cell = std::make_shared<ProcessCell>();
  // The mode `update_mode` recorded; guarded by `cell->mode_lock`.
  std::optional<NuvexMode> session_mode;
  std::chrono::milliseconds silence = cli::kSilenceBound;
};

namespace {

std::string utc_date() { return fmt::format("{:%Y%m%d}", fmt::gmtime(std::time(nullptr))); }

// The "mcpServers" document of the resolved extensions, or none when no
// extension is a stdio or HTTP server.
std::optional<Json> mcp_servers_document(const std::vector<config::ExtensionConfig>& resolved) {
  Json servers = Json::object();
  for (const auto& extension : resolved) {
    Json member;
    if (const auto* stdio = extension.as<config::ExtensionConfig::Stdio>()) {
      member = {{"type", "stdio"}, {"command", stdio->cmd}};
      if (!stdio->args.empty()) member["args"] = stdio->args;
      if (!stdio->envs.empty()) member["env"] = stdio->envs.get_env();
    } else if (const auto* http = extension.as<config::ExtensionConfig::StreamableHttp>()) {
      member = {{"type", "http"}, {"url", http->uri}};
      if (!http->headers.empty()) member["headers"] = http->headers;
    } else {
      continue;
    }
    servers[extension.key()] = std::move(member);
  }
  if (servers.empty()) return std::nullopt;
  return Json{{"mcpServers", std::move(servers)}};
}

base::Result<cli::CliTempFile> write_mcp_config(const std::filesystem::path& dir, std::string_view document) {
  return cli::create_cli_temp_file(dir, fmt::format("mcp-config-{}_", utc_date()), ".json", document);
}

}  // namespace

base::Result<std::shared_ptr<provider_types::Provider>> ClaudeCodeProvider::from_env(
    std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig>) {
  return create(std::move(extensions), cli::kSilenceBound);
}

base::Result<std::shared_ptr<provider_types::Provider>> ClaudeCodeProvider::create(
    std::vector<config::ExtensionConfig> extensions, std::chrono::milliseconds silence) {
  const auto& settings = config::Config::global();
  auto configured = settings.get_claude_code_command();
  const std::string name = configured ? configured->command : std::string("claude");
  auto state = std::make_shared<State>();
  state->command = NUVEX_TRY(config::SearchPaths::builder().with_npm().resolve(name));
  state->temp_dir = config::Paths::state_dir() / "claude-code";
  state->silence = silence;

  std::vector<config::ExtensionConfig> resolved;
  for (const auto& extension : extensions) {
    auto one = config::resolve_extension(extension, settings);
    if (!one) return std::unexpected(one.error().to_error());
    resolved.push_back(std::move(*one));
  }
  // A crash leaves prompts and server settings behind; a day is long enough
  // for any program still using its own.
  cli::remove_stale_cli_temp_files(state->temp_dir);
  if (auto document = mcp_servers_document(resolved)) {
    state->mcp_config = base::to_compact(*document);
    state->mcp_config_file = NUVEX_TRY(write_mcp_config(state->temp_dir, state->mcp_config));
  }
  return std::shared_ptr<provider_types::Provider>(std::make_shared<ClaudeCodeProvider>(std::move(state)));
}

ClaudeCodeProvider::ClaudeCodeProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}
ClaudeCodeProvider::~ClaudeCodeProvider() = default;

std::string ClaudeCodeProvider::get_name() const { return "claude-code"; }

provider_types::ProviderResult<provider_types::MessageStream> ClaudeCodeProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<provider_types::Message>& messages, const std::vector<mcp::Tool>&,
    const provider_types::CancellationToken& token) const {
  const std::string session_id = session_context::current_session_id().value_or("");
  const std::string prompt = filter_extensions_from_system_prompt(system);
  auto& cell = *state_->cell;
  {
    auto hold = cell.gate.acquire(token);
    if (!hold) return std::unexpected(ProviderError::request_failed("Claude CLI request cancelled"));
    // A program that has gone would fail every later turn: start a new one,
    // which hears the conversation so far with the turn's message.
    if (cell.process &&
        (cell.process->dead || cell.process->child.output_ended() || cell.process->child.has_exited())) {
      base::log::warn("Claude CLI process exited; starting a new one");
      cell.process.reset();
      std::lock_guard lk(cell.mode_lock);
      cell.running_mode.reset();
    }
    if (!cell.process) {
      if (state_->mcp_config_file && !std::filesystem::exists(state_->mcp_config_file->path())) {
        auto rewritten = write_mcp_config(state_->temp_dir, state_->mcp_config);
        if (!rewritten) return std::unexpected(ProviderError::from_error(rewritten.error()));
        state_->mcp_config_file = std::move(*rewritten);
      }
      NuvexMode mode;
      {
        std::lock_guard lk(cell.mode_lock);
        mode = state_->session_mode.value_or(config::Config::global().effective_nuvex_mode());
      }
      SpawnRequest request{.command = state_->command,
                           .mcp_config = state_->mcp_config_file
                                             ? std::optional(state_->mcp_config_file->path())
                                             : std::nullopt,
                           .temp_dir = state_->temp_dir,
                           .model = model_config.model_name,
                           .system_prompt = prompt,
                           .mode = mode,
                           .silence = state_->silence};
      cell.process = NUVEX_TRY(spawn_process(request, token));
      std::lock_guard lk(cell.mode_lock);
      cell.running_mode = mode;
    }
  }
  TurnRequest request{.model = model_config.model_name,
                      .user_line = encode_user_line(session_id, last_user_content_blocks(messages)),
                      .fresh_user_line = encode_user_line(session_id, fresh_user_content_blocks(messages))};
  return start_turn(state_->cell, state_->permissions, std::move(request));
}

provider_types::ProviderResult<std::vector<std::string>> ClaudeCodeProvider::fetch_supported_models(
    const provider_types::CancellationToken& token) const {
  auto child = cli::CliChild::spawn({.program = state_->command, .args = base_arguments()});
  if (!child)
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Failed to spawn CLI for model listing: {}", child.error().message())));
  auto answer = exchange_control(*child, "model_list", ControlRequestBody::initialize(), token, kModelListingTimeout);
  child->kill();
  (void)child->wait(token);
  return extract_model_aliases(answer ? *answer : std::nullopt);
}

provider_types::ProviderResult<void> ClaudeCodeProvider::update_mode(std::string_view, NuvexMode mode,
                                                                     const provider_types::CancellationToken&) const {
  auto& cell = *state_->cell;
  std::lock_guard lk(cell.mode_lock);
  if (cell.running_mode && *cell.running_mode != mode)
    return std::unexpected(ProviderError::request_failed(fmt::format("Mode change not supported: session is {}, requested {}",
                                                                     conversation::to_string(*cell.running_mode),
                                                                     conversation::to_string(mode))));
  state_->session_mode = mode;
  return {};
}

bool ClaudeCodeProvider::handle_permission_confirmation(std::string_view request_id,
                                                        const conversation::PermissionConfirmation& confirmation,
                                                        const provider_types::CancellationToken&) const {
  return state_->permissions->answer(request_id, confirmation);
}

}  // namespace nuvex::providers
