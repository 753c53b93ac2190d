#pragma once

// The provider for the OpenAI API and every server that speaks its Chat
// Completions or Responses protocol, and the URL and header rules that turn
// a configured address into a client base URL plus an endpoint path.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/openai_compatible.hpp"
#include "store/config/config_error.hpp"

namespace nuvex::provider_types {
class ContextLimitResolver;
}  // namespace nuvex::provider_types

namespace nuvex::providers {

// The secret source of declarative providers: the value of a key, NotFound
// when absent, or another error when the store cannot be read.
using ConfigKeyResolver = std::function<config::ConfigResult<std::string>(std::string_view key)>;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct CachedContextLimit {
  struct Discovered {
    std::optional<std::size_t> limit;
  };
  struct Failed {
    std::chrono::steady_clock::time_point at;
  };
  std::variant<Discovered, Failed> value;
};

// A discovery handed out by `context_limit_probe` and not yet taken up by a
// look-up. Settled once, by the probe's answer or by the work being dropped
// unrun (no outcome).
struct PendingContextLimit {
  explicit PendingContextLimit(base::Clock::time_point until) : deadline(until) {}

  const base::Clock::time_point deadline;  // the probe's own bound
  std::mutex mutex;
  std::condition_variable settled_cv;
  bool settled = false;
  std::optional<base::Expected<std::optional<std::size_t>, provider_types::ProviderError>> outcome;
  std::chrono::steady_clock::time_point settled_at;
};

// Shared by every copy of a provider's handle, so one discovery serves them all.
struct ContextLimitCache {
  std::mutex mutex;
  std::map<std::string, CachedContextLimit> entries;
  // Probes running ahead, by model; the first look-up that takes one up
  // moves its outcome into `entries`.
  std::map<std::string, std::shared_ptr<PendingContextLimit>> pending;
};

struct ParsedBaseUrl {
  std::string base;
  QueryPairs query;
  // The default endpoint path then begins with "v1/".
  bool v1 = false;
  bool operator==(const ParsedBaseUrl&) const = default;
};

class OpenAiProvider;

class OpenAiProviderBuilder {
 public:
  explicit OpenAiProviderBuilder(ApiClient client) : api_client_(std::move(client)) {}

  OpenAiProviderBuilder organization(std::optional<std::string> v) && {
    return set(&Self::organization_, std::move(v));
  }
  OpenAiProviderBuilder project(std::optional<std::string> v) && { return set(&Self::project_, std::move(v)); }
  OpenAiProviderBuilder custom_models(std::optional<std::vector<provider_types::ModelInfo>> v) && {
    return set(&Self::custom_models_, std::move(v));
  }
  OpenAiProviderBuilder custom_headers(std::optional<HeaderMap> v) && {
    return set(&Self::custom_headers_, std::move(v));
  }
  OpenAiProviderBuilder base_path(std::string v) && { return set(&Self::base_path_, std::move(v)); }
  OpenAiProviderBuilder name(std::string v) && { return set(&Self::name_, std::move(v)); }
  OpenAiProviderBuilder supports_streaming(bool v) && { return set(&Self::supports_streaming_, v); }
  OpenAiProviderBuilder skip_canonical_filtering(bool v) && { return set(&Self::skip_canonical_filtering_, v); }
  OpenAiProviderBuilder preserves_thinking(bool v) && { return set(&Self::preserves_thinking_, v); }
  OpenAiProviderBuilder desktop_bridge(bool v) && { return set(&Self::desktop_bridge_, v); }
  OpenAiProviderBuilder dynamic_models(std::optional<bool> v) && { return set(&Self::dynamic_models_, v); }
  OpenAiProviderBuilder discovery_timeout(std::chrono::milliseconds v) && { return set(&Self::discovery_timeout_, v); }

  base::Result<OpenAiProviderBuilder> try_map_api_client(const std::function<base::Result<ApiClient>(ApiClient)>& f) &&;

  OpenAiProvider build() &&;

