#pragma once

// The LLM-tracing mirror's sender: with a public and a secret key in the
// environment the observation layer's ingestion events are queued and, every
// five seconds and once more at exit, posted in one `{"batch":[...]}` to
// <base>/api/public/ingestion with basic authentication; the per-item reply
// decides what stays queued.
//
// Settings: LANGFUSE_PUBLIC_KEY (else LANGFUSE_INIT_PROJECT_PUBLIC_KEY),
// LANGFUSE_SECRET_KEY (else LANGFUSE_INIT_PROJECT_SECRET_KEY), and the base
// URL from LANGFUSE_URL, LANGFUSE_BASE_URL or LANGFUSE_HOST, the first set
// ("http://localhost:3000" when none is); plain http only for a loopback host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/otel/tracing/observation_layer.hpp"
#include "net/http_client.hpp"

namespace nuvex::otel::tracing {

inline constexpr std::string_view kDefaultLangfuseUrl = "http://localhost:3000";
inline constexpr std::size_t kMaxQueuedEvents = 10'000;
inline constexpr auto kSendInterval = std::chrono::seconds(5);
inline constexpr auto kRequestLimit = std::chrono::seconds(10);

struct LangfuseIngestionSuccess {
  std::string id;
  std::int32_t status = 0;
};
struct LangfuseIngestionError {
  std::string id;
  std::int32_t status = 0;
  std::optional<std::string> message;
  std::optional<base::Json> error;
};
struct LangfuseIngestionResponse {
  std::vector<LangfuseIngestionSuccess> successes;
  std::vector<LangfuseIngestionError> errors;
};

// The reply of a 2xx ingestion request; both lists are required.
base::Result<LangfuseIngestionResponse> parse_ingestion_response(std::string_view text);

struct LangfuseSettings {
  std::string public_key;
  std::string secret_key;
  std::string base_url;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The settings, or nothing when either key is missing or empty.
std::optional<LangfuseSettings> langfuse_settings(const EnvLookup& env);

// The queue and its flush. `send` takes the queued events out, posts them
// without holding the queue (events queued meanwhile wait behind them) and,
// when the batch is to be kept, puts them back in front. The queue holds at
// most `max_events`: the oldest go first, counted for one warning.
class LangfuseBatchManager final : public BatchManager {
 public:
  LangfuseBatchManager(LangfuseSettings settings, std::size_t max_events = kMaxQueuedEvents);

  void add_event(std::string_view event_type, base::Json body) override;
  base::Result<void> send() override;
  bool is_empty() const override;

  // One flush bounded by `limit` (at most the request limit) and `token`.
  base::Result<void> send_within(std::chrono::milliseconds limit, const base::CancellationToken& token = {});
  std::size_t queued() const;
  // The events dropped at the bound since the last call.
  std::size_t take_dropped();

 private:
  base::Result<void> flush(std::chrono::milliseconds limit, const base::CancellationToken& token);
  void put_back(std::deque<base::Json> events);
  // The text with the credentials replaced, for anything that is logged.
  std::string redact(std::string text) const;

  LangfuseSettings settings_;
  std::size_t max_events_;
  net::HttpClient client_;
  mutable std::mutex mu_;
  std::deque<base::Json> batch_;
  std::size_t dropped_ = 0;
  // One flush at a time, so a batch put back keeps its place.
  std::mutex flush_mu_;
};

// Flushes every `kSendInterval` on a thread of its own until stopped; logs
// "Failed to send batch to Langfuse" for a failed flush and one warning for
// events dropped at the bound.
class LangfuseSender {
 public:
  explicit LangfuseSender(std::shared_ptr<LangfuseBatchManager> manager,
                          std::chrono::milliseconds interval = kSendInterval);
  ~LangfuseSender();
  LangfuseSender(const LangfuseSender&) = delete;
  LangfuseSender& operator=(const LangfuseSender&) = delete;

  // Ends the loop (a flush under way is cancelled and its batch kept), then
  // flushes what is queued once more within `deadline`.
  void stop(std::chrono::steady_clock::time_point deadline);

 private:
  void loop();

  std::shared_ptr<LangfuseBatchManager> manager_;
  std::chrono::milliseconds interval_;
  base::CancellationToken stopping_;
  std::thread thread_;
};

// Logs a failed flush and the events dropped since the last report.
void report_flush(LangfuseBatchManager& manager, const base::Result<void>& outcome);

// With the keys set: starts the sender, installs the layer as a consumer of
// finished spans and returns it for the log subscriber. Nothing otherwise.
// Called at most once per process.
std::optional<ObservationLayer> create_langfuse_observer();
std::optional<ObservationLayer> create_langfuse_observer(const EnvLookup& env);

bool is_langfuse_enabled();
// Stops taking spans and sends what is queued within
// `otel_shutdown_timeout_ms` of the global configuration (5000 when missing).
// A second call does nothing.
void shutdown_langfuse();
void shutdown_langfuse(std::chrono::milliseconds limit);

}  // namespace nuvex::otel::tracing
