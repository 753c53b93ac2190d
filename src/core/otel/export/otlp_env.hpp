#pragma once

// How the three signals are switched and where they go, read from the
// standard OpenTelemetry variables. The two configuration keys that stand in
// for variables are read into memory as fallbacks: the process environment is
// never changed, so neither other threads nor child processes see them.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::otel::otlp {

// The logging filter variable; the logs layer takes its filter from it too.
inline constexpr const char* kLogFilterVariable = "NUVEX_LOG";

enum class Signal { Traces, Metrics, Logs };
// "traces", "metrics", "logs".
std::string_view signal_name(Signal signal);

enum class ExporterType { Otlp, Console };

// The lower-cased value: "" or "otlp" is Otlp, "console" or "stdout" Console,
// anything else nothing. White space is kept.
std::optional<ExporterType> exporter_type_from_env_value(std::string_view value);

enum class Temporality { Cumulative, Delta, LowMemory };

// The variables as this process sees them, with the configuration's two
// fallbacks.
class OtelEnv {
 public:
  // The real environment, no fallbacks.
  OtelEnv() = default;
  // The real environment, and `otel_exporter_otlp_endpoint` (text) and
  // `otel_exporter_otlp_timeout` (an unsigned integer, as decimal) of the
  // configuration for OTEL_EXPORTER_OTLP_ENDPOINT and OTEL_EXPORTER_OTLP_TIMEOUT
  // when those are not set.
  static OtelEnv with_config_fallbacks(const config::Config& config);
  // Only these values, for tests of the rules.
  static OtelEnv of(std::map<std::string, std::string, std::less<>> values);

  std::optional<std::string> get(std::string_view name) const;
  // Set and not empty.
  std::optional<std::string> non_empty(std::string_view name) const;

 private:
  bool from_process_ = true;
  std::map<std::string, std::string, std::less<>> values_;
};

// Off (nothing), Otlp or Console, by the first rule that applies:
// OTEL_SDK_DISABLED "true" in any case; OTEL_<SIGNAL>_EXPORTER when set (an
// unknown value is off); a per-signal endpoint; the common endpoint.
std::optional<ExporterType> signal_exporter(Signal signal, const OtelEnv& env);

// The per-signal protocol variable when set and not empty, else the common
// one, trimmed and lower-cased: "", "http/protobuf" and "http/json" are HTTP.
bool signal_protocol_is_http(Signal signal, const OtelEnv& env);
// Whether the signal's protocol is "http/json" (else protobuf).
bool signal_protocol_is_json(Signal signal, const OtelEnv& env);

// OTEL_LOG_LEVEL in lower case, one of trace, debug, info, warn, error; info
// otherwise.
base::log::Level otel_logs_level(const OtelEnv& env);

// Where a signal's requests go: the per-signal endpoint exactly as given, or
// the common endpoint (default "http://localhost:4318") joined with
// "v1/traces", "v1/metrics" or "v1/logs". Nothing when the text is no URL.
std::optional<std::string> signal_endpoint(Signal signal, const OtelEnv& env);

// OTEL_EXPORTER_OTLP_HEADERS, then the per-signal headers over them: comma
// separated key=value pairs, each percent-decoded and trimmed; a pair without
// "=" or with an empty key is skipped.
std::vector<std::pair<std::string, std::string>> signal_headers(Signal signal, const OtelEnv& env);
std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text);

// The per-signal or common time-out in milliseconds; 10000 when unset or not
// a whole number.
std::chrono::milliseconds signal_timeout(Signal signal, const OtelEnv& env);

// The per-signal or common compression is "gzip".
bool signal_gzip(Signal signal, const OtelEnv& env);

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};
// OTEL_BSP_* for traces, OTEL_BLRP_* for logs (MAX_QUEUE_SIZE,
// MAX_EXPORT_BATCH_SIZE, SCHEDULE_DELAY, EXPORT_TIMEOUT); a value that is not
// a whole number keeps the default, and the batch never exceeds the queue.
BatchSettings batch_settings(Signal signal, const OtelEnv& env);

// OTEL_METRIC_EXPORT_INTERVAL, 60000 ms when unset or not a whole number.
std::chrono::milliseconds metric_export_interval(const OtelEnv& env);
// OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE: "delta", "lowmemory",
// else cumulative.
Temporality metric_temporality(const OtelEnv& env);

}  // namespace nuvex::otel::otlp
