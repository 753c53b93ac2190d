// Model listing, context-window discovery and credential refresh of
// OpenAiProvider.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancellation.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "provider_types/context_limit.hpp"
#include "providers/http_status.hpp"
#include "providers/openai.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelInfo;
namespace codec = base::codec;

// llama.cpp-style servers put the context window of each listed model in "meta".
struct ListedModelMeta {
  Loose<std::uint64_t> n_ctx;
};
struct ListedModel {
  Loose<std::string> id;
  Loose<ListedModelMeta> meta;
};
struct ListedModels {
  Loose<std::vector<Loose<ListedModel>>> data;
};

constexpr auto kListedModelMeta =
    codec::record<ListedModelMeta>("ListedModelMeta", codec::defaulted("n_ctx", &ListedModelMeta::n_ctx)).objects_only();
constexpr auto kListedModel = codec::record<ListedModel>("ListedModel", codec::defaulted("id", &ListedModel::id),
                                                         codec::defaulted("meta", &ListedModel::meta))
                                  .objects_only();
constexpr auto kListedModels =
    codec::record<ListedModels>("ListedModels", codec::defaulted("data", &ListedModels::data)).objects_only();

base::Result<ListedModelMeta> from_json(Json& v, base::Tag<ListedModelMeta>) { return codec::read(kListedModelMeta, v); }
base::Result<ListedModel> from_json(Json& v, base::Tag<ListedModel>) { return codec::read(kListedModel, v); }
base::Result<ListedModels> from_json(Json& v, base::Tag<ListedModels>) { return codec::read(kListedModels, v); }

// Long enough not to hammer a failing endpoint on every turn, short enough
// for a restarted server to be noticed.
constexpr std::chrono::seconds kFailedDiscoveryRetryAfter{60};

// The whole body; the error is the transport's own text.
base::Result<std::string> read_body(net::StreamingResponse& response, const base::CancellationToken& token) {
  std::string body;
  while (auto piece = response.body.next(token)) {
    if (!*piece) return std::unexpected(std::move(*piece).error());
    if (kDefaultBodyLimit - body.size() < (*piece)->size())
      return base::fail(fmt::format("response body exceeds the {} byte limit", kDefaultBodyLimit));
    body += **piece;
  }
  if (token.is_cancelled()) return base::fail("request cancelled");
  return body;
}

ProviderResult<net::StreamingResponse> get_models(const OpenAiProvider& provider,
                                                  const base::CancellationToken& token) {
  const std::string path = OpenAiProvider::map_base_path(provider.base_path(), "models", "v1/models");
  auto response = provider.api_client().request(path).response_get(token);
  if (!response) return std::unexpected(ProviderError::from_error(response.error()));
  return std::move(*response);
}

using Probed = ProviderResult<std::optional<std::size_t>>;

constexpr std::string_view kDiscoveryTimedOut = "Context-limit discovery timed out";

// `fetch_n_ctx_from_api` cut off at `deadline`.
Probed probe_n_ctx(const OpenAiProvider& provider, std::string_view model_name, base::Clock::time_point deadline,
                   const base::CancellationToken& token) {
  const base::CancellationToken probe = token.child_with_deadline(deadline);
  auto result = provider.fetch_n_ctx_from_api(model_name, probe);
  const bool timed_out = probe.is_cancelled() && !token.is_cancelled();
  // An answer that made it in just as the time ran out is still an answer.
  if (!result && timed_out) return std::unexpected(ProviderError::request_failed(std::string(kDiscoveryTimedOut)));
  return result;
}

// What a look-up answers from a cache entry; nothing when the entry is a
// failure old enough to probe again.
std::optional<std::optional<std::size_t>> cached_answer(const CachedContextLimit& entry) {
  if (const auto* found = std::get_if<CachedContextLimit::Discovered>(&entry.value)) return found->limit;
  const auto& failed = std::get<CachedContextLimit::Failed>(entry.value);
  if (std::chrono::steady_clock::now() - failed.at < kFailedDiscoveryRetryAfter) return std::optional<std::size_t>{};
  return std::nullopt;
}

// Stores the outcome of a fresh probe, made at `at`, and returns what its
// prober answers. Called with the cache's lock held.
Probed remember(ContextLimitCache& cache, const std::string& key, Probed probed,
                std::chrono::steady_clock::time_point at) {
  CachedContextLimit entry;
  if (probed) {
    entry.value = CachedContextLimit::Discovered{*probed};
  } else if (probed.error().kind() == ProviderError::Kind::EndpointNotFound) {
    entry.value = CachedContextLimit::Discovered{std::nullopt};
    probed = std::optional<std::size_t>{};
  } else {
    entry.value = CachedContextLimit::Failed{at};
  }
  cache.entries.insert_or_assign(key, std::move(entry));
  return probed;
}