  const ApiClient& api_client() const { return api_client_; }
  const std::string& base_path() const { return base_path_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& organization() const { return organization_; }
  const std::optional<std::string>& project() const { return project_; }
  const std::optional<std::vector<provider_types::ModelInfo>>& custom_models() const { return custom_models_; }
  const std::optional<HeaderMap>& custom_headers() const { return custom_headers_; }
  bool supports_streaming() const { return supports_streaming_; }
  bool skip_canonical_filtering() const { return skip_canonical_filtering_; }
  bool preserves_thinking() const { return preserves_thinking_; }
  bool desktop_bridge() const { return desktop_bridge_; }
  std::optional<bool> dynamic_models() const { return dynamic_models_; }
  std::chrono::milliseconds discovery_timeout() const { return discovery_timeout_; }

 private:
  using Self = OpenAiProviderBuilder;
  template <class M, class V>
  OpenAiProviderBuilder set(M Self::*field, V&& v) {
    this->*field = std::forward<V>(v);
    return std::move(*this);
  }

  friend class OpenAiProvider;
  ApiClient api_client_;
  std::string base_path_ = "v1/chat/completions";
  std::string name_ = "openai";
  std::optional<std::string> organization_;
  std::optional<std::string> project_;
  std::optional<std::vector<provider_types::ModelInfo>> custom_models_;
  std::optional<HeaderMap> custom_headers_;
  bool supports_streaming_ = true;
  bool skip_canonical_filtering_ = false;
  bool preserves_thinking_ = false;
  // The desktop host's bridge, which serves Claude models under "cr/claude-"
  // names.
  bool desktop_bridge_ = false;
  std::optional<bool> dynamic_models_;
  // A context-limit probe that hangs must not stall the caller that only
  // wanted a number.
  std::chrono::milliseconds discovery_timeout_{std::chrono::seconds(5)};
};

class OpenAiProvider final : public provider_types::Provider {
 public:
  explicit OpenAiProvider(OpenAiProviderBuilder b);

  // The builder of a declarative provider; building is left to the caller,
  // which may still swap the client.
  static base::Result<OpenAiProviderBuilder> from_declarative_config(declarative::DeclarativeProviderConfig config,
                                                                     std::optional<provider_types::TlsConfig> tls,
                                                                     const ConfigKeyResolver& resolver);

  static std::string normalize_base_path(std::string_view path);
  static bool is_responses_path(std::string_view path);
  static bool is_chat_completions_path(std::string_view path);
  // The endpoint `target` beside the configured one, so a deployment-style
  // path keeps its prefix; `fallback` when nothing can be derived.
  static std::string map_base_path(std::string_view base_path, std::string_view target, std::string_view fallback);

  const ApiClient& api_client() const { return api_client_; }
  const std::string& base_path() const { return base_path_; }
  std::string get_name() const override { return name_; }
  // The openai kind's descriptor, without the registry's setup description.
  static provider_types::ProviderMetadata metadata();
  const std::optional<std::string>& organization() const { return organization_; }
  const std::optional<std::string>& project() const { return project_; }
  const std::optional<std::vector<provider_types::ModelInfo>>& custom_models() const { return custom_models_; }
  const std::shared_ptr<ContextLimitCache>& context_limit_cache() const { return context_limit_cache_; }
  const std::optional<HeaderMap>& custom_headers() const { return custom_headers_; }
  bool supports_streaming() const { return supports_streaming_; }
  bool skip_canonical_filtering() const override { return skip_canonical_filtering_; }
  bool preserves_thinking() const { return preserves_thinking_; }
  std::optional<bool> dynamic_models() const { return dynamic_models_; }
  // How long a context-limit probe may take, reading included.
  std::chrono::milliseconds discovery_timeout() const { return discovery_timeout_; }

  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::retry::RetryConfig retry_config() const override { return openai_family_retry_config(); }

