// What telemetry costs the threads that emit it, each beside the bare work it
// stands next to; the ratios are printed last:
//
//   a batch of 512 model-call spans encoded as an OTLP protobuf request,
//   beside a compact nlohmann dump of the same spans' names and attributes;
//
//   10,000 log records written through the logging fan-out with the OTLP logs
//   layer on (to a loopback collector), beside the same records through the
//   file layer alone.
//
//   bench/telemetry_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cli/log_layers.hpp"
#include "core/otel/export/otlp_encode.hpp"
#include "core/otel/export/otlp_layers.hpp"
#include "fakes/otlp_collector.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace otlp = nuvex::otel::otlp;
namespace span = nuvex::otel::span;
namespace blog = nuvex::base::log;

constexpr int kSpans = 512;
constexpr int kRecords = 10'000;

// Spans as a model call records them: a dozen attributes of every kind and
// one event.
const std::vector<span::FinishedSpan>& batch() {
  static const auto spans = [] {
    std::vector<span::FinishedSpan> out;
    for (int i = 0; i < kSpans; ++i) {
      span::FinishedSpan s;
      s.name = "stream_response_from_provider";
      s.timing = span::begin();
      span::end(s.timing);
      s.attributes = {{"gen_ai.operation.name", std::string("chat")},
                      {"gen_ai.provider.name", std::string("openai")},
                      {"gen_ai.request.model", std::string("gpt-4o")},
                      {"gen_ai.response.model", std::string("gpt-4o-2024-08-06")},
                      {"gen_ai.response.id", "chatcmpl-" + std::to_string(100000 + i)},
                      {"gen_ai.usage.input_tokens", std::int64_t{1200 + i}},
                      {"gen_ai.usage.output_tokens", std::int64_t{80 + i % 50}},
                      {"gen_ai.request.temperature", 0.7},
                      {"gen_ai.request.max_tokens", std::int64_t{4096}},
                      {"gen_ai.request.stream", true},
                      {"session.id", std::string("20250307_12")},
                      {"nuvex.retry_count", std::int64_t{0}}};
      s.events = {{"WAITING_LLM_STREAM_START", s.timing.start_unix_nano, {{"level", std::string("DEBUG")}}}};
      out.push_back(std::move(s));
    }
    return out;
  }();
  return spans;
}

const std::vector<span::Attribute> kResource = {{"service.name", std::string("nuvex")},
                                                {"service.namespace", std::string("nuvex")},
                                                {"host.name", std::string("bench")}};

void BM_SpanBatchProtobuf(benchmark::State& state) {
  const auto& spans = batch();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = otlp::encode_traces_protobuf(kResource, spans);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_SpanBatchProtobuf)->Unit(benchmark::kMicrosecond);

// The same names, attributes and event, already in a JSON tree: only the
// dump is timed.
void BM_SpanBatchBareDump(benchmark::State& state) {
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& s : batch()) {
    nlohmann::json attributes = nlohmann::json::object();
    for (const auto& a : s.attributes) std::visit([&](const auto& v) { attributes[a.key] = v; }, a.value);
    tree.push_back({{"name", s.name},
                    {"attributes", std::move(attributes)},
                    {"events", {{{"name", s.events[0].name}, {"level", "DEBUG"}}}}});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = tree.dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_SpanBatchBareDump)->Unit(benchmark::kMicrosecond);

// The installed sink hands each record to whichever fan-out a case picks.
class Switch final : public blog::Sink {
 public:
  bool enabled(blog::Level level, std::string_view target) const override { return to.load()->enabled(level, target); }
  void write(const blog::Record& record) override { to.load()->write(record); }
  std::atomic<blog::Sink*> to;
};

struct Fanouts {
  std::filesystem::path dir;
  nuvex::fakes::OtlpCollector collector;
  std::unique_ptr<blog::Sink> file_alone;
  std::unique_ptr<blog::Sink> with_logs;
  Switch* installed = nullptr;
};

blog::Filter file_filter() {
  blog::Filter filter;
  for (const char* d : {"mcp_client=info", "nuvex=info", "warn", "nuvex_cli=info"}) filter.add_directive(d);
  return filter;
}

Fanouts& fanouts() {
  static auto* const kept = [] {
    auto* f = new Fanouts;
    std::string dir = (std::filesystem::temp_directory_path() / "telemetry_bench.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    f->dir = dir;
    std::vector<std::unique_ptr<blog::Sink>> alone;
    alone.push_back(blog::open_json_file_sink(f->dir / "alone.log", file_filter()).value());
    f->file_alone = std::make_unique<nuvex::cli::logging::FanOutSink>(std::move(alone));

    std::vector<std::unique_ptr<blog::Sink>> layers;
    layers.push_back(blog::open_json_file_sink(f->dir / "with_logs.log", file_filter()).value());
    const auto env = otlp::OtelEnv::of(
        {{"OTEL_LOGS_EXPORTER", "otlp"}, {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", f->collector.origin() + "/v1/logs"}});
    for (auto& layer : otlp::init_otlp_layers(env, otlp::ConsoleStream::Stdout)) layers.push_back(std::move(layer));
    if (layers.size() != 2) std::abort();
    f->with_logs = std::make_unique<nuvex::cli::logging::FanOutSink>(std::move(layers));

    auto sw = std::make_unique<Switch>();
    sw->to = f->file_alone.get();
    f->installed = sw.get();
    blog::set_sink(std::move(sw));
    return f;
  }();
  return *kept;
}

void write_records() {
  for (int i = 0; i < kRecords; ++i)
    blog::write("nuvex::agents::agent", blog::Level::Info, "tool call finished",
                {{"tool", "developer__shell"}, {"duration_ms", i}, {"status", "ok"}});
}

void BM_LogRecordsWithOtlpLogs(benchmark::State& state) {
  auto& f = fanouts();
  f.installed->to = f.with_logs.get();
  for (auto _ : state) write_records();
  f.installed->to = f.file_alone.get();
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LogRecordsWithOtlpLogs)->Unit(benchmark::kMillisecond);

void BM_LogRecordsFileAlone(benchmark::State& state) {
  auto& f = fanouts();
  f.installed->to = f.file_alone.get();
  for (auto _ : state) write_records();
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LogRecordsFileAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter(
      {{"512-span OTLP protobuf batch / bare JSON dump", "BM_SpanBatchProtobuf", "BM_SpanBatchBareDump", 1.0},
       {"10,000 records with the OTLP logs layer / file alone", "BM_LogRecordsWithOtlpLogs", "BM_LogRecordsFileAlone", 1.5}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // What the collector still has to take is not waited for.
  otlp::shutdown_otlp(std::chrono::milliseconds(0));
  std::error_code ec;
  std::filesystem::remove_all(fanouts().dir, ec);
  return 0;
}