// The outcome of a probe running ahead, as its own prober would have seen
// it, and when it came: the caller's cancel and the probe's bound end the
// wait as they would have ended the request. Nothing when the probe was
// dropped unrun.
struct Awaited {
  Probed outcome;
  std::chrono::steady_clock::time_point at;
};

std::optional<Awaited> await_pending(PendingContextLimit& pending, const base::CancellationToken& token) {
  std::unique_lock lock(pending.mutex);
  auto waited =
      base::cancellable_wait(lock, pending.settled_cv, token, pending.deadline, [&] { return pending.settled; });
  if (waited) {
    if (!pending.outcome) return std::nullopt;
    return Awaited{*pending.outcome, pending.settled_at};
  }
  const auto now = std::chrono::steady_clock::now();
  if (waited.error() == base::WaitError::Cancelled)
    return Awaited{std::unexpected(ProviderError::from_error(base::Error("request cancelled"))), now};
  return Awaited{std::unexpected(ProviderError::request_failed(std::string(kDiscoveryTimedOut))), now};
}

// The probe of one pending entry. Dropped before it settles (the work never
// ran), it withdraws the entry, so later look-ups probe themselves.
class PendingProbe {
 public:
  PendingProbe(std::shared_ptr<ContextLimitCache> cache, std::string key, std::shared_ptr<PendingContextLimit> pending)
      : cache_(std::move(cache)), key_(std::move(key)), pending_(std::move(pending)) {}
  PendingProbe(PendingProbe&&) noexcept = default;
  PendingProbe& operator=(PendingProbe&&) = delete;
  ~PendingProbe() {
    if (pending_) settle(std::nullopt);
  }

  const std::string& key() const { return key_; }
  base::Clock::time_point deadline() const { return pending_->deadline; }

  void settle(std::optional<Probed> outcome) {
    if (!outcome) {
      std::lock_guard lock(cache_->mutex);
      if (auto it = cache_->pending.find(key_); it != cache_->pending.end() && it->second == pending_)
        cache_->pending.erase(it);
    }
    {
      std::lock_guard lock(pending_->mutex);
      pending_->outcome = std::move(outcome);
      pending_->settled_at = std::chrono::steady_clock::now();
      pending_->settled = true;
    }
    pending_->settled_cv.notify_all();
    pending_.reset();
  }

 private:
  std::shared_ptr<ContextLimitCache> cache_;
  std::string key_;
  std::shared_ptr<PendingContextLimit> pending_;
};

// The cached, pending or probed limit of `model_name`. Only a fresh probe
// failure is an error, and only for the look-up that probed or took up the
// pending probe, so the resolver warns once per failed probe rather than on
// each cached miss.
Probed discover_context_limit(const OpenAiProvider& provider, std::string_view model_name,
                              const base::CancellationToken& token) {
  ContextLimitCache& cache = *provider.context_limit_cache();
  const std::string key(model_name);
  std::shared_ptr<PendingContextLimit> pending;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      if (auto answer = cached_answer(it->second)) return *answer;
    }
    if (auto it = cache.pending.find(key); it != cache.pending.end()) pending = it->second;
  }
  if (pending) {
    if (auto awaited = await_pending(*pending, token)) {
      std::lock_guard lock(cache.mutex);
      if (auto it = cache.pending.find(key); it != cache.pending.end() && it->second == pending) {
        cache.pending.erase(it);
        return remember(cache, key, std::move(awaited->outcome), awaited->at);
      }
      // Another look-up took it up first.
      if (auto it = cache.entries.find(key); it != cache.entries.end()) {
        if (auto answer = cached_answer(it->second)) return *answer;
      }
    }
  }
  // The lock is not held across the request: a slow endpoint must not hold
  // up look-ups of other models. Two simultaneous misses both probe.
  auto probed = probe_n_ctx(provider, model_name, base::Clock::now() + provider.discovery_timeout(), token);
  std::lock_guard lock(cache.mutex);
  return remember(cache, key, std::move(probed), std::chrono::steady_clock::now());
}

}  // namespace

