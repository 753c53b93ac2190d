// The three signals exported to a loopback collector through the layers
// `init_otlp_layers` returns, in both encodings, and what a failing or silent
// collector does to the run.

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/otel/export/otlp_layers.hpp"
#include "core/otel/provider_span.hpp"
#include "fakes/otlp_collector.hpp"

namespace nuvex::otel::otlp {
namespace {

// The layers behind one sink, as the logging set-up composes them, and every
// record written anywhere kept as text.
class Installed final : public base::log::Sink {
 public:
  explicit Installed(std::vector<std::unique_ptr<base::log::Sink>> layers) : layers_(std::move(layers)) {}
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Record& record) override {
    {
      std::lock_guard lock(mu_);
      std::string line = record.target + " " + record.message;
      for (const auto& [k, v] : record.fields) line += " " + k + "=" + v;
      lines_.push_back(std::move(line));
    }
    for (const auto& layer : layers_)
      if (layer->enabled(record.level, record.target)) layer->write(record);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::vector<std::unique_ptr<base::log::Sink>> layers_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Installed* install(const OtelEnv& env) {
  auto layers = init_otlp_layers(env, ConsoleStream::Stdout);
  auto sink = std::make_unique<Installed>(std::move(layers));
  auto* raw = sink.get();
  base::log::set_sink(std::move(sink));
  return raw;
}

// The line run_a_turn opens its span on.
std::int64_t opened_at_line = 0;

// One model call's span with a log event inside it, and the command's
// record that is a log line and a metric event at once.
void run_a_turn() {
  ProviderSpan p;
  p.timing = span::begin();
  opened_at_line = __LINE__ - 1;
  p.session_id = "20260101_1";
  p.provider_name = "openai";
  p.request_model = "gpt-4o";
  p.usage_input_tokens = 3;
  {
    const span::Scope scope(&p.timing.context);
    base::log::write("nuvex::providers", base::log::Level::Info, "request sent", {{"attempt", 1}});
  }
  record_provider_span(std::move(p));
  base::log::write("nuvex_cli::cli", base::log::Level::Info, "CLI command executed",
                   {{"monotonic_counter.nuvex.cli_commands", 1}, {"command", "run"}});
}

// The shutdown's warnings, by the provider each names ("tracer", "meter",
// "logger"): the text after "OTLP <provider> provider shutdown error: ".
std::map<std::string, std::string> shutdown_warnings(Installed& installed) {
  std::map<std::string, std::string> out;
  for (const auto& line : installed.lines())
    for (const char* provider : {"tracer", "meter", "logger"}) {
      const std::string prefix = fmt::format("OTLP {} provider shutdown error: ", provider);
      if (const auto at = line.find(prefix); at != std::string::npos) {
        EXPECT_FALSE(out.contains(provider)) << "warned twice: " << line;
        out[provider] = line.substr(at + prefix.size());
      }
    }
  return out;
}

void expect_all_three(fakes::OtlpCollector& collector, const char* content_type) {
  for (const auto& r : collector.requests()) {
    EXPECT_EQ(r.decode_error, "") << r.path;
    EXPECT_EQ(r.content_type, content_type);
    EXPECT_EQ(r.resource.at("service.name"), "nuvex");
    EXPECT_EQ(r.raw.header("x-team"), "blue");
  }
  const auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "stream_response_from_provider");
  EXPECT_EQ(spans[0].attributes.at("gen_ai.request.model"), "gpt-4o");
  EXPECT_EQ(spans[0].attributes.at("gen_ai.usage.input_tokens"), 3);
  EXPECT_EQ(spans[0].event_names, std::vector<std::string>{"request sent"});
  // Where it was opened: run_a_turn, on this thread.
  EXPECT_EQ(spans[0].attributes.at("code.file.path"), "tests/core/otel/export/otlp_export_test.cpp");
  EXPECT_EQ(spans[0].attributes.at("code.module.name"), "nuvex::tests::core::otel::export::otlp_export_test");
  EXPECT_EQ(spans[0].attributes.at("code.line.number"), opened_at_line);
  EXPECT_EQ(spans[0].attributes.at("thread.id"), static_cast<std::int64_t>(::gettid()));
  char name[16] = {};
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
  EXPECT_EQ(spans[0].attributes.at("thread.name"), name);

  const auto metrics = collector.metrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].name, "nuvex.cli_commands");
  EXPECT_TRUE(metrics[0].monotonic);
  EXPECT_EQ(metrics[0].temporality, "cumulative");
  EXPECT_EQ(metrics[0].points.at(0).attributes.at("command"), "run");

  const auto logs = collector.logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].body, "request sent");
  EXPECT_EQ(logs[0].span_id, spans[0].span_id);
  EXPECT_EQ(logs[1].body, "CLI command executed");
  EXPECT_EQ(logs[1].attributes.at("command"), "run");
  EXPECT_EQ(logs[1].span_id, "");
}

