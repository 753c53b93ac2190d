#include "providers/codex.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "provider_types/request_log.hpp"
#include "providers/cli_run.hpp"
#include "providers/cli_temp_file.hpp"
#include "store/config/config.hpp"
#include "store/config/extension_resolve.hpp"
#include "store/config/paths.hpp"
#include "store/config/search_paths.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "codex";
constexpr const char* kDisplayName = "OpenAI Codex CLI";

std::filesystem::path images_dir() { return config::Paths::state_dir() / "codex" / "images"; }

bool skip_git_check_setting(const config::Config& settings) {
  auto value = settings.get_param<base::Json>("CODEX_SKIP_GIT_CHECK");
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  return value->is_string() && base::ascii_lower(value->get<std::string>()) == "true";
}

std::string spawn_error(const std::filesystem::path& command, std::string_view cause) {
  return fmt::format(
      "Failed to spawn Codex CLI command '{}': {}. Make sure the Codex CLI is installed (npm i -g @openai/codex) and "
      "available in the configured search paths.",
      base::quoted_path(command), cause);
}

}  // namespace

provider_types::ProviderMetadata CodexProvider::metadata() {
  return provider_types::ProviderMetadata(
             kName, kDisplayName,
             "[Deprecated: use chatgpt_codex or codex-acp instead] Execute OpenAI models via Codex CLI tool. Requires "
             "codex CLI installed.",
             "gpt-5.2-codex", {"gpt-5.2-codex", "gpt-5.2", "gpt-5.1-codex-max", "gpt-5.1-codex-mini"},
             "https://developers.openai.com/codex/cli",
             {
                 provider_types::ConfigKey("CODEX_COMMAND", true, false, "codex", true),
                 provider_types::ConfigKey("CODEX_SKIP_GIT_CHECK", false, false, "false", true),
             })
      .with_deprecated("codex-acp");
}

base::Result<std::shared_ptr<provider_types::Provider>> CodexProvider::from_env(
    std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig>) {
  const auto& settings = config::Config::global();
  const std::string name = settings.get_codex_command().value_or("codex");
  auto command = NUVEX_TRY(config::SearchPaths::builder().with_npm().resolve(name));
  const bool skip_git_check = skip_git_check_setting(settings);
  std::vector<config::ExtensionConfig> resolved;
  resolved.reserve(extensions.size());
  for (const auto& extension : extensions) {
    auto done = config::resolve_extension(extension, settings);
    if (!done) return std::unexpected(done.error().to_error());
    resolved.push_back(std::move(*done));
  }
  auto mcp = NUVEX_TRY(codex::codex_mcp_config_overrides(resolved));
  // Images of requests a crash cut short would otherwise stay for good.
  cli::remove_stale_cli_temp_files(images_dir());
  return std::make_shared<CodexProvider>(std::move(command), std::move(mcp), skip_git_check);
}

CodexProvider::CodexProvider(std::filesystem::path command, codex::McpOverrides mcp, bool skip_git_check,
                             std::chrono::milliseconds silence)
    : command_(std::move(command)), mcp_(std::move(mcp)), skip_git_check_(skip_git_check), silence_(silence) {}

std::string CodexProvider::get_name() const { return kName; }

ProviderResult<std::vector<std::string>> CodexProvider::fetch_supported_models(const base::CancellationToken&) const {
  return std::vector<std::string>(std::begin(codex::kKnownModels), std::end(codex::kKnownModels));
}

ProviderResult<void> CodexProvider::update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                const base::CancellationToken&) const {
  modes_.record(session_id, mode);
  return {};
}

ProviderResult<provider_types::MessageStream> CodexProvider::stream(const provider_types::ModelConfig& model_config,
                                                                    std::string_view system,
                                                                    const std::vector<conversation::Message>& messages,
                                                                    const std::vector<mcp::Tool>&,
                                                                    const base::CancellationToken& token) const {
  const auto mode = modes_.current();
  auto input = NUVEX_TRY(codex::prepare_input(system, messages, images_dir()));
  const auto configured = config::Config::global().get_param<std::string>("CODEX_REASONING_EFFORT");
  const std::string effort = codex::map_thinking_effort(
      model_config.thinking_effort(), configured ? std::optional<std::string_view>(*configured) : std::nullopt);

  // Never on standard output: under `nuvex acp` that is the protocol channel.
  if (std::getenv("NUVEX_CODEX_DEBUG")) {
    base::log::debug("=== CODEX PROVIDER DEBUG ===", {{"command", base::quoted_path(command_)},
                                                      {"model", model_config.model_name},
                                                      {"reasoning_effort", effort},
                                                      {"skip_git_check", skip_git_check_ ? "true" : "false"},
                                                      {"prompt_length", static_cast<std::int64_t>(input.prompt.size())},
                                                      {"prompt", input.prompt},
                                                      {"image_files", static_cast<std::int64_t>(input.images.size())}});
  }

  codex::CommandLine line{.model_name = model_config.model_name,
                          .effort = effort,
                          .mode = mode,
                          .skip_git_check = skip_git_check_,
                          .images = {}};
  for (const auto& image : input.images) line.images.push_back(image.path());
  cli_run::Command command{command_, codex::build_args(line, mcp_.overrides), mcp_.env, std::nullopt, silence_};
  auto run = cli_run::run_lines(command, std::move(input.prompt), token);
  input.images.clear();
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
        return std::unexpected(ProviderError::request_failed("Codex CLI request cancelled"));
    }
  }
  if (!run->write_error.empty())
    return std::unexpected(ProviderError::request_failed("Failed to write to stdin: " + run->write_error));
  const auto& lines = run->lines;
  if (!run->status.success() && lines.empty())
    return std::unexpected(ProviderError::request_failed("Codex command failed with exit code: " +
                                                         codex::optional_code(run->status.code)));
  base::log::debug(fmt::format("Codex CLI executed successfully, got {} lines", lines.size()));

  const auto events = codex::read_events(lines);
  auto text = NUVEX_TRY(codex::reply_text(lines, events));
  auto message = conversation::Message::assistant().with_text(text);
  const auto usage = events.usage();

  base::Json request = {{"command", command_.string()},
                        {"model", model_config.model_name},
                        {"reasoning_effort", effort},
                        {"system_length", system.size()},
                        {"messages_count", messages.size()}};
  auto log = provider_types::request_log::start_log(model_config, request);
  if (!log) return std::unexpected(log.error().to_provider_error());
  const base::Json response = {{"lines", lines.size()}, {"usage", conversation::to_json(usage)}};
  if (auto written = provider_types::request_log::write(*log, response, usage); !written)
    return std::unexpected(ProviderError::request_failed("Failed to write request log: " + written.error().display()));
  return provider_types::stream_from_single_message(std::move(message),
                                                    conversation::ProviderUsage(model_config.model_name, usage));
}

}  // namespace nuvex::providers