std::optional<std::size_t> parse_n_ctx_from_models(const Json& document, std::string_view model_name) {
  const auto listing = read_loose<ListedModels>(document);
  if (!listing || !listing->data) return std::nullopt;
  const auto& list = *listing->data;
  const auto named = std::ranges::find_if(list, [&](const Loose<ListedModel>& entry) {
    return entry && entry->id && *entry->id == model_name;
  });
  const Loose<ListedModel>* entry = nullptr;
  if (named != list.end()) entry = &*named;
  else if (list.size() == 1) entry = &list[0];
  if (!entry || !*entry || !(*entry)->meta || !(*entry)->meta->n_ctx) return std::nullopt;
  return static_cast<std::size_t>(*(*entry)->meta->n_ctx);
}

ProviderResult<std::vector<std::string>> OpenAiProvider::fetch_models_from_api(
    const base::CancellationToken& token) const {
  auto response = get_models(*this, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status == 404) {
    const std::string content_type(response->header("content-type").value_or(""));
    auto body = read_body(*response, token);
    return std::unexpected(
        ProviderError::endpoint_not_found(body ? decode_body_text(*body, content_type) : std::string()));
  }
  auto ok = handle_status(std::move(*response), token);
  if (!ok) return std::unexpected(std::move(ok).error());
  auto body = read_body(*ok, token);
  if (!body)
    return std::unexpected(
        ProviderError::network_error(fmt::format("Failed to read response body: {}", body.error().message())));
  auto document = base::parse_json(*body);
  // A server without a models list often answers with its web page.
  if (!document)
    return std::unexpected(ProviderError::endpoint_not_found(
        fmt::format("Response body is not valid JSON: {}", document.error().message())));
  if (auto listing = read_loose<ModelListing>(*document); listing && listing->error.sent) {
    std::string text = "unknown error";
    if (listing->error && listing->error->message) text = *listing->error->message;
    return std::unexpected(ProviderError::authentication(std::move(text)));
  }
  return parse_model_ids(*document);
}

ProviderResult<std::optional<std::size_t>> OpenAiProvider::fetch_n_ctx_from_api(
    std::string_view model_name, const base::CancellationToken& token) const {
  auto response = get_models(*this, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status == 404) return std::nullopt;
  auto document = handle_response(std::move(*response), token);
  if (!document) {
    const ProviderError& error = document.error();
    if (error.kind() == ProviderError::Kind::RequestFailed && error.text().find("not valid JSON") != std::string::npos)
      return std::unexpected(ProviderError::endpoint_not_found(error.display()));
    return std::unexpected(std::move(document).error());
  }
  return parse_n_ctx_from_models(*document, model_name);
}

ProviderResult<std::vector<std::string>> OpenAiProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  return listing_with_configured_models(name_, custom_models_, dynamic_models_,
                                        [&] { return fetch_models_from_api(token); });
}

ProviderResult<std::vector<ModelInfo>> OpenAiProvider::fetch_supported_model_info(
    const base::CancellationToken& token) const {
  auto ids = fetch_supported_models(token);
  if (!ids) return std::unexpected(std::move(ids).error());
  return provider_types::merge_configured_model_info(name_, *ids, custom_models_.value_or(std::vector<ModelInfo>{}));
}

provider_types::ContextLimitResolver OpenAiProvider::context_limit_resolver() const {
  return provider_types::ContextLimitResolver(name_).with_configured_limits(configured_context_limits(custom_models_));
}

std::size_t OpenAiProvider::get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                              const base::CancellationToken& token) const {
  return context_limit_resolver().resolve(model_name, explicit_limit,
                                          [&] { return discover_context_limit(*this, model_name, token); });
}

std::move_only_function<void(const base::CancellationToken&)> OpenAiProvider::context_limit_probe(
    std::string_view model_name, std::optional<std::size_t> explicit_limit) const {
  if (!context_limit_resolver().discovers(model_name, explicit_limit)) return {};
  std::string key(model_name);
  auto pending = std::make_shared<PendingContextLimit>(base::Clock::now() + discovery_timeout_);
  {
    std::lock_guard lock(context_limit_cache_->mutex);
    auto& cache = *context_limit_cache_;
    if (auto it = cache.entries.find(key); it != cache.entries.end() && cached_answer(it->second)) return {};
    if (!cache.pending.emplace(key, pending).second) return {};
  }
  return [this, probe = PendingProbe(context_limit_cache_, std::move(key), std::move(pending))](
             const base::CancellationToken& token) mutable {
    probe.settle(probe_n_ctx(*this, probe.key(), probe.deadline(), token));
  };
}

ProviderResult<void> OpenAiProvider::refresh_credentials(const base::CancellationToken& token) const {
  if (auto refreshed = api_client_.refresh_credentials(token); !refreshed)
    return std::unexpected(ProviderError::authentication(refreshed.error().full_message()));
  return {};
}

}  // namespace nuvex::providers
