#pragma once

// An Ollama server, normally on the user's own machine: the provider, its
// builder, and the "ollama" kind's declaration, which also builds provider
// files on the Ollama engine. Chat goes to the server's Chat Completions
// endpoint; the model list and the per-model capability probe use its native
// "api/tags" and "api/show". Immutable once built except for the capability
// cache, which only grows: every operation may run on many threads at once,
// each call blocking on its own request and honouring its token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/hosted.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/openai.hpp"
#include "store/config/config.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

struct OllamaRequestOptions {
  // The context window asked of the server ("num_ctx") and the provider's
  // context limit; never 0.
  std::optional<std::size_t> input_limit;
  // Longest wait for each line of a reply after its first one.
  std::uint64_t stream_timeout_secs = 120;
  // Keeps "stream_options" in the body, so the server reports token usage.
  bool stream_usage = true;

  bool operator==(const OllamaRequestOptions&) const = default;
};

// What the server's "api/show" says one model can do.
struct OllamaCapabilities {
  bool thinking = false;
  bool vision = false;

  bool operator==(const OllamaCapabilities&) const = default;
};

class OllamaProvider;

class OllamaProviderBuilder {
 public:
  explicit OllamaProviderBuilder(ApiClient client) : api_client_(std::move(client)) {}

  OllamaProviderBuilder custom_models(std::optional<std::vector<provider_types::ModelInfo>> v) && {
    return set(&Self::custom_models_, std::move(v));
  }
  OllamaProviderBuilder name(std::string v) && { return set(&Self::name_, std::move(v)); }
  OllamaProviderBuilder options(OllamaRequestOptions v) && { return set(&Self::options_, v); }
  OllamaProviderBuilder skip_canonical_filtering(bool v) && { return set(&Self::skip_canonical_filtering_, v); }
  OllamaProviderBuilder dynamic_models(std::optional<bool> v) && { return set(&Self::dynamic_models_, v); }
  OllamaProviderBuilder map_api_client(const std::function<ApiClient(ApiClient)>& f) && {
    api_client_ = f(std::move(api_client_));
    return std::move(*this);
  }

  OllamaProvider build() &&;

  const ApiClient& api_client() const { return api_client_; }
  const std::string& name() const { return name_; }
  const OllamaRequestOptions& options() const { return options_; }
  const std::optional<std::vector<provider_types::ModelInfo>>& custom_models() const { return custom_models_; }
  bool skip_canonical_filtering() const { return skip_canonical_filtering_; }
  std::optional<bool> dynamic_models() const { return dynamic_models_; }

 private:
  using Self = OllamaProviderBuilder;
  template <class M, class V>
  OllamaProviderBuilder set(M Self::*field, V&& v) {
    this->*field = std::forward<V>(v);
    return std::move(*this);
  }

  friend class OllamaProvider;
  OllamaRequestOptions options_;
  ApiClient api_client_;
  std::string name_ = "ollama";
  std::optional<std::vector<provider_types::ModelInfo>> custom_models_;
  bool skip_canonical_filtering_ = false;
  std::optional<bool> dynamic_models_;
};

class OllamaProvider final : public provider_types::Provider {
 public:
  explicit OllamaProvider(OllamaProviderBuilder b);

  // The kind's descriptor, without the registry's setup description.
  static provider_types::ProviderMetadata metadata();

  const ApiClient& api_client() const { return api_client_; }
  const OllamaRequestOptions& options() const { return options_; }
  const std::optional<std::vector<provider_types::ModelInfo>>& custom_models() const { return custom_models_; }
  std::optional<bool> dynamic_models() const { return dynamic_models_; }

  std::string get_name() const override { return name_; }
  bool skip_canonical_filtering() const override { return skip_canonical_filtering_; }
  // Ten patient retries: a local server loading a model answers slowly or
  // busy for a while. A refused request is final.
  provider_types::retry::RetryConfig retry_config() const override;

  // One Chat Completions request, streamed, with the body adapted to the
  // server: token limits under "options", the effort the model can use.
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;

  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> fetch_supported_model_info(
      const base::CancellationToken& token) const override;
  // The explicit limit, a static model's, NUVEX_INPUT_LIMIT, the catalog's,
  // else 128000.
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;

  // The sorted names "api/tags" lists.
  provider_types::ProviderResult<std::vector<std::string>> fetch_models_from_api(
      const base::CancellationToken& token) const;

  // What the model can do, from the cache or a probe of at most 5 seconds;
  // nothing when the probe fails or runs out of time (and nothing is cached
  // then, so the next call probes again).
  std::optional<OllamaCapabilities> model_capabilities(std::string_view model_name,
                                                       const base::CancellationToken& token) const;

 private:
  std::optional<OllamaCapabilities> fetch_capabilities(std::string_view model_name,
                                                       const base::CancellationToken& token) const;

  OllamaRequestOptions options_;
  ApiClient api_client_;
  std::string name_;
  std::optional<std::vector<provider_types::ModelInfo>> custom_models_;
  // Never held across a probe.
  mutable std::mutex capabilities_mutex_;
  mutable std::map<std::string, OllamaCapabilities, std::less<>> capabilities_;
  bool skip_canonical_filtering_;
  std::optional<bool> dynamic_models_;
};

// The names "api/tags" of the server behind `client` lists, in byte order.
// The hosted Ollama service lists its models the same way.
provider_types::ProviderResult<std::vector<std::string>> fetch_ollama_model_names(
    const ApiClient& client, const base::CancellationToken& token);

// The body edits for the server: `effort` replaces any "reasoning_effort";
// the output limit moves to "options"."num_predict" (one already there
// wins) and the input limit to "options"."num_ctx".
void apply_ollama_options(base::Json& body, const OllamaRequestOptions& options,
                          std::optional<std::string_view> effort);

// The lines of `lines`, each after the first awaited for at most `timeout`;
// a longer silence ends the stream with an error saying so.
base::Stream<base::Result<std::string>> with_line_timeout(base::Stream<base::Result<std::string>> lines,
                                                          std::chrono::seconds timeout);

// The reply of an accepted request as partial messages; the stream owns the
// response and the log entry, and closes both when it ends or is dropped.
provider_types::MessageStream stream_ollama(net::StreamingResponse response, provider_types::request_log::Handle log,
                                            std::uint64_t stream_timeout_secs);

// The request settings shared by the built-in provider and provider files
// on the engine. Never fails: unreadable values are logged and passed over.
OllamaRequestOptions options_from_config(const config::Config& config = config::Config::global());

struct OllamaProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
    return from_env(std::move(tls));
  }
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const config::Config& config = config::Config::global());
  // A provider file on the Ollama engine.
  static base::Result<std::shared_ptr<OllamaProvider>> from_custom_config(
      declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls,
      const ProviderSettings& settings = ProviderSettings::global(),
      const config::Config& store = config::Config::global());
  static base::Result<OllamaProviderBuilder> from_declarative_config(declarative::DeclarativeProviderConfig config,
                                                                     std::optional<provider_types::TlsConfig> tls,
                                                                     const ConfigKeyResolver& resolver);
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration ollama_inventory();

}  // namespace nuvex::providers
