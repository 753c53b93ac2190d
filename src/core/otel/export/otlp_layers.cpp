#include "core/otel/export/otlp_layers.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log_fields.hpp"
#include "core/otel/export/export_worker.hpp"
#include "core/otel/export/http_exporter.hpp"
#include "core/otel/export/metric_store.hpp"
#include "core/otel/export/otlp_encode.hpp"
#include "core/otel/export/resource.hpp"
#include "core/otel/span/span.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "store/config/config.hpp"

namespace nuvex::otel::otlp {

namespace {

using base::log::Level;

constexpr auto kDefaultShutdownLimit = std::chrono::milliseconds(5000);

// What one set-up built; the layers hold it and pass nothing once it is shut.
struct Runtime {
  std::vector<Attribute> resource;
  std::unique_ptr<ExportWorker> worker;
  std::shared_ptr<MetricStore> metrics;
  std::optional<std::size_t> span_consumer;
  int console_fd = STDOUT_FILENO;
  std::mutex console_mu;
  std::atomic<bool> live = true;
  // The form the logs exporter sends, in which the layer encodes each record.
  bool logs_json = false;
};

struct Slot {
  std::mutex mu;
  std::shared_ptr<Runtime> runtime;
  bool built = false;
};

Slot& slot() {
  static auto* const kept = new Slot;  // the exporter thread may outlive statics
  return *kept;
}

void write_console(Runtime& rt, std::string line) {
  // On standard output the entry follows whatever the program wrote last,
  // often a reply without its line end yet: it starts a line of its own.
  if (rt.console_fd == STDOUT_FILENO) line.insert(0, 1, '\n');
  line += '\n';
  std::lock_guard lock(rt.console_mu);
  (void)base::write_all(rt.console_fd, line);  // a console line nobody can read is lost
}

// The level as the log file names it.
std::string_view level_text(base::log::Level level) {
  using base::log::Level;
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::int64_t record_time() { return span::now_unix_nano(); }

std::vector<Attribute> fields_as_attributes(const base::log::Record& record) {
  std::vector<Attribute> out;
  out.reserve(record.fields.size());
  base::log::for_each_field(record, [&out](const std::string& key, auto value) {
    if constexpr (std::is_same_v<decltype(value), std::int64_t>)
      out.push_back({key, value});
    else
      out.push_back({key, std::string(value)});
  });
  return out;
}

class TraceLayer final : public base::log::Sink {
 public:
  explicit TraceLayer(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  bool enabled(Level level, std::string_view target) const override {
    return span::current() && rt_->live.load(std::memory_order_acquire) && tracing_filter(level, target);
  }
  // An event inside a span becomes one of its events.
  void write(const base::log::Record& record) override {
    if (on_export_thread()) return;
    const span::SpanContext* current = span::current();
    if (!current) return;
    auto attributes = fields_as_attributes(record);
    attributes.push_back({"level", std::string(level_text(record.level))});
    attributes.push_back({"target", record.target});
    span::add_event(*current, {record.message, record_time(), std::move(attributes)});
  }

 private:
  std::shared_ptr<Runtime> rt_;
};

class MetricsLayer final : public base::log::Sink {
 public:
  explicit MetricsLayer(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  bool enabled(Level level, std::string_view target) const override {
    return rt_->live.load(std::memory_order_acquire) && metrics_filter(level, target);
  }
  void write(const base::log::Record& record) override {
    if (record.number_fields.empty() || on_export_thread()) return;
    rt_->metrics->record(record);
  }

 private:
  std::shared_ptr<Runtime> rt_;
};

int severity_number(Level level) {
  switch (level) {
    case Level::Trace: return 1;
    case Level::Debug: return 5;
    case Level::Info: return 9;
    case Level::Warn: return 13;
    case Level::Error: return 17;
  }
  return 9;
}

class LogsLayer final : public base::log::Sink {
 public:
  LogsLayer(std::shared_ptr<Runtime> rt, LogsFilter filter, bool console)
      : rt_(std::move(rt)), filter_(std::move(filter)), console_(console) {}
  bool enabled(Level level, std::string_view target) const override {
    return rt_->live.load(std::memory_order_acquire) && filter_.enabled(level, target);
  }
  void write(const base::log::Record& record) override {
    if (on_export_thread()) return;
    LogRecord out;
    out.time_unix_nano = out.observed_time_unix_nano = record_time();
    out.severity_number = severity_number(record.level);
    out.severity_text = std::string(level_text(record.level));
    out.body = record.message;
    out.attributes = fields_as_attributes(record);
    out.attributes.push_back({"target", record.target});
    // The session the record was written for, as the spans around it name it.
    if (auto session = session_context::current_session_id()) out.attributes.push_back({"session.id", *session});
    if (const auto* current = span::current()) out.span = *current;
    if (console_) {
      write_console(*rt_, encode_logs_json(rt_->resource, std::span<const LogRecord>(&out, 1)));
    } else if (rt_->worker) {
      rt_->worker->enqueue(encode_log_record(out, rt_->logs_json));
    }
  }

 private:
  std::shared_ptr<Runtime> rt_;
  LogsFilter filter_;
  bool console_;
};

std::once_flag grpc_warning_once;

// The signal's exporter, or nothing when it stays off.
std::optional<ExporterType> chosen_exporter(Signal signal, const OtelEnv& env) {
  auto exporter = signal_exporter(signal, env);
  if (exporter == ExporterType::Otlp && !signal_protocol_is_http(signal, env)) {
    warn_grpc_protocol_skipped_once();
    return std::nullopt;
  }
  return exporter;
}

// What an exported span says of where it was opened: the source file (from
// its top folder), the module that file is, the line, and the thread.
void add_origin(FinishedSpan& span) {
  const auto& timing = span.timing;
  std::string_view file = timing.opened_at.file_name();
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  while (file.starts_with("../")) file.remove_prefix(3);
  if (!file.empty()) {
    std::string_view stem = file;
    if (stem.starts_with("src/")) stem.remove_prefix(4);
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && dot > stem.rfind('/'))
      stem = stem.substr(0, dot);
    std::string module = "nuvex";
    for (std::size_t start = 0; start <= stem.size();) {
      const auto slash = std::min(stem.find('/', start), stem.size());
      module += "::";
      module += stem.substr(start, slash - start);
      start = slash + 1;
    }
    span.attributes.push_back({"code.file.path", std::string(file)});
    span.attributes.push_back({"code.module.name", std::move(module)});
    span.attributes.push_back({"code.line.number", static_cast<std::int64_t>(timing.opened_at.line())});
  }
  if (timing.thread_id != 0) span.attributes.push_back({"thread.id", timing.thread_id});
  if (!timing.thread_name.empty()) span.attributes.push_back({"thread.name", timing.thread_name});
}

template <class T>
BatchOut<T> http_out(std::shared_ptr<OtlpHttpExporter> exporter, std::vector<Attribute> resource,
                     std::string (*proto)(const std::vector<Attribute>&, std::span<const T>),
                     std::string (*json)(const std::vector<Attribute>&, std::span<const T>)) {
  return [exporter = std::move(exporter), resource = std::move(resource), proto, json](
             std::vector<T> batch, const base::CancellationToken& token) -> base::Result<void> {
    const std::span<const T> items(batch);
    return exporter->send(exporter->json() ? json(resource, items) : proto(resource, items), token);
  };
}

}  // namespace

bool tracing_filter(Level level, std::string_view target) {
  if (target.starts_with(kMcpServiceTarget)) return false;
  switch (level) {
    case Level::Info:
    case Level::Warn:
    case Level::Error: return true;
    case Level::Debug:
      return target.starts_with("nuvex::") || target.starts_with("opentelemetry") || target.starts_with("otel::");
    case Level::Trace: return false;
  }
  return false;
}

bool metrics_filter(Level level, std::string_view target) {
  switch (level) {
    case Level::Info:
    case Level::Warn:
    case Level::Error: return true;
    case Level::Debug:
      return target.starts_with("nuvex::telemetry") || target.starts_with("nuvex::metrics") ||
             target.find("metric") != std::string_view::npos;
    case Level::Trace: return false;
  }
  return false;
}

LogsFilter::LogsFilter(const OtelEnv& env) {
  if (auto spec = env.get(kLogFilterVariable); spec && spec->find_first_not_of(" \t\r\n") != std::string::npos) {
    if (auto parsed = base::log::Filter::parse(*spec)) {
      filter_ = std::move(*parsed);
      return;
    }
  }
  static constexpr const char* kLevels[] = {"trace", "debug", "info", "warn", "error"};
  filter_.add_directive(kLevels[static_cast<int>(otel_logs_level(env))]);
}

bool LogsFilter::enabled(Level level, std::string_view target) const {
  return !target.starts_with(kMcpServiceTarget) && filter_.enabled(level, target);
}

void warn_grpc_protocol_skipped_once() {
  std::call_once(grpc_warning_once, [] {
    (void)base::write_all(STDERR_FILENO, kGrpcWarning);  // a warning nobody can read is lost
  });
}

std::vector<std::unique_ptr<base::log::Sink>> init_otlp_layers(const config::Config& config, ConsoleStream console) {
  return init_otlp_layers(OtelEnv::with_config_fallbacks(config), console);
}

std::vector<std::unique_ptr<base::log::Sink>> init_otlp_layers(const OtelEnv& env, ConsoleStream console) {
  std::vector<std::unique_ptr<base::log::Sink>> layers;
  auto& s = slot();
  std::lock_guard lock(s.mu);
  if (s.built) return layers;

  const auto traces = chosen_exporter(Signal::Traces, env);
  const auto metrics = chosen_exporter(Signal::Metrics, env);
  const auto logs = chosen_exporter(Signal::Logs, env);
  if (!traces && !metrics && !logs) return layers;

  auto rt = std::make_shared<Runtime>();
  rt->resource = create_resource(env);
  rt->console_fd = console == ConsoleStream::Stderr ? STDERR_FILENO : STDOUT_FILENO;

  auto exporter_for = [&](Signal signal) -> std::shared_ptr<OtlpHttpExporter> {
    auto settings = http_exporter_settings(signal, env);
    if (!settings) return nullptr;
    return std::make_shared<OtlpHttpExporter>(std::move(*settings));
  };

  WorkerPlan plan;
  bool trace_on = false, metrics_on = false, logs_on = false, logs_console = false;
  if (traces == ExporterType::Otlp) {
    if (auto exporter = exporter_for(Signal::Traces)) {
      plan.spans = http_out<FinishedSpan>(exporter, rt->resource, encode_traces_protobuf, encode_traces_json);
      plan.span_batch = batch_settings(Signal::Traces, env);
      trace_on = true;
    }
  } else if (traces == ExporterType::Console) {
    trace_on = true;
  }
  if (metrics) {
    rt->metrics = std::make_shared<MetricStore>(metrics == ExporterType::Otlp ? metric_temporality(env)
                                                                              : Temporality::Cumulative);
    plan.metric_interval = metric_export_interval(env);
    if (metrics == ExporterType::Otlp) {
      if (auto exporter = exporter_for(Signal::Metrics)) {
        plan.metric_out = http_out<Metric>(exporter, rt->resource, encode_metrics_protobuf, encode_metrics_json);
        metrics_on = true;
      }
    } else {
      std::weak_ptr<Runtime> weak = rt;
      plan.metric_out = [weak](std::vector<Metric> batch, const base::CancellationToken&) -> base::Result<void> {
        if (auto held = weak.lock()) write_console(*held, encode_metrics_json(held->resource, batch));
        return {};
      };
      metrics_on = true;
    }
    if (metrics_on) plan.metrics = rt->metrics;
  }
  if (logs == ExporterType::Otlp) {
    if (auto exporter = exporter_for(Signal::Logs)) {
      rt->logs_json = exporter->json();
      plan.logs = [exporter, resource = rt->resource](std::vector<EncodedLog> batch,
                                                      const base::CancellationToken& token) -> base::Result<void> {
        return exporter->send(encode_logs_request(resource, batch, exporter->json()), token);
      };
      plan.log_batch = batch_settings(Signal::Logs, env);
      logs_on = true;
    }
  } else if (logs == ExporterType::Console) {
    logs_on = logs_console = true;
  }
  if (!trace_on && !metrics_on && !logs_on) return layers;

  if (plan.spans || plan.logs || plan.metrics) rt->worker = std::make_unique<ExportWorker>(std::move(plan));

  if (trace_on) {
    const bool console_traces = traces == ExporterType::Console;
    std::weak_ptr<Runtime> weak = rt;
    rt->span_consumer = span::add_consumer([weak, console_traces](const span::FinishedSpan& finished) {
      auto held = weak.lock();
      if (!held || !held->live.load(std::memory_order_acquire)) return;
      FinishedSpan exported = finished;
      add_origin(exported);
      if (console_traces) {
        write_console(*held, encode_traces_json(held->resource, std::span<const FinishedSpan>(&exported, 1)));
      } else if (held->worker) {
        held->worker->enqueue(std::move(exported));
      }
    });
    layers.push_back(std::make_unique<TraceLayer>(rt));
  }
  if (metrics_on) layers.push_back(std::make_unique<MetricsLayer>(rt));
  if (logs_on) layers.push_back(std::make_unique<LogsLayer>(rt, LogsFilter(env), logs_console));

  s.runtime = std::move(rt);
  s.built = true;
  return layers;
}

bool is_otlp_initialized() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.runtime != nullptr;
}

void shutdown_otlp() {
  auto limit = config::Config::global().get_param<std::uint64_t>("otel_shutdown_timeout_ms");
  shutdown_otlp(limit ? std::chrono::milliseconds(*limit) : kDefaultShutdownLimit);
}

void shutdown_otlp(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<Runtime> rt;
  {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    rt = std::move(s.runtime);
  }
  if (!rt) return;
  // No new span is handed over once the last flush has begun.
  if (rt->span_consumer) span::remove_consumer(*rt->span_consumer);
  ShutdownOutcome outcome;
  if (rt->worker) outcome = rt->worker->shutdown(deadline);
  rt->live.store(false, std::memory_order_release);
  // Said after the layers are closed: a report of lost records is not itself
  // exported into the same loss.
  const std::pair<std::string_view, const LastFlush&> signals[] = {
      {"OTLP tracer provider shutdown error: ", outcome.spans},
      {"OTLP meter provider shutdown error: ", outcome.metrics},
      {"OTLP logger provider shutdown error: ", outcome.logs}};
  for (const auto& [prefix, flush] : signals) {
    if (!flush.finished) {
      base::log::warn(fmt::format("{}the last export did not finish within {} ms", prefix, limit.count()));
    } else if (flush.error) {
      base::log::warn(fmt::format("{}{}", prefix, *flush.error));
    }
  }
}

}  // namespace nuvex::otel::otlp
