#pragma once

// GitHub Copilot's chat models through a Copilot subscription. Each request
// first gets a short-lived Copilot token (github_copilot_auth) and is sent
// once more with a fresh one when the API refuses it. The route follows the
// model: the Responses API for the models that speak it, streamed Chat
// Completions for a few families, and one whole Chat Completions reply for
// the rest. Every chat request tells the API whether the user or the agent
// started it ("X-Initiator") and whether it carries an image.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/task_local.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/github_copilot_auth.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

namespace github_copilot {

// Set for the extent of `complete`: those requests are the agent's own.
extern const base::TaskLocal<bool> IS_AGENT_CALL;

enum class Route { Responses, StreamedChat, SingleChat };
Route route_for(std::string_view model_name);

struct RequestFlags {
  bool user_initiated = true;
  bool vision = false;
};
RequestFlags request_flags(const std::vector<conversation::Message>& messages);

// The first choice with tool calls moved to the front; the others keep
// their order.
base::Json promote_tool_choice(base::Json reply);

// The names a models reply lists, sorted.
provider_types::ProviderResult<std::vector<std::string>> model_names(const base::Json& reply);

// The cache file of the Copilot token exchanged for `host` (the host setting
// as written: a leading "https://" and trailing "/" are ignored).
std::filesystem::path token_cache_path(std::string_view host);

}  // namespace github_copilot

class GithubCopilotProvider final : public provider_types::Provider {
 public:
  explicit GithubCopilotProvider(std::shared_ptr<const github_copilot::CopilotCredentials> credentials)
      : credentials_(std::move(credentials)) {}

  static provider_types::ProviderMetadata metadata();
  // Reads the settings; no network and no secret yet.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
  // Deletes the cached Copilot token of the configured code host; no cache
  // file is success.
  static base::Result<void> cleanup();

  const github_copilot::CopilotCredentials& credentials() const { return *credentials_; }

  std::string get_name() const override { return "github_copilot"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>> complete(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> configure_oauth(const base::CancellationToken& token) const override;

  // POST `path` with the chat headers; the response whatever its status.
  provider_types::ProviderResult<net::StreamingResponse> post(std::string_view path,
                                                              const provider_types::ModelConfig& model_config,
                                                              const base::Json& payload, github_copilot::RequestFlags flags,
                                                              bool streaming, const base::CancellationToken& token) const;

 private:
  std::shared_ptr<const github_copilot::CopilotCredentials> credentials_;
};

}  // namespace nuvex::providers
