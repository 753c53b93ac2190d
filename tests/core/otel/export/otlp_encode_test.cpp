// The hand-written OTLP encoders: each request decodes, through protoc and
// the published OTLP message definitions, to the records it was
// made from, and the JSON mapping reads back to the same records.

#include <gtest/gtest.h>

#include "core/otel/export/metric_store.hpp"
#include "core/otel/export/otlp_encode.hpp"
#include "fakes/otlp_collector.hpp"

namespace nuvex::otel::otlp {
namespace {

const std::vector<Attribute> kResource = {{"service.name", std::string("nuvex")}, {"host.name", std::string("h")}};

fakes::OtlpRequest decode(std::string path, std::string body, bool json) {
  fakes::SeenRequest seen;
  seen.method = "POST";
  seen.path = path;
  seen.headers.emplace("Content-Type", json ? "application/json" : "application/x-protobuf");
  seen.body = std::move(body);
  auto out = fakes::decode_otlp_request(seen);
  EXPECT_EQ(out.decode_error, "");
  EXPECT_EQ(out.resource["service.name"], "nuvex");
  return out;
}

struct Form {
  const char* name;
  bool json;
};
const Form kForms[] = {{"protobuf", false}, {"json", true}};

TEST(OtlpEncode, SpansDecodeToTheirIdsParentsAttributesEventsAndStatus) {
  FinishedSpan root;
  root.name = "reply";
  root.timing = span::begin();
  FinishedSpan child;
  child.name = "stream_response_from_provider";
  {
    const span::Scope scope(&root.timing.context);
    child.timing = span::begin();
  }
  span::end(root.timing);
  span::end(child.timing);
  // A long text makes a message longer than one length byte holds.
  child.attributes = {{"gen_ai.request.model", std::string("gpt-4o")},
                      {"gen_ai.usage.input_tokens", std::int64_t{-3}},
                      {"gen_ai.request.temperature", 0.5},
                      {"gen_ai.request.stream", true},
                      {"long", std::string(300, 'x')},
                      {"not utf-8", std::string("\xff\xfe")}};
  child.events = {{"WAITING_LLM_STREAM_START", span::now_unix_nano(), {{"level", std::string("DEBUG")}}}};
  child.error = true;
  const std::vector<FinishedSpan> spans = {root, child};
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    auto request =
        decode("/v1/traces",
               form.json ? encode_traces_json(kResource, spans) : encode_traces_protobuf(kResource, spans), form.json);
    ASSERT_EQ(request.spans.size(), 2u);
    const auto& r = request.spans[0];
    const auto& c = request.spans[1];
    EXPECT_EQ(r.name, "reply");
    EXPECT_EQ(r.trace_id, span::to_hex(root.timing.context.trace_id));
    EXPECT_EQ(r.span_id, span::to_hex(root.timing.context.span_id));
    EXPECT_EQ(r.parent_span_id, "");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(c.trace_id, r.trace_id);
    EXPECT_EQ(c.parent_span_id, r.span_id);
    EXPECT_EQ(c.attributes.at("gen_ai.request.model"), "gpt-4o");
    EXPECT_EQ(c.attributes.at("gen_ai.usage.input_tokens"), -3);
    EXPECT_EQ(c.attributes.at("gen_ai.request.temperature"), 0.5);
    EXPECT_EQ(c.attributes.at("gen_ai.request.stream"), true);
    EXPECT_EQ(c.attributes.at("long"), std::string(300, 'x'));
    EXPECT_EQ(c.attributes.at("not utf-8"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(c.event_names, std::vector<std::string>{"WAITING_LLM_STREAM_START"});
    EXPECT_TRUE(c.error);
  }
}

TEST(OtlpEncode, LogRecordsDecodeWithSeverityBodyAttributesAndSpan) {
  LogRecord record;
  record.time_unix_nano = record.observed_time_unix_nano = span::now_unix_nano();
  record.severity_number = 13;
  record.severity_text = "WARN";
  record.body = "CLI command executed";
  record.attributes = {{"command", std::string("run")}, {"monotonic_counter.nuvex.cli_commands", std::int64_t{1}}};
  const auto timing = span::begin();
  record.span = timing.context;
  const std::vector<LogRecord> records = {record};
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    auto request =
        decode("/v1/logs", form.json ? encode_logs_json(kResource, records) : encode_logs_protobuf(kResource, records),
               form.json);
    ASSERT_EQ(request.logs.size(), 1u);
    const auto& l = request.logs[0];
    EXPECT_EQ(l.body, "CLI command executed");
    EXPECT_EQ(l.severity_number, 13);
    EXPECT_EQ(l.severity_text, "WARN");
    EXPECT_EQ(l.attributes.at("command"), "run");
    EXPECT_EQ(l.attributes.at("monotonic_counter.nuvex.cli_commands"), 1);
    EXPECT_EQ(l.trace_id, span::to_hex(timing.context.trace_id));
    EXPECT_EQ(l.span_id, span::to_hex(timing.context.span_id));
  }
}

TEST(OtlpEncode, MetricsDecodeAsSumsAndHistogramsWithTheirTemporality) {
  MetricStore store(Temporality::Delta);
  auto record = [&](std::string key, std::int64_t n, std::string command) {
    base::log::Record r{base::log::Level::Info, "m", {{key, std::to_string(n)}, {"command", command}}};
    r.number_fields = {0};
    store.record(r);
  };
  record("monotonic_counter.nuvex.cli_commands", 1, "run");
  record("counter.nuvex.open", -2, "run");
  record("histogram.nuvex.duration_ms", 30, "run");
  record("histogram.nuvex.duration_ms", 70000, "run");
  const auto metrics = store.collect();
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    auto request = decode(
        "/v1/metrics",
        form.json ? encode_metrics_json(kResource, metrics) : encode_metrics_protobuf(kResource, metrics), form.json);
    std::map<std::string, fakes::OtlpMetric> by_name;
    for (auto& m : request.metrics) by_name[m.name] = m;
    ASSERT_EQ(by_name.size(), 3u);
    const auto& commands = by_name["nuvex.cli_commands"];
    EXPECT_EQ(commands.type, "sum");
    EXPECT_TRUE(commands.monotonic);
    EXPECT_EQ(commands.temporality, "delta");
    ASSERT_EQ(commands.points.size(), 1u);
    EXPECT_EQ(commands.points[0].value, 1);
    EXPECT_EQ(commands.points[0].attributes.at("command"), "run");
    const auto& open = by_name["nuvex.open"];
    EXPECT_FALSE(open.monotonic);
    // A counter that may shrink stays cumulative under the delta preference.
    EXPECT_EQ(open.temporality, "cumulative");
    EXPECT_EQ(open.points.at(0).value, -2);
    const auto& duration = by_name["nuvex.duration_ms"];
    EXPECT_EQ(duration.type, "histogram");
    EXPECT_EQ(duration.points.at(0).value, 2);
    EXPECT_EQ(duration.points.at(0).sum, 70030);
  }
}

}  // namespace
}  // namespace nuvex::otel::otlp
