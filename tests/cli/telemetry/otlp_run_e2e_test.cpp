// `nuvex run -t hi` against a loopback model with the OpenTelemetry variables
// pointing at a loopback collector: what reaches it before the program
// exits, the console exporters' stream, the switches that turn export off,
// and a collector that never answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/session/e2e/loopback_model.hpp"
#include "cli/telemetry/acp_shell_client.hpp"
#include "core/otel/export/otlp_layers.hpp"
#include "fakes/otlp_collector.hpp"

namespace nuvex::cli {
namespace {

class OtlpRunTest : public LoopbackModel {
 protected:
  testing::NuvexRun run(std::vector<std::string> args, testing::EnvList env) {
    // None of the caller's own settings that would change what is sent.
    for (const char* name : {"OTEL_SDK_DISABLED", "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_RESOURCE_ATTRIBUTES",
                             "OTEL_SERVICE_NAME", "OTEL_LOG_LEVEL"})
      if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.first == name; }))
        env.emplace_back(name, "");
    return nuvex(std::move(args), std::move(env));
  }
};

TEST_F(OtlpRunTest, AHeadlessRunExportsItsSpanMetricAndLogBeforeItExits) {
  for (const char* protocol : {"http/protobuf", "http/json"}) {
    SCOPED_TRACE(protocol);
    fakes::OtlpCollector collector;
    const auto out = run({"run", "-t", "hi"}, {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()},
                                               {"OTEL_EXPORTER_OTLP_PROTOCOL", protocol}});
    ASSERT_EQ(out.status, 0) << out.err;

    for (const auto& r : collector.requests()) EXPECT_EQ(r.decode_error, "") << r.path;
    const auto traces = collector.requests_to("/v1/traces");
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces[0].resource.at("service.name"), "nuvex");
    const auto spans = collector.spans();
    const auto call = std::find_if(spans.begin(), spans.end(),
                                   [](const auto& s) { return s.name == "stream_response_from_provider"; });
    ASSERT_NE(call, spans.end());
    EXPECT_EQ(call->attributes.at("gen_ai.request.model"), "gpt-4o");
    EXPECT_EQ(call->attributes.at("gen_ai.provider.name"), "openai");
    EXPECT_EQ(call->attributes.at("gen_ai.usage.input_tokens"), 3);

    const auto metrics = collector.metrics();
    const auto commands =
        std::find_if(metrics.begin(), metrics.end(), [](const auto& m) { return m.name == "nuvex.cli_commands"; });
    ASSERT_NE(commands, metrics.end());
    EXPECT_EQ(commands->type, "sum");
    EXPECT_TRUE(commands->monotonic);
    ASSERT_FALSE(commands->points.empty());
    EXPECT_EQ(commands->points[0].attributes.at("command"), "run");
    EXPECT_EQ(commands->points[0].value, 1);

    const auto logs = collector.logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& l) { return l.body == "CLI command executed"; }));
  }
}

TEST_F(OtlpRunTest, ConsoleSpansGoToStandardErrorWhereStandardOutputIsADocument) {
  const auto text = run({"run", "-t", "hi"}, {{"OTEL_TRACES_EXPORTER", "console"}});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("stream_response_from_provider"), std::string::npos) << text.out;
  // The reply ends without a line end; each span starts a line of its own.
  const auto first_span = text.out.find("{\"resourceSpans\"");
  ASSERT_NE(first_span, std::string::npos) << text.out;
  EXPECT_NE(text.out.rfind("Hello", first_span), std::string::npos) << text.out;
  for (auto at = first_span; at != std::string::npos; at = text.out.find("{\"resourceSpans\"", at + 1))
    EXPECT_TRUE(at > 0 && text.out[at - 1] == '\n') << text.out;

  const auto json = run({"run", "-t", "hi", "--output-format", "json"}, {{"OTEL_TRACES_EXPORTER", "console"}});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("stream_response_from_provider"), std::string::npos);
  EXPECT_FALSE(base::Json::parse(json.out, nullptr, false).is_discarded()) << json.out;
  EXPECT_NE(json.err.find("stream_response_from_provider"), std::string::npos) << json.err;
}

