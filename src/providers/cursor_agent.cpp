#include "providers/cursor_agent.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/request_log.hpp"
#include "providers/cli_run.hpp"
#include "providers/cursor_agent_format.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"
#include "store/config/search_paths.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "cursor-agent";
constexpr const char* kDisplayName = "Cursor Agent";
constexpr const char* kDocLink = "https://docs.cursor.com/en/cli/overview";
// A program that stops answering must not hold up a turn or the model list.
constexpr auto kQuickCommandTimeout = std::chrono::seconds(10);

std::string spawn_error(const std::filesystem::path& command, std::string_view cause) {
  return fmt::format(
      "Failed to spawn cursor-agent CLI command '{}': {}. Make sure the cursor-agent CLI is installed and available "
      "in the configured search paths, or set CURSOR_AGENT_COMMAND in your config to the correct path.",
      base::quoted_path(command), cause);
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

provider_types::ProviderMetadata CursorAgentProvider::metadata() {
  auto setup = canonical::ProviderSetupMetadata::cli_agent("cursor-agent", {"cursor-agent", "cursor_agent", "cursor"});
  setup.docs_url = kDocLink;
  setup.setup_capabilities = {.install = true, .auth = true, .auth_status = true};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Execute AI models via cursor-agent CLI tool", "auto",
             cursor_agent::static_known_models(), kDocLink,
             {provider_types::ConfigKey("CURSOR_AGENT_COMMAND", true, false, "cursor-agent", true)})
      .with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> CursorAgentProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
  auto configured = config::Config::global().get_cursor_agent_command();
  const std::string name = configured ? configured->command : std::string("cursor-agent");
  auto command = NUVEX_TRY(config::SearchPaths::builder().with_npm().resolve(name));
  return std::make_shared<CursorAgentProvider>(std::move(command));
}

std::string CursorAgentProvider::get_name() const { return kName; }

ProviderResult<void> CursorAgentProvider::update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                      const base::CancellationToken&) const {
  modes_.record(session_id, mode);
  return {};
}

bool CursorAgentProvider::get_authentication_status(const base::CancellationToken& token) const {
  cli_run::Command command{command_, {"status"}, {}, kQuickCommandTimeout};
  auto run = cli_run::run_lines(command, "", token);
  if (!run) return false;
  for (const auto& line : run->lines)
    if (line.find(cursor_agent::kLoggedInMarker) != std::string::npos) return true;
  return false;
}

ProviderResult<std::vector<std::string>> CursorAgentProvider::list_models_from_cli(
    const base::CancellationToken& token) const {
  for (const char* arg : {"models", "--list-models"}) {
    cli_run::Command command{command_, {arg}, {}, kQuickCommandTimeout};
    auto run = cli_run::run_lines(command, "", token);
    if (!run) {
      if (run.error().kind == cli_run::Failure::Kind::TimedOut) {
        base::log::debug("cursor-agent model listing timed out",
                         {{"args", arg}, {"timeout_secs", std::int64_t{kQuickCommandTimeout.count()}}});
        continue;
      }
      if (run.error().kind == cli_run::Failure::Kind::Spawn)
        return std::unexpected(
            ProviderError::request_failed("Failed to spawn cursor-agent for model listing: " + run.error().text));
      return std::unexpected(ProviderError::request_failed(run.error().text));
    }
    if (!run->status.success()) {
      base::log::debug("cursor-agent model listing command failed",
                       {{"args", arg},
                        {"status", run->status.code ? std::to_string(*run->status.code) : std::string("None")},
                        {"stderr", run->stderr_tail}});
      continue;
    }
    const std::string output = joined_lines(run->lines);
    auto models = cursor_agent::parse_cursor_agent_models_output(output);
    if (!models.empty()) return models;
    if (!base::trim_white_space(output).empty())
      base::log::debug("cursor-agent model listing returned no parseable models", {{"args", arg}, {"stdout", output}});
  }
  return std::vector<std::string>{};
}

