#include "providers/gemini_cli.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "providers/cli_child.hpp"
#include "providers/gemini_cli_format.hpp"
#include "store/config/config.hpp"
#include "store/config/search_paths.hpp"

namespace nuvex::providers {

namespace {

using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "gemini-cli";
constexpr const char* kDisplayName = "Gemini CLI";

// One request: the program, the prompt being written to it, and what the
// reply has brought so far. Destroying it ends the program's group.
class GeminiRun {
 public:
  GeminiRun(cli::CliChild child, std::string prompt, std::shared_ptr<GeminiSessionCell> session, std::string model)
      : child_(std::move(child)),
        prompt_(std::move(prompt)),
        session_(std::move(session)),
        model_(std::move(model)),
        message_id_(base::uuid_v4()) {
    writer_ = std::thread([this] {
      if (!prompt_.empty()) {
        if (auto written = child_.write(prompt_, writer_stop_); !written) write_error_ = written.error().message();
      }
      child_.close_stdin();
    });
  }
  GeminiRun(const GeminiRun&) = delete;
  GeminiRun& operator=(const GeminiRun&) = delete;
  ~GeminiRun() { stop_writer(); }

  // None when the token was cancelled (the stream goes on at the next pull)
  // or after the last item.
  std::optional<MessageStreamItem> next(const base::CancellationToken& token) {
    if (done_) return std::nullopt;
    if (!created_) created_ = base::unix_now_seconds();
    while (!finishing_) {
      auto line = child_.next_line(token);
      if (!line) {
        if (line.error().stop == cli::ReadStop::Cancelled) return std::nullopt;
        if (line.error().stop == cli::ReadStop::Silent) return end(silent(line.error()));
        (void)child_.wait(token);
        return end(ProviderError::request_failed("Failed to read streaming output: " + line.error().message));
      }
      if (!*line) {
        finishing_ = true;
        break;
      }
      auto event = gemini_cli::read_line(**line);
      switch (event.kind) {
        case gemini_cli::Event::Kind::Skip: break;
        case gemini_cli::Event::Kind::Init: session_->set_if_empty(std::move(event.text)); break;
        case gemini_cli::Event::Kind::Text: {
          auto message = conversation::Message::assistant().with_id(message_id_).with_text(event.text);
          message.created = *created_;
          return MessageStreamItem(MessageStreamChunk{std::move(message), std::nullopt});
        }
        case gemini_cli::Event::Kind::Result:
          usage_ = event.usage;
          finishing_ = true;
          break;
        case gemini_cli::Event::Kind::Error: (void)child_.wait(token); return end(std::move(*event.error));
      }
    }
    return finish(token);
  }

 private:
  std::optional<MessageStreamItem> finish(const base::CancellationToken& token) {
    auto status = child_.wait(token);
    if (!status) {
      if (status.error().stop == cli::ReadStop::Cancelled) return std::nullopt;
      if (status.error().stop == cli::ReadStop::Silent) return end(silent(status.error()));
      return end(ProviderError::request_failed("Failed to wait for command: " + status.error().message));
    }
    stop_writer();
    if (!status->success()) {
      const std::string tail = child_.stderr_tail();
      const std::string_view stderr_text = base::trim_white_space(tail);
      std::string detail = "exit code " + (status->code ? fmt::format("Some({})", *status->code) : std::string("None"));
      if (!stderr_text.empty()) detail += fmt::format(": {}", stderr_text);
      return end(ProviderError::request_failed("Gemini CLI command failed (" + detail + ")"));
    }
    if (!write_error_.empty())
      return end(ProviderError::request_failed("Failed to write prompt to stdin: " + write_error_));
    done_ = true;
    return MessageStreamItem(MessageStreamChunk{std::nullopt, conversation::ProviderUsage(model_, usage_)});
  }

  ProviderError silent(const cli::ReadError& error) const {
    return ProviderError::request_failed(cli::silent_program_text(kDisplayName, child_.program(), error.message));
  }

  std::optional<MessageStreamItem> end(ProviderError error) {
    done_ = true;
    return MessageStreamItem(std::unexpected(std::move(error)));
  }

  // The program has ended (or is being let go of): what it has not read is of
  // no use to it any more.
  void stop_writer() {
    if (!writer_.joinable()) return;
    writer_stop_.cancel();
    writer_.join();
  }

  cli::CliChild child_;
  std::string prompt_;
  std::shared_ptr<GeminiSessionCell> session_;
  std::string model_;
  std::string message_id_;
  std::optional<std::int64_t> created_;
  conversation::Usage usage_;
  bool finishing_ = false;
  bool done_ = false;
  base::CancellationToken writer_stop_;
  std::string write_error_;
  std::thread writer_;
};

}  // namespace

std::optional<std::string> GeminiSessionCell::get() const {
  std::lock_guard lk(lock_);
  return id_;
}

void GeminiSessionCell::set_if_empty(std::string id) {
  std::lock_guard lk(lock_);
  if (!id_) id_ = std::move(id);
}

provider_types::ProviderMetadata GeminiCliProvider::metadata() {
  return provider_types::ProviderMetadata(
             kName, kDisplayName,
             "[Deprecated: use the Google or Vertex AI provider instead] Execute Gemini models via gemini CLI tool. "
             "Requires gemini CLI installed.",
             "gemini-2.5-pro", {"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"},
             "https://ai.google.dev/gemini-api/docs",
             {provider_types::ConfigKey("GEMINI_CLI_COMMAND", true, false, "gemini", true)})
      .with_deprecated("gemini_oauth");
}

base::Result<std::shared_ptr<provider_types::Provider>> GeminiCliProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
  const std::string name = config::Config::global().get_gemini_cli_command().value_or("gemini");
  auto command = NUVEX_TRY(config::SearchPaths::builder().with_npm().resolve(name));
  return std::make_shared<GeminiCliProvider>(std::move(command));
}

std::string GeminiCliProvider::get_name() const { return kName; }

ProviderResult<std::vector<std::string>> GeminiCliProvider::fetch_supported_models(
    const base::CancellationToken&) const {
  return std::vector<std::string>{"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"};
}

ProviderResult<void> GeminiCliProvider::update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                    const base::CancellationToken&) const {
  modes_.record(session_id, mode);
  return {};
}

ProviderResult<provider_types::MessageStream> GeminiCliProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>&,
    const base::CancellationToken&) const {
  const auto session_id = session_->get();
  std::string prompt = gemini_cli::build_prompt(system, messages, session_id.has_value());
  base::log::debug("Executing Gemini CLI command", {{"command", command_.string()}});
  // Lines are capped, but a reply that streams has no bound on its length.
  auto child =
      cli::CliChild::spawn({.program = command_,
                            .args = gemini_cli::build_args(model_config.model_name, session_id, modes_.current()),
                            .output_limit = std::nullopt,
                            .silence = silence_});
  if (!child)
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Failed to spawn Gemini CLI command '{}': {}. Make sure the Gemini CLI is installed and available "
                    "in the configured search paths.",
                    command_.string(), child.error().message())));
  auto run = std::make_shared<GeminiRun>(std::move(*child), std::move(prompt), session_, model_config.model_name);
  return provider_types::MessageStream(
      [run = std::move(run)](const base::CancellationToken& token) { return run->next(token); });
}

}  // namespace nuvex::providers
