#include "core/otel/tracing/langfuse.hpp"

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "net/http_error.hpp"
#include "net/http_status.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"
#include "store/config/config.hpp"

namespace nuvex::otel::tracing {

namespace codec = base::codec;

namespace {

constexpr auto kDefaultShutdownLimit = std::chrono::milliseconds(5000);
constexpr std::string_view kRedacted = "[REDACTED]";

constexpr auto kSuccessFields = codec::record<LangfuseIngestionSuccess>(
    "LangfuseIngestionSuccess", codec::required("id", &LangfuseIngestionSuccess::id),
    codec::required("status", &LangfuseIngestionSuccess::status));

constexpr auto kErrorFields = codec::record<LangfuseIngestionError>(
    "LangfuseIngestionError", codec::required("id", &LangfuseIngestionError::id),
    codec::required("status", &LangfuseIngestionError::status),
    codec::optional("message", &LangfuseIngestionError::message),
    codec::optional("error", &LangfuseIngestionError::error));

constexpr auto kResponseFields = codec::record<LangfuseIngestionResponse>(
    "LangfuseIngestionResponse", codec::required("successes", &LangfuseIngestionResponse::successes),
    codec::required("errors", &LangfuseIngestionResponse::errors));

std::string status_text(int status) {
  const auto reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The kind of a flush's failure, for the log line's error.type.
std::string_view error_type(const base::Error& error) {
  if (error.find<net::HttpError>()) return "HttpError";
  if (error.find<net::UrlError>()) return "UrlError";
  return "LangfuseError";
}

std::optional<std::string> process_env(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

// A variable whose value is not UTF-8 counts as unset.
std::optional<std::string> text_variable(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

struct Slot {
  std::mutex mu;
  std::shared_ptr<LangfuseBatchManager> manager;
  std::unique_ptr<LangfuseSender> sender;
  std::optional<std::size_t> span_consumer;
  bool built = false;
};

Slot& slot() {
  static auto* const kept = new Slot;  // the sender thread may outlive statics
  return *kept;
}

}  // namespace

base::Json to_json(const LangfuseIngestionSuccess& s) { return codec::write(kSuccessFields, s); }
base::Result<LangfuseIngestionSuccess> from_json(base::Json& v, base::Tag<LangfuseIngestionSuccess>) {
  return codec::read(kSuccessFields, v);
}
base::Json to_json(const LangfuseIngestionError& e) { return codec::write(kErrorFields, e); }
base::Result<LangfuseIngestionError> from_json(base::Json& v, base::Tag<LangfuseIngestionError>) {
  return codec::read(kErrorFields, v);
}

base::Result<LangfuseIngestionResponse> parse_ingestion_response(std::string_view text) {
  auto json = NUVEX_TRY(base::parse_json(text));
  return codec::read(kResponseFields, json);
}

std::optional<LangfuseSettings> langfuse_settings(const EnvLookup& env) {
  auto public_key = text_variable(env, "LANGFUSE_PUBLIC_KEY");
  if (!public_key) public_key = text_variable(env, "LANGFUSE_INIT_PROJECT_PUBLIC_KEY");
  auto secret_key = text_variable(env, "LANGFUSE_SECRET_KEY");
  if (!secret_key) secret_key = text_variable(env, "LANGFUSE_INIT_PROJECT_SECRET_KEY");
  if (!public_key || public_key->empty() || !secret_key || secret_key->empty()) return std::nullopt;
  std::optional<std::string> base_url;
  for (const char* name : {"LANGFUSE_URL", "LANGFUSE_BASE_URL", "LANGFUSE_HOST"})
    if (!base_url) base_url = text_variable(env, name);
  return LangfuseSettings{std::move(*public_key), std::move(*secret_key),
                          base_url ? std::move(*base_url) : std::string(kDefaultLangfuseUrl)};
}

LangfuseBatchManager::LangfuseBatchManager(LangfuseSettings settings, std::size_t max_events)
    : settings_(std::move(settings)),
      max_events_(max_events == 0 ? 1 : max_events),
      client_([&] {
        net::HttpClientOptions options;
        // An https base never follows a redirect to plain http with the keys.
        options.https_only = settings_.base_url.starts_with("https:");
        return options;
      }()) {}

void LangfuseBatchManager::add_event(std::string_view event_type, base::Json body) {
  base::Json event = base::Json::object();
  event["id"] = base::uuid_v4();
  event["timestamp"] = base::format_rfc3339_utc_offset(std::chrono::system_clock::now());
  event["type"] = std::string(event_type);
  event["body"] = std::move(body);
  std::lock_guard lock(mu_);
  batch_.push_back(std::move(event));
  if (batch_.size() > max_events_) {
    batch_.pop_front();
    ++dropped_;
  }
}

bool LangfuseBatchManager::is_empty() const {
  std::lock_guard lock(mu_);
  return batch_.empty();
}

std::size_t LangfuseBatchManager::queued() const {
  std::lock_guard lock(mu_);
  return batch_.size();
}

std::size_t LangfuseBatchManager::take_dropped() {
  std::lock_guard lock(mu_);
  return std::exchange(dropped_, 0);
}

base::Result<void> LangfuseBatchManager::send() { return send_within(kRequestLimit); }

base::Result<void> LangfuseBatchManager::send_within(std::chrono::milliseconds limit,
                                                      const base::CancellationToken& token) {
  std::lock_guard flushing(flush_mu_);
  return flush(std::min<std::chrono::milliseconds>(limit, kRequestLimit), token);
}

void LangfuseBatchManager::put_back(std::deque<base::Json> events) {
  std::lock_guard lock(mu_);
  // Events queued during the flush are newer: the batch goes in front.
  for (auto& event : batch_) events.push_back(std::move(event));
  batch_ = std::move(events);
  while (batch_.size() > max_events_) {
    batch_.pop_front();
    ++dropped_;
  }
}

std::string LangfuseBatchManager::redact(std::string text) const {
  const std::string credentials =
      base::base64_encode(settings_.public_key + ":" + settings_.secret_key);
  for (const std::string& secret : {credentials, settings_.secret_key}) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

base::Result<void> LangfuseBatchManager::flush(std::chrono::milliseconds limit, const base::CancellationToken& token) {
  std::deque<base::Json> taken;
  {
    std::lock_guard lock(mu_);
    if (batch_.empty()) return {};
    taken.swap(batch_);
  }
  // Whatever goes wrong below, the batch stays queued unless the reply says
  // otherwise.
  bool keep = true;
  struct PutBack {
    LangfuseBatchManager& self;
    std::deque<base::Json>& taken;
    bool& keep;
    ~PutBack() {
      if (keep) self.put_back(std::move(taken));
    }
  } put_back_on_exit{*this, taken, keep};

  base::Json body = base::Json::object();
  body["batch"] = base::Json::array();
  for (const auto& event : taken) body["batch"].push_back(event);

  auto base = net::Url::parse(settings_.base_url);
  if (!base) return base::fail("Invalid base URL: " + redact(base.error().message()));
  auto endpoint = base->join("api/public/ingestion");
  if (!endpoint) return base::fail("Failed to construct endpoint URL: " + redact(endpoint.error().message()));
  const std::string scheme = endpoint->scheme();
  const auto host = endpoint->host();
  if (scheme != "https" && !(scheme == "http" && host && net::is_loopback_host(*host)))
    return base::fail("Langfuse URL must be an https URL (plain http only for a loopback host)");
  auto url = endpoint->text();
  if (!url) return base::fail("Failed to construct endpoint URL: " + redact(url.error().message()));

  net::HttpRequest request{
      .method = "POST",
      .url = std::move(*url),
      .headers = {{"Authorization", "Basic " + base::base64_encode(settings_.public_key + ":" +
                                                                    settings_.secret_key)},
                  {"Content-Type", "application/json"}},
      .body = base::to_compact(body),
      .timeout = limit,
      // A redirect keeps the batch rather than turning into a GET without it.
      .keep_method_on_redirect = true,
  };
  auto response = client_.send(request, token);
  if (!response) {
    const base::Error& error = response.error();
    std::string text = redact(error.full_message());
    if (const auto* http = error.find<net::HttpError>()) {
      net::HttpError kept = *http;
      kept.message = redact(std::move(kept.message));
      kept.url.reset();
      return std::unexpected(base::Error::of(std::move(kept), std::move(text)));
    }
    return std::unexpected(base::Error(std::move(text)));
  }
  const int status = response->status;
  if (status >= 200 && status < 300) {
    auto reply = parse_ingestion_response(response->body);
    if (!reply) return std::unexpected(base::Error(redact(reply.error().full_message())));
    for (const auto& item : reply->errors) {
      const std::string error_value = item.error ? base::to_compact(*item.error) : "null";
      base::log::error("Partial failure in batch ingestion",
                       {{"id", item.id},
                        {"status", static_cast<std::int64_t>(item.status)},
                        {"message", item.message ? std::string_view(*item.message) : "No message"},
                        {"error", error_value}});
    }
    if (!reply->errors.empty() && reply->successes.empty())
      return base::fail("Langfuse ingestion failed for all items");
    // Items that failed go with the rest: sending them again would fail again.
    if (!reply->successes.empty()) keep = false;
    return {};
  }
  const std::string reply_text = redact(response->body);
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405: return base::fail(fmt::format("Langfuse API error: {}: {}", status_text(status), reply_text));
    default: return base::fail(fmt::format("Unexpected status code: {}: {}", status_text(status), reply_text));
  }
}

void report_flush(LangfuseBatchManager& manager, const base::Result<void>& outcome) {
  if (!outcome) {
    const base::Error& error = outcome.error();
    base::log::error("Failed to send batch to Langfuse",
                     {{"error.msg", error.message()}, {"error.type", error_type(error)}});
  }
  if (const std::size_t dropped = manager.take_dropped())
    base::log::warn("Langfuse queue full: dropped the oldest events",
                    {{"dropped", static_cast<std::int64_t>(dropped)},
                     {"limit", static_cast<std::int64_t>(kMaxQueuedEvents)}});
}

LangfuseSender::LangfuseSender(std::shared_ptr<LangfuseBatchManager> manager, std::chrono::milliseconds interval)
    : manager_(std::move(manager)), interval_(interval), thread_([this] { loop(); }) {}

LangfuseSender::~LangfuseSender() {
  stopping_.cancel();
  if (thread_.joinable()) thread_.join();
}

void LangfuseSender::loop() {
  // A sleep cut short means the sender is stopping; `stop` sends the rest.
  while (base::sleep_for(interval_, stopping_)) {
    auto outcome = manager_->send_within(kRequestLimit, stopping_);
    if (stopping_.is_cancelled()) return;  // the last flush reports for it
    report_flush(*manager_, outcome);
  }
}

void LangfuseSender::stop(std::chrono::steady_clock::time_point deadline) {
  stopping_.cancel();
  if (thread_.joinable()) thread_.join();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return;
  report_flush(*manager_, manager_->send_within(left));
}

std::optional<ObservationLayer> create_langfuse_observer() { return create_langfuse_observer(process_env); }

std::optional<ObservationLayer> create_langfuse_observer(const EnvLookup& env) {
  auto settings = langfuse_settings(env);
  if (!settings) return std::nullopt;
  auto& s = slot();
  std::lock_guard lock(s.mu);
  if (s.built) return std::nullopt;
  s.built = true;
  s.manager = std::make_shared<LangfuseBatchManager>(std::move(*settings));
  s.sender = std::make_unique<LangfuseSender>(s.manager);
  ObservationLayer layer(s.manager, std::make_shared<SpanTracker>());
  s.span_consumer = span::add_consumer([layer](const span::FinishedSpan& finished) mutable {
    layer.on_span_finished(finished);
  });
  return layer;
}

bool is_langfuse_enabled() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.sender != nullptr;
}

void shutdown_langfuse() {
  auto limit = config::Config::global().get_param<std::uint64_t>("otel_shutdown_timeout_ms");
  shutdown_langfuse(limit ? std::chrono::milliseconds(*limit) : kDefaultShutdownLimit);
}

void shutdown_langfuse(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_ptr<LangfuseSender> sender;
  std::optional<std::size_t> consumer;
  {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    sender = std::move(s.sender);
    consumer = std::exchange(s.span_consumer, std::nullopt);
  }
  if (!sender) return;
  // No span is taken once the last flush has begun.
  if (consumer) span::remove_consumer(*consumer);
  sender->stop(deadline);
}

}  // namespace nuvex::otel::tracing