ProviderResult<std::vector<std::string>> CursorAgentProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  auto listed = list_models_from_cli(token);
  if (listed && !listed->empty()) return listed;
  if (listed) base::log::debug("cursor-agent returned no models; falling back to known static models");
  else
    base::log::debug("failed to list models via cursor-agent; falling back to known static models",
                     {{"error", listed.error().display()}});
  return cursor_agent::static_known_models();
}

ProviderResult<provider_types::MessageStream> CursorAgentProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>&,
    const base::CancellationToken& token) const {
  const auto mode = modes_.current();
  std::string transcript = cursor_agent::messages_to_cursor_agent_format(system, messages);
  // Never on standard output: under `nuvex acp` that is the protocol channel.
  if (std::getenv("NUVEX_CURSOR_AGENT_DEBUG")) {
    base::log::debug("=== CURSOR AGENT PROVIDER DEBUG ===",
                     {{"command", base::quoted_path(command_)},
                      {"original_system_prompt_length", static_cast<std::int64_t>(system.size())},
                      {"filtered_system_prompt_length",
                       static_cast<std::int64_t>(filter_extensions_from_system_prompt(system).size())},
                      {"full_prompt", transcript},
                      {"model", model_config.model_name}});
  }

  cli_run::Command command{command_, cursor_agent::build_args(model_config.model_name, mode), {}, std::nullopt,
                           silence_};
  auto run = cli_run::run_lines(command, std::move(transcript), token);
  if (!run) {
    const auto& failure = run.error();
    switch (failure.kind) {
      case cli_run::Failure::Kind::Spawn:
        return std::unexpected(ProviderError::request_failed(spawn_error(command_, failure.text)));
      case cli_run::Failure::Kind::Read:
        return std::unexpected(ProviderError::request_failed("Failed to read output: " + failure.text));
      case cli_run::Failure::Kind::Silent:
        return std::unexpected(ProviderError::request_failed(cli::silent_program_text(kDisplayName, command_, failure.text)));
      case cli_run::Failure::Kind::TimedOut:
      case cli_run::Failure::Kind::Cancelled:
        return std::unexpected(ProviderError::request_failed("cursor-agent request cancelled"));
    }
  }
  if (!run->status.success()) {
    if (!get_authentication_status(token))
      return std::unexpected(ProviderError::authentication(
          "You are not logged in to cursor-agent. Please run 'cursor-agent login' to authenticate first."));
    return std::unexpected(ProviderError::request_failed(
        "Command failed with exit code: " +
        (run->status.code ? fmt::format("Some({})", *run->status.code) : std::string("None"))));
  }
  if (!run->write_error.empty())
    return std::unexpected(ProviderError::request_failed("Failed to write prompt to stdin: " + run->write_error));
  const auto& lines = run->lines;
  if (base::log::enabled(base::log::Level::Debug)) {
    base::log::debug(fmt::format("Command executed successfully, got {} lines", lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) base::log::debug(fmt::format("Line {}: {}", i, lines[i]));
  }

  auto message = conversation::Message::assistant().with_text(cursor_agent::reply_text(lines));
  const conversation::Usage usage;
  const base::Json request = {{"command", command_.string()},
                              {"model", model_config.model_name},
                              {"system", std::string(system)},
                              {"messages", messages.size()}};
  auto log = provider_types::request_log::start_log(model_config, request);
  if (!log) return std::unexpected(log.error().to_provider_error());
  const base::Json response = {{"lines", lines.size()}, {"usage", conversation::to_json(usage)}};
  if (auto written = provider_types::request_log::write(*log, response, usage); !written)
    return std::unexpected(written.error().to_provider_error());
  return provider_types::stream_from_single_message(std::move(message),
                                                    conversation::ProviderUsage(model_config.model_name, usage));
}

}  // namespace nuvex::providers