// An editor reads `nuvex acp`'s standard output as protocol frames: a console
// span there would break the stream.
TEST_F(OtlpRunTest, UnderAcpConsoleSpansGoToStandardErrorAndStandardOutputHoldsOnlyFrames) {
  const auto out = shell(testing::acp_one_prompt_script(), {{"OTEL_TRACES_EXPORTER", "console"},
                                                            {"OTEL_SDK_DISABLED", ""},
                                                            {"OTEL_EXPORTER_OTLP_HEADERS", ""},
                                                            {"OTEL_RESOURCE_ATTRIBUTES", ""},
                                                            {"OTEL_SERVICE_NAME", ""}});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto lines = [&] {
    std::vector<std::string> list;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) list.push_back(line);
    return list;
  }();
  ASSERT_GE(lines.size(), 3u) << out.out;
  for (const auto& line : lines) {
    const auto frame = base::Json::parse(line, nullptr, false);
    EXPECT_TRUE(frame.is_object() && frame.value("jsonrpc", "") == "2.0") << line;
  }
  EXPECT_NE(out.err.find("stream_response_from_provider"), std::string::npos) << out.err;
}

TEST_F(OtlpRunTest, GrpcIsWarnedAboutOnceAndExportsNothingButTheSignalsOnHttp) {
  fakes::OtlpCollector collector;
  const auto out = run({"run", "-t", "hi"},
                       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}});
  ASSERT_EQ(out.status, 0) << out.err;
  const std::string warning(otel::otlp::kGrpcWarning);
  const auto first = out.err.find(warning);
  ASSERT_NE(first, std::string::npos) << out.err;
  EXPECT_EQ(out.err.find(warning, first + 1), std::string::npos);
  EXPECT_EQ(collector.request_count(), 0u);

  const auto logs_only = run({"run", "-t", "hi"}, {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()},
                                                   {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
                                                   {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/protobuf"}});
  ASSERT_EQ(logs_only.status, 0) << logs_only.err;
  const auto requests = collector.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.path, "/v1/logs");
}

TEST_F(OtlpRunTest, DisablingTheSdkBeatsEveryOtherSwitch) {
  fakes::OtlpCollector collector;
  const auto out = run({"run", "-t", "hi"}, {{"OTEL_SDK_DISABLED", "TRUE"},
                                             {"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()},
                                             {"OTEL_TRACES_EXPORTER", "console"}});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out.find("stream_response_from_provider"), std::string::npos);
  EXPECT_EQ(collector.request_count(), 0u);
}

// The exporter's own time-out is ten minutes here: only the shutdown's limit
// lets the run end before the test's process time-out kills it. What was
// cut off is said in the run's log, once per signal.
TEST_F(OtlpRunTest, ACollectorThatNeverAnswersDelaysTheExitOnlyUntilTheShutdownLimitAndTheLogSaysSo) {
  fakes::OtlpCollector collector;
  collector.set_reply(fakes::OtlpCollector::Reply::Hang);
  const auto out = run({"run", "-t", "hi"}, {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin()},
                                             {"OTEL_EXPORTER_OTLP_TIMEOUT", "600000"},
                                             {"OTEL_SHUTDOWN_TIMEOUT_MS", "500"}});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_GE(collector.request_count(), 1u);
  std::vector<std::string> warnings;
  for (const auto& line : testing::log_lines(root_.path()))
    if (line.value("level", "") == "WARN") warnings.push_back(line["fields"].value("message", ""));
  for (const char* provider : {"tracer", "meter", "logger"}) {
    const std::string expected =
        std::string("OTLP ") + provider + " provider shutdown error: the last export did not finish within 500 ms";
    EXPECT_EQ(std::ranges::count(warnings, expected), 1) << expected;
  }
}

}  // namespace
}  // namespace nuvex::cli
