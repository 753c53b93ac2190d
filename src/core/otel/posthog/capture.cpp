#include "core/otel/posthog/capture.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancellation.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/time.hpp"
#include "net/http_client.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"

namespace nuvex::otel::posthog {

namespace {

// A cancelled transfer returns at once; this only bounds work that does not
// watch the token.
constexpr std::chrono::seconds kAfterCancel{1};

struct Pending {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t count = 0;
  base::CancellationToken token;
};

Pending& pending() {
  // Never destroyed: a capture cut off at exit may still be returning while
  // static destructors run.
  static auto* state = new Pending();
  return *state;
}

class PendingScope {
 public:
  PendingScope() {
    std::lock_guard lock(pending().mu);
    ++pending().count;
  }
  PendingScope(PendingScope&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  PendingScope& operator=(PendingScope&&) = delete;
  ~PendingScope() {
    if (!armed_) return;
    auto& state = pending();
    {
      std::lock_guard lock(state.mu);
      --state.count;
    }
    state.changed.notify_all();
  }

 private:
  bool armed_ = true;
};

std::string setting_or(const config::Config& config, std::string_view key, std::string_view fallback) {
  auto value = config.get_param<std::string>(key);
  if (!value || value->empty()) return std::string(fallback);
  return std::move(*value);
}

}  // namespace

base::Json to_json(const CaptureEvent& event) {
  base::Json out = base::Json::object();
  out["api_key"] = event.api_key;
  out["event"] = event.event;
  out["distinct_id"] = event.distinct_id;
  out["properties"] = event.properties.is_object() ? event.properties : base::Json::object();
  out["timestamp"] = event.timestamp;
  return out;
}

base::Result<CaptureSettings> capture_settings(const config::Config& config) {
  std::string host = setting_or(config, "NUVEX_POSTHOG_HOST", kDefaultCaptureHost);
  while (host.ends_with('/')) host.pop_back();
  auto url = net::Url::parse(host);
  if (!url) return std::unexpected(std::move(url).error().context("NUVEX_POSTHOG_HOST is not a URL"));
  const std::string scheme = url->scheme();
  const auto name = url->host();
  if (scheme != "https" && !(scheme == "http" && name && net::is_loopback_host(*name)))
    return base::fail("NUVEX_POSTHOG_HOST must be an https URL (plain http only for a loopback host)");
  return CaptureSettings{host + "/capture/", setting_or(config, "NUVEX_POSTHOG_API_KEY", "")};
}

base::Result<void> posthog_capture(std::string_view event, std::string_view distinct_id, base::Json properties) {
  PendingScope in_flight;
  const auto settings = NUVEX_TRY(capture_settings(config::Config::global()));
  if (settings.api_key.empty()) {
    static std::once_flag told;
    std::call_once(told,
                   [] { base::log::debug("Analytics events are not sent: no NUVEX_POSTHOG_API_KEY is configured"); });
    return {};
  }
  const CaptureEvent body{settings.api_key, std::string(event), std::string(distinct_id), std::move(properties),
                          base::format_rfc3339_utc_offset(std::chrono::system_clock::now())};
  net::HttpClientOptions options;
  options.https_only = settings.endpoint.starts_with("https:");
  const net::HttpClient client(std::move(options));
  net::HttpRequest request;
  request.method = "POST";
  request.url = settings.endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = base::to_compact(to_json(body));
  request.timeout = kCaptureTimeout;
  request.follow_redirects = false;
  auto sent = client.send(request, pending().token);
  if (!sent) return std::unexpected(std::move(sent).error());
  return {};
}

void spawn_capture(std::move_only_function<void()> work) {
  base::spawn([work = std::move(work), in_flight = PendingScope()]() mutable { work(); }).detach();
}

void finish_pending_captures(std::chrono::milliseconds grace) {
  auto& state = pending();
  std::unique_lock lock(state.mu);
  const bool idle = state.changed.wait_for(lock, grace, [&] { return state.count == 0; });
  lock.unlock();
  state.token.cancel();
  if (idle) return;
  lock.lock();
  state.changed.wait_for(lock, kAfterCancel, [&] { return state.count == 0; });
}

}  // namespace nuvex::otel::posthog