TEST(OtlpExport, AllThreeSignalsReachTheCollectorAsProtobufAtShutdown) {
  fakes::OtlpCollector collector;
  auto* installed = install(OtelEnv::of(
      {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()}, {"OTEL_EXPORTER_OTLP_HEADERS", "x-team=blue"}}));
  run_a_turn();
  // Nothing is sent before the delay of five seconds or the shutdown.
  shutdown_otlp(std::chrono::seconds(30));
  EXPECT_FALSE(is_otlp_initialized());
  expect_all_three(collector, "application/x-protobuf");
  EXPECT_EQ(collector.requests_to("/v1/traces").size(), 1u);
  EXPECT_TRUE(shutdown_warnings(*installed).empty());

  // After the shutdown the layers pass nothing on.
  const auto before = collector.request_count();
  run_a_turn();
  shutdown_otlp(std::chrono::seconds(1));
  EXPECT_EQ(collector.request_count(), before);
}

TEST(OtlpExport, AllThreeSignalsReachTheCollectorAsGzippedJson) {
  fakes::OtlpCollector collector;
  install(OtelEnv::of({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()},
                       {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
                       {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                       {"OTEL_EXPORTER_OTLP_HEADERS", "x-team=blue"}}));
  run_a_turn();
  shutdown_otlp(std::chrono::seconds(30));
  expect_all_three(collector, "application/json");
  for (const auto& r : collector.requests()) EXPECT_EQ(r.content_encoding, "gzip");
}

TEST(OtlpExport, AFullBatchGoesWithoutWaitingForTheDelay) {
  fakes::OtlpCollector collector;
  install(OtelEnv::of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.origin() + "/v1/traces"},
                       {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "2"},
                       {"OTEL_BSP_SCHEDULE_DELAY", "3600000"}}));
  for (int i = 0; i < 5; ++i) {
    ProviderSpan p;
    p.timing = span::begin();
    record_provider_span(std::move(p));
  }
  shutdown_otlp(std::chrono::seconds(30));
  // Two full batches and the rest at shutdown.
  const auto requests = collector.requests_to("/v1/traces");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].spans.size(), 2u);
  EXPECT_EQ(requests[2].spans.size(), 1u);
  EXPECT_TRUE(collector.requests_to("/v1/logs").empty());
}

TEST(OtlpExport, AQueuedSpanGoesOnceItsDelayHasPassed) {
  fakes::OtlpCollector collector;
  install(OtelEnv::of(
      {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.origin() + "/v1/traces"}, {"OTEL_BSP_SCHEDULE_DELAY", "10"}}));
  ProviderSpan p;
  p.timing = span::begin();
  opened_at_line = __LINE__ - 1;
  record_provider_span(std::move(p));
  // Sent by the exporter thread on its own, before any shutdown.
  for (int i = 0; i < 3000 && collector.request_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(collector.request_count(), 1u);
  shutdown_otlp(std::chrono::seconds(30));
}

// Header values are credentials: a refused export names the collector and
// its status, never them. Refused at shutdown, each signal's loss is warned
// about once.
TEST(OtlpExport, ARefusedLastExportIsWarnedPerSignalWithoutTheHeaderValues) {
  fakes::OtlpCollector collector;
  collector.set_reply(fakes::OtlpCollector::Reply::BadRequest);
  auto* installed = install(OtelEnv::of({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()},
                                         {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20sk-secret-123"}}));
  run_a_turn();
  shutdown_otlp(std::chrono::seconds(30));
  ASSERT_FALSE(collector.requests().empty());
  EXPECT_EQ(collector.requests()[0].raw.header("authorization"), "Bearer sk-secret-123");
  bool reported = false;
  for (const auto& line : installed->lines()) {
    EXPECT_EQ(line.find("sk-secret-123"), std::string::npos) << line;
    if (line.find("status 400") != std::string::npos) reported = true;
  }
  EXPECT_TRUE(reported);
  const auto warnings = shutdown_warnings(*installed);
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& [provider, path] : {std::pair<std::string, std::string>{"tracer", "/v1/traces"},
                                       {"meter", "/v1/metrics"},
                                       {"logger", "/v1/logs"}}) {
    ASSERT_TRUE(warnings.contains(provider)) << provider;
    EXPECT_EQ(warnings.at(provider).rfind("OTLP export to " + collector.origin() + path + " failed with status 400", 0),
              0u)
        << warnings.at(provider);
  }
  // The failure is not exported again as a log record of its own.
  for (const auto& log : collector.logs()) EXPECT_EQ(log.body.find("status 400"), std::string::npos);
}

TEST(OtlpExport, ACollectorThatNeverAnswersIsAbandonedAtTheDeadlineAndWarnedPerSignal) {
  fakes::OtlpCollector collector;
  collector.set_reply(fakes::OtlpCollector::Reply::Hang);
  auto* installed = install(OtelEnv::of({{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()}}));
  run_a_turn();
  // Returns although no request is ever answered.
  shutdown_otlp(std::chrono::milliseconds(300));
  EXPECT_FALSE(is_otlp_initialized());
  EXPECT_GE(collector.request_count(), 1u);
  const auto warnings = shutdown_warnings(*installed);
  EXPECT_EQ(warnings, (std::map<std::string, std::string>{{"tracer", "the last export did not finish within 300 ms"},
                                                          {"meter", "the last export did not finish within 300 ms"},
                                                          {"logger", "the last export did not finish within 300 ms"}}));
}

}  // namespace
}  // namespace nuvex::otel::otlp
