#include "providers/gcp_vertex_ai/provider.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/http_status.hpp"
#include "net/url.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry_policy.hpp"
#include "provider_types/retry_wait.hpp"
#include "providers/gcp_vertex_ai.hpp"
#include "providers/host_rule.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"

namespace nuvex::providers::gcp_vertex_ai {

namespace {

using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace log = base::log;
namespace request_log = provider_types::request_log;

constexpr const char* kRateLimitDocs =
    "See https://cloud.google.com/vertex-ai/generative-ai/docs/error-code-429 for more information.";
constexpr const char* kOverloadedMessage =
    "Vertex AI Provider API is temporarily overloaded. This is similar to a rate limit error but indicates backend "
    "processing capacity issues.";

std::string status_text(int status) {
  const auto reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// One path segment: "@" and ":" stay, since they separate a model's
// version and operation; everything outside the unreserved set is encoded.
std::string path_segment(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == ':') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

provider_types::retry::RetryConfig load_retry_config(const ProviderSettings& settings) {
  provider_types::retry::RetryConfig config{6, 5000, 2.0, 320000, false};
  auto read = [&](const char* key) { return settings.param(key); };
  if (auto v = read("GCP_MAX_RETRIES")) config.max_retries = parse_number<std::uint64_t>(*v).value_or(6);
  if (auto v = read("GCP_INITIAL_RETRY_INTERVAL_MS"))
    config.initial_retry_interval_ms = parse_number<std::uint64_t>(*v).value_or(5000);
  if (auto v = read("GCP_BACKOFF_MULTIPLIER")) config.backoff_multiplier = parse_number<double>(*v).value_or(2.0);
  if (auto v = read("GCP_MAX_RETRY_INTERVAL_MS"))
    config.max_retry_interval_ms = parse_number<std::uint64_t>(*v).value_or(320000);
  return config;
}

std::string determine_location(const ProviderSettings& settings) {
  auto value = settings.param("GCP_LOCATION");
  if (value && !base::trim_white_space(*value).empty()) return *value;
  return "us-central1";
}

bool is_valid_location(std::string_view location) {
  if (location == "global") return true;
  if (location.empty()) return false;
  for (const char c : location) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Waits out one back-off, told like any long wait of a model call (this
// loop's grow to minutes); false when the call was cancelled meanwhile.
bool back_off(const provider_types::retry::RetryConfig& config, std::uint64_t attempt,
              const base::CancellationToken& token) {
  if (provider_types::retry::skip_backoff()) return !token.is_cancelled();
  const auto delay = config.delay_for_attempt(attempt);
  provider_types::tell_retry_wait({delay, attempt, config.max_retries});
  return base::sleep_for(delay, token);
}

}  // namespace

const std::vector<std::string>& known_models() {
  static const std::vector<std::string> models = {
      "claude-opus-4-6",          "claude-sonnet-4-6",         "claude-opus-4-5@20251101", "claude-sonnet-4-5@20250929",
      "claude-opus-4-1@20250805", "claude-haiku-4-5@20251001", "claude-opus-4@20250514",   "claude-sonnet-4@20250514",
      "gemini-3.1-flash-lite",    "gemini-3.1-pro-preview",    "gemini-3-flash-preview",   "gemini-2.5-pro",
      "gemini-2.5-flash",         "gemini-2.5-flash-lite"};
  return models;
}

std::string GcpVertexAIError::display() const {
  return (kind == Kind::InvalidUrl ? "Invalid URL configuration: " : "Authentication error: ") + text;
}

std::string host_for_location(std::string_view location) {
  if (location == "global") return kGlobalEndpoint;
  return fmt::format("https://{}-aiplatform.googleapis.com", location);
}

std::string rate_limit_error_message(std::string_view body) {
  if (body.find("Exceeded the Provisioned Throughput") != std::string_view::npos)
    return std::string("Exceeded the Provisioned Throughput: ") + kRateLimitDocs;
  return std::string("Pay-as-you-go resource exhausted: ") + kRateLimitDocs;
}

GcpVertexAIProvider::GcpVertexAIProvider(VertexSettings settings, std::shared_ptr<gcp::GcpAuth> auth)
    : settings_(std::move(settings)),
      host_(settings_.endpoint ? *settings_.endpoint : host_for_location(settings_.location)),
      auth_(std::move(auth)),
      request_hook_(session_context::session_id_request_builder()) {}

std::expected<std::string, GcpVertexAIError> GcpVertexAIProvider::build_request_url(const ModelConfig& model_config,
                                                                                    const ModelProvider& publisher,
                                                                                    std::string_view location,
                                                                                    bool streaming) const {
  const std::string base = location == settings_.location ? host_
                           : settings_.endpoint           ? *settings_.endpoint
                                                          : host_for_location(location);
  auto url = net::Url::parse(base);
  if (!url) return std::unexpected(GcpVertexAIError{GcpVertexAIError::Kind::InvalidUrl, url.error().message()});
  if (!url->host() || url->host()->empty())
    return std::unexpected(GcpVertexAIError{GcpVertexAIError::Kind::InvalidUrl, "Vertex AI host cannot be a base URL"});
  const bool anthropic = publisher.is_anthropic();
  const char* operation = anthropic ? (streaming ? "streamRawPredict" : "rawPredict")
                                    : (streaming ? "streamGenerateContent" : "generateContent");
  const std::string path =
      fmt::format("/{}/projects/{}/locations/{}/publishers/{}/models/{}", anthropic ? "v1" : "v1beta1",
                  path_segment(settings_.project_id), path_segment(location), path_segment(publisher.as_str()),
                  path_segment(model_config.model_name + ":" + operation));
  url->remove_query();
  url->remove_fragment();
  if (auto set = url->set_path(path); !set)
    return std::unexpected(GcpVertexAIError{GcpVertexAIError::Kind::InvalidUrl, set.error().message()});
  if (streaming && !anthropic) {
    if (auto added = url->append_query("alt=sse"); !added)
      return std::unexpected(GcpVertexAIError{GcpVertexAIError::Kind::InvalidUrl, added.error().message()});
  }
  auto text = url->text();
  if (!text) return std::unexpected(GcpVertexAIError{GcpVertexAIError::Kind::InvalidUrl, text.error().message()});
  return std::move(*text);
}

std::expected<std::string, GcpVertexAIError> GcpVertexAIProvider::get_auth_header(
    const base::CancellationToken& token) const {
  auto got = auth_->get_token(token);
  if (!got) return std::unexpected(GcpVertexAIError{GcpVertexAIError::Kind::AuthFailure, got.error().display()});
  return "Bearer " + got->access_token;
}

ProviderResult<net::StreamingResponse> GcpVertexAIProvider::send_request_with_retry(
    const std::string& url, const base::Json& payload, const ModelConfig& model_config,
    const base::CancellationToken& token) const {
  const auto& retry = settings_.retry;
  const std::uint64_t max = retry.max_retries;
  std::uint64_t rate_limited = 0;
  std::uint64_t overloaded = 0;
  std::optional<ProviderError> last_retryable;
  bool reloaded = false;
  const std::string body = base::to_compact(payload);

  while (true) {
    auto header = get_auth_header(token);
    if (!header) {
      if (reloaded) return std::unexpected(ProviderError::authentication(header.error().display()));
      reloaded = true;
      if (auto reload = auth_->refresh_credentials(token); !reload) {
        const GcpVertexAIError failure{GcpVertexAIError::Kind::AuthFailure, reload.error().display()};
        return std::unexpected(ProviderError::authentication(failure.display()));
      }
      log::info("gcloud token exchange failed (" + header.error().display() + "); reloaded credentials and retrying");
      continue;
    }

    net::HttpRequest request{.method = "POST",
                             .url = url,
                             .headers = {{"Content-Type", "application/json"}, {"Authorization", *header}},
                             .body = body,
                             .connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout)};
    if (model_config.request_headers) {
      for (const auto& [name, value] : *model_config.request_headers) request.headers.emplace_back(name, value);
    }
    if (auto hooked = request_hook_->apply(request); !hooked)
      return std::unexpected(ProviderError::execution_error(hooked.error().message()));

    auto sent = http_status::send_bounded(client_, request, settings_.request_timeout, token);
    if (!sent) return std::unexpected(std::move(sent).error());
    const int status = sent->status;

    if (status == 429 || status == kStatusApiOverloaded) {
      auto& count = status == 429 ? rate_limited : overloaded;
      ++count;
      if (count > max) {
        if (last_retryable) return std::unexpected(std::move(*last_retryable));
        return std::unexpected(
            ProviderError::rate_limit_exceeded(fmt::format("Exceeded max retries ({}) for {}", max, status)));
      }
      std::string message = kOverloadedMessage;
      if (status == 429) message = rate_limit_error_message(read_error_body(std::move(*sent), token).value_or(""));
      log::warn(fmt::format("{} (attempt {}/{}): {}", status, count, max, message));
      last_retryable = ProviderError::rate_limit_exceeded(message);
      if (!back_off(retry, count, token)) return std::unexpected(std::move(*last_retryable));
      continue;
    }
    if (status == 200) return std::move(*sent);
    if (status == 401 || status == 403) {
      const std::string failed = "Authentication failed with status: " + status_text(status);
      if (reloaded) return std::unexpected(ProviderError::authentication(failed));
      reloaded = true;
      if (auto reload = auth_->refresh_credentials(token); !reload) {
        log::warn(fmt::format("Failed to reload gcloud credentials after {}: {}", status_text(status),
                              reload.error().display()));
        return std::unexpected(ProviderError::authentication(failed));
      }
      log::info(fmt::format("Vertex AI returned {}; reloaded gcloud credentials and retrying", status_text(status)));
      continue;
    }
    const std::string reply_url = sent->url;
    const auto text = read_error_body(std::move(*sent), token);
    std::optional<base::Json> json;
    if (text) {
      auto parsed = base::Json::parse(*text, nullptr, false);
      if (!parsed.is_discarded()) json = std::move(parsed);
    }
    return std::unexpected(map_http_error_to_provider_error(status, json, sanitize_url(reply_url)));
  }
}

ProviderResult<net::StreamingResponse> GcpVertexAIProvider::post_stream_with_location(
    const ModelConfig& model_config, const RequestContext& request, std::string_view location,
    const base::CancellationToken& token) const {
  auto url = build_request_url(model_config, request.model.provider(), location, true);
  if (!url) return std::unexpected(ProviderError::request_failed(url.error().display()));
  return send_request_with_retry(*url, request.payload, model_config, token);
}

ProviderResult<net::StreamingResponse> GcpVertexAIProvider::post_stream(const ModelConfig& model_config,
                                                                        const RequestContext& request,
                                                                        const base::CancellationToken& token) const {
  auto first = post_stream_with_location(model_config, request, settings_.location, token);
  const std::string known = request.model.known_location();
  if (known == settings_.location || first || first.error().kind() != ProviderError::Kind::RequestFailed) return first;
  log::warn(fmt::format("Trying known location {} for {} instead of {}: {}", known, model_config.model_name,
                        settings_.location, first.error().text()));
  return post_stream_with_location(model_config, request, known, token);
}

ProviderResult<provider_types::MessageStream> GcpVertexAIProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  auto request = create_request(model_config, system, messages, tools);
  if (!request) return std::unexpected(ProviderError::from_error(request.error()));
  const ModelProvider publisher = request->model.provider();
  if (publisher.is_anthropic() && request->payload.is_object()) request->payload["stream"] = true;

  auto opened = request_log::start_log(model_config, request->payload);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  auto response = post_stream(model_config, *request, token);
  if (!response) {
    (void)request_log::error(log, response.error());
    return std::unexpected(std::move(response).error());
  }
  return logged(response_to_streaming_message(reply_lines(std::move(*response)), publisher), std::move(log));
}

}  // namespace nuvex::providers::gcp_vertex_ai

namespace nuvex::providers {

base::Result<std::shared_ptr<provider_types::Provider>> GcpVertexAIProviderDef::from_env(
    const ProviderSettings& settings) {
  using namespace gcp_vertex_ai;
  auto project = settings.param("GCP_PROJECT_ID");
  if (!project) return std::unexpected(project.error().into_error());

  VertexSettings vertex;
  vertex.project_id = std::move(*project);
  vertex.location = determine_location(settings);
  if (!is_valid_location(vertex.location)) {
    return base::fail(
        fmt::format("GCP_LOCATION must be \"global\" or letters, digits and hyphens: {}", vertex.location));
  }
  if (auto endpoint = settings.param("GCP_VERTEX_ENDPOINT"); endpoint && !endpoint->empty()) {
    NUVEX_TRY(require_https_unless_loopback(*endpoint, "GCP_VERTEX_ENDPOINT"));
    vertex.endpoint = std::move(*endpoint);
  }
  if (auto host = settings.param("GCP_RESOURCE_MANAGER_HOST"); host && !host->empty()) {
    NUVEX_TRY(require_https_unless_loopback(*host, "GCP_RESOURCE_MANAGER_HOST"));
    vertex.resource_manager_host = std::move(*host);
  }
  // The metadata server is the last source of credentials unless switched off.
  const auto metadata_switch = settings.param("NUVEX_GCE_METADATA");
  if (!metadata_switch || !base::equal_ignoring_ascii_case(base::trim_white_space(*metadata_switch), "false")) {
    auto host = settings.param("GCE_METADATA_HOST");
    vertex.metadata_base =
        NUVEX_TRY(gcp::metadata_base_for_host(host && !host->empty() ? *host : std::string(gcp::kDefaultMetadataHost)));
  }
  vertex.retry = load_retry_config(settings);

  auto auth = gcp::GcpAuth::create({.metadata_base = vertex.metadata_base});
  if (!auth) return base::fail(auth.error().display());
  return std::make_shared<GcpVertexAIProvider>(std::move(vertex), std::move(*auth));
}

}  // namespace nuvex::providers
