#pragma once

// The one interface through which the agent talks to a model, whatever the
// transport, and what a provider advertises about itself. Most operations
// have a default, so a simple provider implements only `get_name` and
// `stream`. Providers are shared (std::shared_ptr<Provider>) and every
// operation may be called from several threads at once, hence all are const.

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "base/record.hpp"
#include "base/stream.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/canonical/catalog.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider_error.hpp"
#include "provider_types/retry_policy.hpp"

namespace nuvex::base {
template <class T>
class WatchReceiver;
}  // namespace nuvex::base

namespace nuvex::provider_types {

using base::CancellationToken;
using conversation::Message;
using conversation::ProviderUsage;

// One item of a reply stream: a partial message (text or thinking delta, tool
// request), the usage (usually last), or both; or the error that ends it.
using MessageStreamChunk = std::pair<std::optional<Message>, std::optional<ProviderUsage>>;
using MessageStreamItem = base::Expected<MessageStreamChunk, ProviderError>;
// Owned by the caller; dropping it cancels the reply.
using MessageStream = base::Stream<MessageStreamItem>;

// Who handles a tool confirmation: `AgentManaged` keeps it in the agent;
// `ProviderManaged` offers it to `handle_permission_confirmation` first.
enum class PermissionRouting { ProviderManaged, AgentManaged };

struct ThinkingEffortOption {
  std::string value;
  std::string name;  // shown to the user
  bool operator==(const ThinkingEffortOption&) const = default;
};

// An effort option offered by an external agent.
struct ThinkingEffortCapability {
  std::string config_id;  // the agent's configuration option id
  std::vector<ThinkingEffortOption> options;
  std::optional<std::string> current_value;
  bool operator==(const ThinkingEffortCapability&) const = default;
};

struct ThinkingEffortSupport {
  // The standard levels, passed as the "thinking_effort" request parameter;
  // the consumer decides which levels a model is offered.
  struct StandardLevels {
    bool operator==(const StandardLevels&) const = default;
  };
  // Only "off" can be offered.
  struct NoEffortControl {
    bool operator==(const NoEffortControl&) const = default;
  };
  struct AgentOptions {
    ThinkingEffortCapability capability;
    bool operator==(const AgentOptions&) const = default;
  };

  std::variant<StandardLevels, NoEffortControl, AgentOptions> value;
  bool operator==(const ThinkingEffortSupport&) const = default;
};

enum class ThinkingPreservationFormat { ContentPrepend, ContentXml, ReasoningContent };

// One model as a provider offers it.
struct ModelInfo {
  std::string name;
  std::optional<std::string> resolved_model{};
  std::optional<std::size_t> context_limit{};
  std::optional<double> input_token_cost{};
  std::optional<double> output_token_cost{};
  std::optional<std::string> currency{};
  std::optional<bool> supports_cache_control{};
  bool reasoning = false;
  std::optional<ThinkingPreservationFormat> thinking_preservation_format{};
  std::optional<JsonMap> request_params{};
  std::optional<bool> supports_vision{};
  bool operator==(const ModelInfo&) const = default;
};

// One setting a provider reads; `name` is also its environment variable.
struct ConfigKey {
  std::string name;
  bool required = false;
  bool secret = false;  // kept in the secret store
  std::optional<std::string> default_value;
  bool oauth_flow = false;  // obtained by an OAuth login, not typed in
  bool device_code_flow = false;
  bool primary = false;  // the provider's main setting, e.g. its API key

  ConfigKey(std::string name, bool required, bool secret, std::optional<std::string> default_value,
            bool primary = false);
  static ConfigKey new_oauth(std::string name, bool required, bool secret, std::optional<std::string> default_value,
                             bool primary = false);
  static ConfigKey new_oauth_device_code(std::string name, bool required, bool secret,
                                         std::optional<std::string> default_value, bool primary = false);

  bool operator==(const ConfigKey&) const = default;
};

// What the registry, setup dialogs and provider listings show.
struct ProviderMetadata {
  std::string name;
  std::string display_name;
  std::string description;
  std::string default_model;
  std::vector<ModelInfo> known_models;
  std::string model_doc_link;
  std::vector<ConfigKey> config_keys;
  std::vector<std::string> setup_steps;
  std::optional<canonical::ProviderSetupMetadata> setup;
  // Present when deprecated; the inner text names the provider to use instead.
  std::optional<std::optional<std::string>> deprecated;

  // Each model name is described from the catalog.
  ProviderMetadata(std::string name, std::string display_name, std::string description, std::string default_model,
                   const std::vector<std::string>& model_names, std::string model_doc_link,
                   std::vector<ConfigKey> config_keys);
  static ProviderMetadata with_models(std::string name, std::string display_name, std::string description,
                                      std::string default_model, std::vector<ModelInfo> models,
                                      std::string model_doc_link, std::vector<ConfigKey> config_keys);

  ProviderMetadata with_setup_steps(std::vector<std::string> steps) &&;
  ProviderMetadata with_setup(canonical::ProviderSetupMetadata setup) &&;
  ProviderMetadata with_deprecated(std::optional<std::string> replacement) &&;

  bool operator==(const ProviderMetadata&) const = default;

 private:
  ProviderMetadata() = default;
};

// Every provider type describes itself without an instance, for the registry.
template <class P>
concept ProviderDescriptor = requires {
  { P::metadata() } -> std::same_as<ProviderMetadata>;
};

class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  virtual ~Provider() = default;

