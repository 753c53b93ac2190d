#include "providers/claude_code/cli_process.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace nuvex::providers::claude_code {

namespace {

using provider_types::ProviderError;

std::string utc_date() { return fmt::format("{:%Y%m%d}", fmt::gmtime(std::time(nullptr))); }

}  // namespace

std::vector<std::string> base_arguments() {
  return {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
}

bool asks_permission(NuvexMode mode) { return mode == NuvexMode::Approve || mode == NuvexMode::SmartApprove; }

std::vector<std::string> process_arguments(const std::optional<std::filesystem::path>& mcp_config,
                                           const std::filesystem::path& system_prompt_file, std::string_view model,
                                           NuvexMode mode) {
  auto args = base_arguments();
  if (mcp_config) args.insert(args.end(), {"--mcp-config", mcp_config->string(), "--strict-mcp-config"});
  args.insert(args.end(),
              {"--include-partial-messages", "--system-prompt-file", system_prompt_file.string(), "--model",
               std::string(model)});
  if (mode == NuvexMode::Auto) {
    args.emplace_back("--dangerously-skip-permissions");
  } else if (asks_permission(mode)) {
    args.insert(args.end(), {"--permission-prompt-tool", "stdio"});
  }
  return args;
}

provider_types::ProviderResult<std::optional<base::Json>> CliProcess::send_control_request(
    const ControlRequestBody& body, const base::CancellationToken& token, std::optional<std::chrono::seconds> timeout) {
  const auto id = fmt::format("req_{}", next_request_id++);
  return exchange_control(child, id, body, token, timeout);
}

void CliProcess::drain_pending_response(const base::CancellationToken& token) {
  base::log::debug("Draining cancelled response from CLI process");
  const auto deadline = base::deadline_after(kDrainTimeout);
  for (;;) {
    auto line = child.next_line(token, deadline);
    if (!line) {
      if (line.error().stop == cli::ReadStop::TimedOut) {
        base::log::warn(fmt::format("Drain did not complete in {}s; will retry on next request", kDrainTimeout.count()));
        return;
      }
      if (line.error().stop == cli::ReadStop::Cancelled) return;
      break;
    }
    if (!*line) {
      dead = true;
      break;
    }
    const auto text = base::trim_white_space(**line);
    if (text.empty()) continue;
    auto value = base::parse_json(text);
    if (!value) {
      base::log::write(base::log::Level::Trace, "Non-JSON line during drain");
      continue;
    }
    if (!value->is_object()) continue;
    const auto type = value->find("type");
    if (type != value->end() && (*type == "result" || *type == "error")) break;
  }
  response_pending = false;
  base::log::debug("Drain complete, protocol re-synced");
}

provider_types::ProviderResult<std::unique_ptr<CliProcess>> spawn_process(const SpawnRequest& request,
                                                                         const base::CancellationToken& token) {
  auto prompt_file = cli::create_cli_temp_file(request.temp_dir, fmt::format("system-prompt-{}_", utc_date()), ".txt",
                                               request.system_prompt);
  if (!prompt_file)
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Failed to create Claude CLI system prompt file: {}", prompt_file.error().message())));
  const auto args = process_arguments(request.mcp_config, prompt_file->path(), request.model, request.mode);
  auto child = cli::CliChild::spawn(
      {.program = request.command, .args = args, .output_limit = std::nullopt, .silence = request.silence});
  if (!child)
    return std::unexpected(ProviderError::request_failed(fmt::format(
        "Failed to spawn Claude CLI command '{}': {}.", base::quoted_path(request.command), child.error().message())));
  auto process = std::unique_ptr<CliProcess>(new CliProcess{
      .child = std::move(*child),
      .current_model = request.model,
      .system_prompt_file = std::move(*prompt_file),
      .mode = request.mode,
  });
  if (asks_permission(request.mode)) {
    // A program that never answers is killed with its record.
    if (auto init = process->send_control_request(ControlRequestBody::initialize(), token, kInitializeTimeout); !init)
      return std::unexpected(std::move(init).error());
  }
  return process;
}

void ProcessGate::Hold::release() {
  if (!gate_) return;
  {
    std::lock_guard lk(gate_->lock_);
    gate_->busy_ = false;
  }
  gate_->cv_.notify_one();
  gate_ = nullptr;
}

ProcessGate::Hold ProcessGate::acquire(const base::CancellationToken& token) {
  std::unique_lock lk(lock_);
  auto waited = base::cancellable_wait(lk, cv_, token, {}, [&] { return !busy_; });
  if (!waited) return Hold();
  busy_ = true;
  return Hold(this);
}

}  // namespace nuvex::providers::claude_code
