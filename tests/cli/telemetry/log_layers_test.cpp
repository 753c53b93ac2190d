// The logging set-up's one sink: each layer asked with its own filter, in
// order, and the telemetry layers appended when the variables ask for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "base/regex.hpp"
#include "cli/log_layers.hpp"
#include "cli/logging.hpp"
#include "core/otel/span/span.hpp"
#include "core/otel/tracing/langfuse.hpp"
#include "fakes/langfuse_server.hpp"
#include "fakes/otlp_collector.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::cli::logging {
namespace {

class Recording final : public base::log::Sink {
 public:
  Recording(std::string name, base::log::Filter filter, std::vector<std::string>& seen)
      : name_(std::move(name)), filter_(std::move(filter)), seen_(seen) {}
  bool enabled(base::log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(const base::log::Record& record) override { seen_.push_back(name_ + ":" + record.message); }

 private:
  std::string name_;
  base::log::Filter filter_;
  std::vector<std::string>& seen_;
};

TEST(LogLayers, EachLayerTakesWhatItsOwnFilterLetsThroughInOrder) {
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<base::log::Sink>> layers;
  layers.push_back(std::make_unique<Recording>("file", *base::log::Filter::parse("nuvex=info,warn"), seen));
  layers.push_back(std::make_unique<Recording>("metrics", *base::log::Filter::parse("debug"), seen));
  FanOutSink sink(std::move(layers));
  EXPECT_TRUE(sink.enabled(base::log::Level::Debug, "other"));
  EXPECT_FALSE(sink.enabled(base::log::Level::Trace, "nuvex"));
  for (auto [level, target, message] :
       {std::tuple{base::log::Level::Info, "nuvex::a", "both"},
        std::tuple{base::log::Level::Debug, "nuvex::a", "debug"}, std::tuple{base::log::Level::Info, "other", "info"}})
    sink.write(base::log::Record{level, message, {}, target});
  EXPECT_EQ(seen, (std::vector<std::string>{"file:both", "metrics:both", "metrics:debug", "metrics:info"}));
}

TEST(LogLayers, TheSubscriberAppendsTheTelemetryLayersAfterTheFile) {
  fakes::SettingsRoot root(
      {"OTEL_SDK_DISABLED", "OTEL_TRACES_EXPORTER", "OTEL_METRICS_EXPORTER", "OTEL_LOGS_EXPORTER", "NUVEX_LOG",
       "LANGFUSE_PUBLIC_KEY", "LANGFUSE_INIT_PROJECT_PUBLIC_KEY"});
  nuvex::testing::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9");
  nuvex::testing::ScopedEnv no_metrics("OTEL_METRICS_EXPORTER", "none");
  LogSubscriberOptions options;
  options.component = "cli";
  options.console = true;
  auto sink = build_logging_subscriber(options);
  ASSERT_TRUE(sink) << sink.error().message();
  // The file, standard error, traces and logs.
  EXPECT_EQ(dynamic_cast<FanOutSink&>(**sink).size(), 4u);
  EXPECT_TRUE(otel::otlp::is_otlp_initialized());
  otel::otlp::shutdown_otlp(std::chrono::milliseconds(0));
  EXPECT_FALSE(otel::tracing::is_langfuse_enabled());
}

TEST(LogLayers, WithTheTracingKeysTheObservationLayerIsAddedAndSeesEventsInsideSpans) {
  fakes::SettingsRoot root({"OTEL_SDK_DISABLED", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_TRACES_EXPORTER",
                            "OTEL_METRICS_EXPORTER", "OTEL_LOGS_EXPORTER", "NUVEX_LOG", "LANGFUSE_BASE_URL",
                            "LANGFUSE_HOST"});
  fakes::LangfuseServer server("pk-layers", "sk-layers");
  nuvex::testing::ScopedEnv public_key("LANGFUSE_PUBLIC_KEY", "pk-layers");
  nuvex::testing::ScopedEnv secret_key("LANGFUSE_SECRET_KEY", "sk-layers");
  nuvex::testing::ScopedEnv url("LANGFUSE_URL", server.base_url().c_str());
  LogSubscriberOptions options;
  options.component = "cli";
  auto sink = build_logging_subscriber(options);
  ASSERT_TRUE(sink) << sink.error().message();
  // The file and the observation layer.
  EXPECT_EQ(dynamic_cast<FanOutSink&>(**sink).size(), 2u);
  ASSERT_TRUE(otel::tracing::is_langfuse_enabled());

  auto timing = otel::span::begin();
  {
    otel::span::Scope scope(&timing.context);
    // Below the file's filter, yet the observation layer takes debug.
    ASSERT_TRUE((*sink)->enabled(base::log::Level::Debug, "elsewhere"));
    (*sink)->write({base::log::Level::Debug, "inside", {}, "elsewhere"});
  }
  EXPECT_FALSE((*sink)->enabled(base::log::Level::Debug, "elsewhere"));
  otel::span::finish({"work", timing, {}, {}, false});
  otel::tracing::shutdown_langfuse(std::chrono::seconds(5));

  const auto batches = server.batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> types;
  for (const auto& event : batches[0]["batch"]) types.push_back(event["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"trace-create", "observation-create", "span-update", "observation-update"}));
  EXPECT_EQ(batches[0]["batch"][2]["body"]["metadata"]["message"], "inside");
}

// The one file of the run under the settings root's cli log folder.
std::string run_log_text() {
  std::string text;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(fakes::SettingsRoot::path() / "state" / "logs" / "cli"))
    if (entry.is_regular_file() && entry.path().extension() == ".log") text += fakes::read_file(entry.path());
  return text;
}

TEST(LogLayers, TheFileHoldsJsonLinesOrTextLinesAsAsked) {
  fakes::SettingsRoot root({"OTEL_SDK_DISABLED", "OTEL_TRACES_EXPORTER", "OTEL_METRICS_EXPORTER", "OTEL_LOGS_EXPORTER",
                            "OTEL_EXPORTER_OTLP_ENDPOINT", "NUVEX_LOG"});
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    // Runs within one second share a file.
    std::filesystem::remove_all(fakes::SettingsRoot::path() / "state" / "logs" / "cli");
    LogSubscriberOptions options;
    options.component = "cli";
    options.json = json;
    auto sink = build_logging_subscriber(options);
    ASSERT_TRUE(sink) << sink.error().message();
    base::log::Record record{
        base::log::Level::Warn, "two\nlines", {{"tool", "say \"hi\"\tnow"}, {"n", "3"}}, "nuvex::agents::agent", {1}};
    (*sink)->write(record);
    const std::string text = run_log_text();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    if (json) {
      const auto line = base::Json::parse(text);
      EXPECT_EQ(line["level"], "WARN");
      EXPECT_EQ(line["fields"]["message"], "two\nlines");
      EXPECT_EQ(line["fields"]["tool"], "say \"hi\"\tnow");
      EXPECT_EQ(line["fields"]["n"], 3);
      EXPECT_EQ(line["target"], "nuvex::agents::agent");
    } else {
      // The time, then the rest as the format fixes it.
      ASSERT_GT(text.size(), 27u);
      EXPECT_TRUE(base::Regex::compile(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$)")
                      .value()
                      .find(text.substr(0, 27))
                      .has_value())
          << text;
      EXPECT_EQ(text.substr(27), R"(  WARN nuvex::agents::agent: two\nlines tool="say \"hi\"\tnow" n=3)"
                                 "\n");
    }
  }
}

TEST(LogLayers, AFieldNamedMessageIsWrittenBesideTheEventsMessageNotOverIt) {
  fakes::SettingsRoot root({"OTEL_SDK_DISABLED", "OTEL_TRACES_EXPORTER", "OTEL_METRICS_EXPORTER", "OTEL_LOGS_EXPORTER",
                            "OTEL_EXPORTER_OTLP_ENDPOINT", "NUVEX_LOG"});
  LogSubscriberOptions options;
  options.component = "cli";
  options.json = true;
  auto sink = build_logging_subscriber(options);
  ASSERT_TRUE(sink) << sink.error().message();
  (*sink)->write({base::log::Level::Error,
                  "Partial failure in batch ingestion",
                  {{"id", "e1"}, {"message", "Invalid request data"}, {"status", "400"}},
                  "nuvex",
                  {2}});
  const auto line = base::Json::parse(run_log_text());
  EXPECT_EQ(base::to_compact(line["fields"]),
            R"({"message":"Partial failure in batch ingestion","id":"e1","field.message":"Invalid request data",)"
            R"("status":400})");
}

}  // namespace
}  // namespace nuvex::cli::logging