  // The registry name.
  virtual std::string get_name() const = 0;
  virtual std::optional<std::string> provider_session_id() const;
  virtual ProviderResult<void> resume(std::string_view provider_session_id, const CancellationToken& token) const;
  virtual ProviderResult<MessageStream> stream(const ModelConfig& model_config, std::string_view system,
                                               const std::vector<Message>& messages,
                                               const std::vector<mcp::Tool>& tools,
                                               const CancellationToken& token) const = 0;
  // Streams, then collects the stream.
  virtual ProviderResult<std::pair<Message, ProviderUsage>> complete(const ModelConfig& model_config,
                                                                     std::string_view system,
                                                                     const std::vector<Message>& messages,
                                                                     const std::vector<mcp::Tool>& tools,
                                                                     const CancellationToken& token) const;
  // The explicit limit, else a configured one, else the catalog's, else 128000.
  virtual std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                        const CancellationToken& token) const;
  // The request to its service that the first `get_context_limit` for these
  // arguments would make, taken out so that it can run while the caller
  // does other work: from now on that call waits for this work's answer
  // rather than asking again. Empty when the call would not ask. The caller
  // runs it once on another thread, or drops it (the call then asks itself),
  // and keeps the provider alive until then.
  virtual std::move_only_function<void(const CancellationToken&)> context_limit_probe(
      std::string_view model_name, std::optional<std::size_t> explicit_limit) const;
  virtual retry::RetryConfig retry_config() const;
  virtual ProviderResult<std::vector<std::string>> fetch_supported_models(const CancellationToken& token) const;
  virtual ProviderResult<std::vector<ModelInfo>> fetch_supported_model_info(const CancellationToken& token) const;
  virtual ModelInfo fetch_model_info(std::string_view model_name, const CancellationToken& token) const;
  // True: `fetch_recommended_models` answers the supported list unchanged.
  virtual bool skip_canonical_filtering() const;
  // The supported models the catalog knows to take text (and, unless
  // `include_without_tool_support`, to call tools), newest first.
  virtual ProviderResult<std::vector<std::string>> fetch_recommended_models(bool include_without_tool_support,
                                                                            const CancellationToken& token) const;
  virtual ProviderResult<std::vector<ModelInfo>> fetch_recommended_model_info(bool include_without_tool_support,
                                                                              const CancellationToken& token) const;
  virtual ProviderResult<std::optional<std::string>> map_to_canonical_model(std::string_view model_name,
                                                                            const CancellationToken& token) const;
  // The provider keeps the conversation context itself.
  virtual bool manages_own_context() const;
  virtual bool uses_local_session_naming() const;
  virtual bool supports_builtin_tools() const;
  // True: a reply to `model_config` may break off mid-text and come whole on
  // a retry. A turn with tools then holds the text back until the reply is
  // complete, so a retry never shows the consumer a broken start.
  virtual bool may_break_replies_mid_text(const ModelConfig& model_config) const;
  virtual ProviderResult<void> configure_oauth(const CancellationToken& token) const;
  virtual ProviderResult<void> refresh_credentials(const CancellationToken& token) const;
  virtual ProviderResult<void> update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                           const CancellationToken& token) const;
  virtual ThinkingEffortSupport thinking_effort_support() const;
  // Follows changes of `thinking_effort_support`, for providers whose
  // support can change while a session runs.
  virtual std::optional<base::WatchReceiver<ThinkingEffortSupport>> subscribe_thinking_effort_support() const;
  // True: the provider applied the effort itself.
  virtual ProviderResult<bool> set_thinking_effort(std::string_view session_id, std::string_view effort,
                                                   const CancellationToken& token) const;
  virtual ProviderResult<void> apply_model_selection(const ModelConfig& model_config,
                                                     const CancellationToken& token) const;
  virtual PermissionRouting permission_routing() const;
  // True: the provider took the confirmation and the agent stops handling it.
  virtual bool handle_permission_confirmation(std::string_view request_id,
                                              const conversation::PermissionConfirmation& confirmation,
                                              const CancellationToken& token) const;
};

// Described from the catalog when it knows the model; otherwise only the
// name and the reasoning guess from the name.
ModelInfo model_info_for_provider_model(std::string_view provider_name, std::string_view model_name);
// The catalog's recommended models for the provider.
std::vector<ModelInfo> known_models_from_registry(std::string_view provider_name);
// One record per listed name, in order: the first configured record of that
// name, else one described from the catalog.
std::vector<ModelInfo> merge_configured_model_info(std::string_view provider_name,
                                                   const std::vector<std::string>& model_names,
                                                   const std::vector<ModelInfo>& configured);

// A stream of exactly one item carrying both.
MessageStream stream_from_single_message(Message message, ProviderUsage usage);
// Merges the partial messages of a stream into one reply. A cancelled token
// ends the collection as the end of the stream would; the caller tells the
// two apart by its token.
ProviderResult<std::pair<Message, ProviderUsage>> collect_stream(MessageStream stream,
                                                                 const CancellationToken& token = {});

std::string_view to_string(ThinkingPreservationFormat);

Json to_json(ThinkingPreservationFormat);
Json to_json(const ModelInfo&);
Result<ThinkingPreservationFormat> from_json(Json&, Tag<ThinkingPreservationFormat>);
Result<ModelInfo> from_json(Json&, Tag<ModelInfo>);

}  // namespace nuvex::provider_types