  // The Responses half of `stream`: `body` is sent as built, to the
  // Responses endpoint beside `base_path`.
  provider_types::ProviderResult<provider_types::MessageStream> stream_responses_payload(
      const provider_types::ModelConfig& model_config, const base::Json& body,
      const base::CancellationToken& token) const;

  // Never fails: a discovery failure falls back to the catalog or the
  // default, and is not retried for a minute.
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  // The models-list probe, bounded by the discovery timeout from now; empty
  // when the limit is explicit, configured, already known, or being probed.
  std::move_only_function<void(const base::CancellationToken&)> context_limit_probe(
      std::string_view model_name, std::optional<std::size_t> explicit_limit) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> fetch_supported_model_info(
      const base::CancellationToken& token) const override;
  bool uses_local_session_naming() const override { return false; }
  bool supports_builtin_tools() const override { return true; }
  // The desktop host's bridge breaks Claude replies off mid-text and answers
  // a retry in full.
  bool may_break_replies_mid_text(const provider_types::ModelConfig& model_config) const override;
  provider_types::ProviderResult<void> refresh_credentials(const base::CancellationToken& token) const override;

  // The ids the endpoint's models list names, sorted.
  provider_types::ProviderResult<std::vector<std::string>> fetch_models_from_api(
      const base::CancellationToken& token) const;
  // The context window the models list states for `model_name`; nothing when
  // the endpoint has no models list or does not say.
  provider_types::ProviderResult<std::optional<std::size_t>> fetch_n_ctx_from_api(
      std::string_view model_name, const base::CancellationToken& token) const;

 private:
  // The resolver of this provider's limits, with the configured models' own.
  provider_types::ContextLimitResolver context_limit_resolver() const;
  const provider_types::ModelInfo* declared_model(std::string_view model_name) const;
  bool uses_responses_api(std::string_view model_name) const;
  provider_types::ProviderResult<base::Json> chat_completions_body(const provider_types::ModelConfig& model_config,
                                                                   const provider_types::ModelInfo* declared,
                                                                   std::string_view system,
                                                                   const std::vector<conversation::Message>& messages,
                                                                   const std::vector<mcp::Tool>& tools) const;
  // Sends `body` (the payload's JSON text) to `path` inside the retry loop;
  // the log entry records a final failure.
  provider_types::ProviderResult<net::StreamingResponse> send_with_retry(
      const provider_types::ModelConfig& model_config, const std::string& path, const std::string& body,
      provider_types::request_log::Handle& log, const base::CancellationToken& token) const;
  provider_types::ProviderResult<provider_types::MessageStream> stream_chat_payload(
      const provider_types::ModelConfig& model_config, const base::Json& body,
      const base::CancellationToken& token) const;

  ApiClient api_client_;
  std::string base_path_;
  std::string name_;
  std::optional<std::string> organization_;
  std::optional<std::string> project_;
  std::optional<std::vector<provider_types::ModelInfo>> custom_models_;
  std::shared_ptr<ContextLimitCache> context_limit_cache_;
  std::optional<HeaderMap> custom_headers_;
  bool supports_streaming_;
  bool skip_canonical_filtering_;
  bool preserves_thinking_;
  bool desktop_bridge_;
  std::optional<bool> dynamic_models_;
  std::chrono::milliseconds discovery_timeout_;
};

// Bare "host:port" settings get a scheme: plain HTTP for loopback, HTTPS
// for everything else.
std::string ensure_url_scheme(std::string_view text);

base::Result<ParsedBaseUrl> parse_openai_base_url(std::string_view text);

// The endpoint path of a declarative provider from its URL's path.
std::string derive_base_path(std::string_view url_path);

// "Name=value" pieces separated by ","; pieces without "=" are skipped.
HeaderMap parse_custom_headers(std::string text);

// The "meta"."n_ctx" of the entry for `model_name` in a models list; a list
// of one entry answers for any name, as single-model servers list theirs
// under an id of their own.
std::optional<std::size_t> parse_n_ctx_from_models(const base::Json& document, std::string_view model_name);

}  // namespace nuvex::providers
