#pragma once

// The gemini command-line program as a provider (superseded). The program
// keeps the conversation: the first request starts a program session and
// later ones resume it, each sending only the newest user message. Each
// request runs the program once and streams its reply; dropping the stream
// ends the program and whatever it started.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/cli_child.hpp"
#include "providers/cli_session_modes.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

// The program's session id: set by the first reply that names one, never
// changed afterwards. Shared with the requests still streaming.
class GeminiSessionCell {
 public:
  std::optional<std::string> get() const;
  void set_if_empty(std::string id);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> id_;
};

class GeminiCliProvider final : public provider_types::Provider {
 public:
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);

  // `silence`: how long a request's program may send nothing before it is
  // taken for hung.
  explicit GeminiCliProvider(std::filesystem::path command, std::chrono::milliseconds silence = cli::kSilenceBound)
      : command_(std::move(command)), silence_(silence), session_(std::make_shared<GeminiSessionCell>()) {}

  std::string get_name() const override;
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  // The program keeps the conversation, so the agent's naming and tools stay
  // out of it.
  bool manages_own_context() const override { return true; }
  bool uses_local_session_naming() const override { return true; }
  bool supports_builtin_tools() const override { return false; }
  provider_types::ProviderResult<void> update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                   const base::CancellationToken& token) const override;

 private:
  std::filesystem::path command_;
  std::chrono::milliseconds silence_;
  std::shared_ptr<GeminiSessionCell> session_;
  SessionModes modes_;
};

}  // namespace nuvex::providers
