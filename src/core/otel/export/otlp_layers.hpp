#pragma once

// The export of spans, metric events and log records, each signal switched
// by the standard OpenTelemetry variables: over OTLP/HTTP to a collector, or
// to the console for a look. `init_otlp_layers` builds what is switched on
// and returns the log layers it adds (traces, metrics, logs, in that order);
// `shutdown_otlp` sends what is pending and stops the exporter thread.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "core/otel/export/otlp_env.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::otel::otlp {

// Where the console exporters write: standard error where standard output
// is a protocol stream or a document.
enum class ConsoleStream { Stdout, Stderr };

// The target of the MCP library's service loop, never exported.
inline constexpr std::string_view kMcpServiceTarget = "mcp_sdk::service";

// Reads the variables with the configuration's two keys as fallbacks. Never
// fails: a signal that cannot be set up is left off. Called at most once per
// process before `shutdown_otlp`; a second call replaces nothing and returns
// no layers.
std::vector<std::unique_ptr<base::log::Sink>> init_otlp_layers(const config::Config& config,
                                                               ConsoleStream console = ConsoleStream::Stdout);
std::vector<std::unique_ptr<base::log::Sink>> init_otlp_layers(const OtelEnv& env, ConsoleStream console);

// Whether a signal is being exported.
bool is_otlp_initialized();

// Sends what is pending within `otel_shutdown_timeout_ms` of the global
// configuration (5000 when missing or not a number) and stops; the layers
// pass nothing from then on. Each signal whose last export is refused, fails
// or is cut off at the limit gets one warning ("OTLP tracer provider
// shutdown error: …", and the meter and logger twins). A second call does
// nothing.
void shutdown_otlp();
void shutdown_otlp(std::chrono::milliseconds limit);

// Prints, once per process, to standard error that gRPC export is not built.
void warn_grpc_protocol_skipped_once();
inline constexpr std::string_view kGrpcWarning =
    "nuvex otel: OTEL_EXPORTER_OTLP_PROTOCOL is set to a gRPC variant, but this nuvex build only includes the HTTP "
    "transport (http-proto). OTLP signals are disabled to avoid background-thread panics. Set "
    "OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf and point OTEL_EXPORTER_OTLP_ENDPOINT at an http://\xe2\x80\xa6:4318 "
    "collector to re-enable export.\n";

// The layers' filters. Traces: not the MCP service loop; info and above; debug
// only for targets beginning "nuvex::" or the exporter's own. Metrics: info
// and above; debug for "nuvex::telemetry", "nuvex::metrics" or any target
// containing "metric". Logs: the standard filter variable when set, not
// blank and parsable, else `otel_logs_level` for every target; never the MCP
// service loop.
bool tracing_filter(base::log::Level level, std::string_view target);
bool metrics_filter(base::log::Level level, std::string_view target);
class LogsFilter {
 public:
  explicit LogsFilter(const OtelEnv& env);
  bool enabled(base::log::Level level, std::string_view target) const;

 private:
  base::log::Filter filter_;
};

}  // namespace nuvex::otel::otlp
