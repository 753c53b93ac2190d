#pragma once

// The program's log output: one file per run (JSON lines for the command
// line, text lines when asked) under state/logs/<component>/<day>/, days older than two weeks pruned at set-up,
// and the provider request log beside it; standard error when asked; and the
// OpenTelemetry export layers when the variables switch any on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "core/otel/export/otlp_layers.hpp"

namespace nuvex::cli::logging {

// The filter variable: when set and it parses, it replaces the default
// filter and its extra directives.
inline constexpr const char* kFilterVariable = otel::otlp::kLogFilterVariable;

struct LogSubscriberOptions {
  // Appended to the file name after a "-".
  std::optional<std::string> name;
  // The folder under logs/.
  std::string component;
  // Added to the default filter.
  std::vector<std::string> extra_directives;
  // Every record the file takes also goes to standard error.
  bool console = false;
  // The file holds one JSON object per record, else one text line.
  bool json = false;
  // Where the console exporters of the telemetry layers write.
  otel::otlp::ConsoleStream telemetry_console = otel::otlp::ConsoleStream::Stdout;
};

// Sets logging up for the whole process the first time it is called and
// returns that outcome; every later call, whatever its name, changes nothing
// and returns the same outcome. When set-up fails no record is written
// anywhere (the console stays clean).
const base::Result<void>& setup_logging(
    std::optional<std::string_view> name = std::nullopt,
    otel::otlp::ConsoleStream telemetry_console = otel::otlp::ConsoleStream::Stdout);

// The sink of one run, which does not install it: the file layer, then
// standard error (`console`), then the telemetry layers of the global
// configuration, then the LLM-tracing mirror's observation layer when its
// keys are set, each with its own filter.
base::Result<std::unique_ptr<base::log::Sink>> build_logging_subscriber(const LogSubscriberOptions& options);

// "mcp_client=info", "nuvex=info", warn, then each parsable extra directive;
// or the filter variable's value alone when it is set and parses.
base::log::Filter build_filter(const std::vector<std::string>& extra_directives);

// Prunes old day folders of `component`, then creates today's and returns it.
base::Result<std::filesystem::path> prepare_log_directory(std::string_view component);

// Removes the day folders of `component` last modified more than 14 days ago;
// plain files stay. Fails only when the folder exists but cannot be listed.
base::Result<void> cleanup_old_logs(std::string_view component);

}  // namespace nuvex::cli::logging
