// Which signals go where, read from the OpenTelemetry variables, and the two
// configuration keys read as fallbacks without touching the environment.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/otel/export/otlp_env.hpp"
#include "core/otel/export/otlp_layers.hpp"
#include "core/otel/export/resource.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::otel::otlp {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;
using Choice = std::optional<ExporterType>;

TEST(OtlpEnv, EachSignalTakesTheFirstRuleThatApplies) {
  const Choice off = std::nullopt;
  const Choice otlp = ExporterType::Otlp;
  const Choice console = ExporterType::Console;
  struct Case {
    Vars vars;
    Choice traces, metrics, logs;
  };
  const Case cases[] = {
      {{}, off, off, off},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}}, otlp, otlp, otlp},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, off, off, off},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_METRICS_EXPORTER", "none"}}, otlp, off, otlp},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_TRACES_EXPORTER", "STDOUT"}}, console, otlp, otlp},
      {{{"OTEL_LOGS_EXPORTER", "console"}, {"OTEL_TRACES_EXPORTER", ""}}, otlp, off, console},
      // No white space is removed from an exporter's name.
      {{{"OTEL_TRACES_EXPORTER", " otlp"}}, off, off, off},
      {{{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://c/logs"}}, off, off, otlp},
      {{{"OTEL_SDK_DISABLED", "TRUE"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
        {"OTEL_TRACES_EXPORTER", "console"}},
       off,
       off,
       off},
      {{{"OTEL_SDK_DISABLED", "1"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}}, otlp, otlp, otlp},
  };
  for (const auto& c : cases) {
    const auto env = OtelEnv::of(c.vars);
    SCOPED_TRACE(::testing::PrintToString(c.vars));
    EXPECT_EQ(signal_exporter(Signal::Traces, env), c.traces);
    EXPECT_EQ(signal_exporter(Signal::Metrics, env), c.metrics);
    EXPECT_EQ(signal_exporter(Signal::Logs, env), c.logs);
  }
}

TEST(OtlpEnv, ProtocolsEndpointsTimeoutsAndLevels) {
  const auto env = OtelEnv::of({{"OTEL_EXPORTER_OTLP_PROTOCOL", " GRPC "},
                                {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/json"},
                                {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318/base"},
                                {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://m:9/custom/path"},
                                {"OTEL_EXPORTER_OTLP_TIMEOUT", "250"},
                                {"OTEL_EXPORTER_OTLP_LOGS_TIMEOUT", "x"},
                                {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                                {"OTEL_LOG_LEVEL", "WARN"}});
  EXPECT_FALSE(signal_protocol_is_http(Signal::Traces, env));
  EXPECT_TRUE(signal_protocol_is_http(Signal::Logs, env));
  EXPECT_TRUE(signal_protocol_is_json(Signal::Logs, env));
  EXPECT_FALSE(signal_protocol_is_json(Signal::Metrics, env));
  EXPECT_TRUE(signal_protocol_is_http(Signal::Traces, OtelEnv::of({{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}})));
  EXPECT_TRUE(signal_protocol_is_http(Signal::Traces, OtelEnv::of({})));

  // The common endpoint gets the signal's path after its own; a per-signal
  // one is used as given.
  EXPECT_EQ(signal_endpoint(Signal::Traces, env), "http://127.0.0.1:4318/base/v1/traces");
  EXPECT_EQ(signal_endpoint(Signal::Metrics, env), "http://m:9/custom/path");
  EXPECT_EQ(signal_endpoint(Signal::Logs, OtelEnv::of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/"}})),
            "http://c:4318/v1/logs");
  EXPECT_EQ(signal_endpoint(Signal::Logs, OtelEnv::of({})), "http://localhost:4318/v1/logs");
  EXPECT_EQ(signal_endpoint(Signal::Logs, OtelEnv::of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "no url"}})), std::nullopt);

  EXPECT_EQ(signal_timeout(Signal::Traces, env), std::chrono::milliseconds(250));
  EXPECT_EQ(signal_timeout(Signal::Logs, env), std::chrono::milliseconds(10000));
  EXPECT_EQ(signal_timeout(Signal::Traces, OtelEnv::of({})), std::chrono::milliseconds(10000));
  EXPECT_TRUE(signal_gzip(Signal::Metrics, env));
  EXPECT_FALSE(signal_gzip(Signal::Metrics, OtelEnv::of({})));

  EXPECT_EQ(otel_logs_level(env), base::log::Level::Warn);
  EXPECT_EQ(otel_logs_level(OtelEnv::of({{"OTEL_LOG_LEVEL", "verbose"}})), base::log::Level::Info);
}

TEST(OtlpEnv, HeadersDecodeAndPerSignalOnesWin) {
  const auto env = OtelEnv::of({{"OTEL_EXPORTER_OTLP_HEADERS", "api-key=a%20b, x-team = one ,broken,=nokey"},
                                {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "API-KEY=traces"}});
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(signal_headers(Signal::Logs, env), (H{{"api-key", "a b"}, {"x-team", "one"}}));
  EXPECT_EQ(signal_headers(Signal::Traces, env), (H{{"x-team", "one"}, {"API-KEY", "traces"}}));
}

TEST(OtlpEnv, BatchAndMetricSettingsKeepTheirDefaultsUnlessGivenWholeNumbers) {
  const auto defaults = batch_settings(Signal::Traces, OtelEnv::of({}));
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);
  EXPECT_EQ(defaults.schedule_delay, std::chrono::milliseconds(5000));
  const auto env = OtelEnv::of({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "200"},
                                {"OTEL_BSP_SCHEDULE_DELAY", "soon"},
                                {"OTEL_BLRP_SCHEDULE_DELAY", "10"},
                                {"OTEL_METRIC_EXPORT_INTERVAL", "1.5"},
                                {"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "Delta"}});
  const auto spans = batch_settings(Signal::Traces, env);
  EXPECT_EQ(spans.max_queue_size, 100u);
  EXPECT_EQ(spans.max_export_batch_size, 100u);  // never more than the queue holds
  EXPECT_EQ(spans.schedule_delay, std::chrono::milliseconds(5000));
  EXPECT_EQ(batch_settings(Signal::Logs, env).schedule_delay, std::chrono::milliseconds(10));
  EXPECT_EQ(metric_export_interval(env), std::chrono::milliseconds(60000));
  EXPECT_EQ(metric_temporality(env), Temporality::Delta);
  EXPECT_EQ(metric_temporality(OtelEnv::of({{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "lowmemory"}})),
            Temporality::LowMemory);
  EXPECT_EQ(metric_temporality(OtelEnv::of({})), Temporality::Cumulative);
}

TEST(OtlpEnv, TheResourceTakesLaterSourcesOverEarlierOnes) {
  auto value = [](const std::vector<Attribute>& attributes, std::string_view key) -> std::string {
    for (const auto& a : attributes)
      if (a.key == key) return std::get<std::string>(a.value);
    return "<absent>";
  };
  const auto plain = create_resource(OtelEnv::of({}));
  EXPECT_EQ(value(plain, "service.name"), "nuvex");
  EXPECT_EQ(value(plain, "service.namespace"), "nuvex");
  EXPECT_NE(value(plain, "service.version"), "<absent>");
  EXPECT_NE(value(plain, "host.name"), "<absent>");
  const auto set = create_resource(
      OtelEnv::of({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=a,deployment=prod"}, {"OTEL_SERVICE_NAME", "b"}}));
  EXPECT_EQ(value(set, "service.name"), "b");
  EXPECT_EQ(value(set, "deployment"), "prod");
  EXPECT_EQ(value(create_resource(OtelEnv::of({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=a"}})), "service.name"), "a");
}

// The configuration's endpoint and time-out used to be copied into the
// process environment while other threads ran, and every child process
// inherited them. They are read as fallbacks now; the environment stays as it
// was.
TEST(OtlpEnv, ConfigurationKeysAreFallbacksAndTheEnvironmentIsLeftAlone) {
  fakes::SettingsRoot root({"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_SDK_DISABLED",
                            "OTEL_TRACES_EXPORTER", "OTEL_METRICS_EXPORTER", "OTEL_LOGS_EXPORTER"});
  auto& config = config::Config::global();
  ASSERT_TRUE(config.set_param("otel_exporter_otlp_endpoint", std::string("http://127.0.0.1:9")));
  ASSERT_TRUE(config.set_param("otel_exporter_otlp_timeout", std::uint64_t{1234}));

  const auto env = OtelEnv::with_config_fallbacks(config);
  EXPECT_EQ(signal_exporter(Signal::Traces, env), ExporterType::Otlp);
  EXPECT_EQ(signal_endpoint(Signal::Logs, env), "http://127.0.0.1:9/v1/logs");
  EXPECT_EQ(signal_timeout(Signal::Metrics, env), std::chrono::milliseconds(1234));

  auto layers = init_otlp_layers(config, ConsoleStream::Stdout);
  EXPECT_EQ(layers.size(), 3u);
  EXPECT_TRUE(is_otlp_initialized());
  EXPECT_EQ(std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT"), nullptr);
  EXPECT_EQ(std::getenv("OTEL_EXPORTER_OTLP_TIMEOUT"), nullptr);
  shutdown_otlp(std::chrono::milliseconds(0));

  // A variable the user set wins over the key.
  nuvex::testing::ScopedEnv user("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:7");
  EXPECT_EQ(signal_endpoint(Signal::Logs, OtelEnv::with_config_fallbacks(config)), "http://127.0.0.1:7/v1/logs");
}

TEST(OtlpEnv, NothingSwitchedOnBuildsNothing) {
  auto layers = init_otlp_layers(OtelEnv::of({}), ConsoleStream::Stdout);
  EXPECT_TRUE(layers.empty());
  EXPECT_FALSE(is_otlp_initialized());
  shutdown_otlp(std::chrono::milliseconds(0));
  shutdown_otlp(std::chrono::milliseconds(0));
  EXPECT_FALSE(is_otlp_initialized());
}

TEST(OtlpEnv, TheFiltersOfTheThreeLayers) {
  using L = base::log::Level;
  EXPECT_TRUE(tracing_filter(L::Debug, "nuvex::agents::agent"));
  EXPECT_FALSE(tracing_filter(L::Debug, "reqwest::connect"));
  EXPECT_FALSE(tracing_filter(L::Info, kMcpServiceTarget));
  EXPECT_FALSE(tracing_filter(L::Trace, "nuvex::agents::agent"));
  EXPECT_TRUE(tracing_filter(L::Info, "anything"));

  EXPECT_TRUE(metrics_filter(L::Debug, "nuvex::telemetry::x"));
  EXPECT_TRUE(metrics_filter(L::Debug, "my_metrics_thing"));
  EXPECT_FALSE(metrics_filter(L::Debug, "nuvex::agents"));
  EXPECT_FALSE(metrics_filter(L::Trace, "nuvex::metrics"));

  const LogsFilter warn_only(OtelEnv::of({{"OTEL_LOG_LEVEL", "warn"}}));
  EXPECT_FALSE(warn_only.enabled(L::Info, "nuvex"));
  EXPECT_TRUE(warn_only.enabled(L::Warn, "nuvex"));
  EXPECT_TRUE(warn_only.enabled(L::Error, "other"));
  EXPECT_FALSE(warn_only.enabled(L::Error, kMcpServiceTarget));
  // The logging filter variable, when it parses, decides instead.
  const LogsFilter by_variable(OtelEnv::of({{kLogFilterVariable, "nuvex=debug"}, {"OTEL_LOG_LEVEL", "error"}}));
  EXPECT_TRUE(by_variable.enabled(L::Debug, "nuvex::x"));
  EXPECT_FALSE(by_variable.enabled(L::Error, "other"));
  const LogsFilter unparsable(OtelEnv::of({{kLogFilterVariable, "=?="}, {"OTEL_LOG_LEVEL", "error"}}));
  EXPECT_FALSE(unparsable.enabled(L::Warn, "nuvex"));
  EXPECT_TRUE(unparsable.enabled(L::Error, "nuvex"));
}

}  // namespace
}  // namespace nuvex::otel::otlp
