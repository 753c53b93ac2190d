// The observation layer's ingestion events, read off a manager that only
// records what it is given: their order, their bodies and their keys.

#include "core/otel/tracing/observation_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nuvex::otel::tracing {
namespace {

struct Queued {
  std::string type;
  base::Json body;
};

class RecordingManager final : public BatchManager {
 public:
  void add_event(std::string_view event_type, base::Json body) override {
    events.push_back({std::string(event_type), std::move(body)});
  }
  base::Result<void> send() override { return {}; }
  bool is_empty() const override { return events.empty(); }
  std::vector<Queued> events;
};

std::vector<std::string> keys(const base::Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

std::vector<std::string> types(const std::vector<Queued>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type);
  return out;
}

class ObservationLayerTest : public ::testing::Test {
 protected:
  span::FinishedSpan finished(std::string name, span::SpanTiming timing, std::vector<span::Attribute> attributes = {}) {
    span::end(timing);
    return {std::move(name), timing, std::move(attributes), {}, false};
  }

  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  ObservationLayer layer{manager, std::make_shared<SpanTracker>()};
};

TEST_F(ObservationLayerTest, TheFirstSpanStartsTheTraceAndBecomesAnObservationThatEnds) {
  layer.on_span_finished(
      finished("stream_response_from_provider", span::begin(), {{"gen_ai.request.model", std::string("gpt-4o")}, {"tokens", std::int64_t{3}}}));
  const auto& events = manager->events;
  ASSERT_EQ(types(events), (std::vector<std::string>{"trace-create", "observation-create", "observation-update"}));

  const base::Json trace = events[0].body;
  EXPECT_EQ(keys(trace), (std::vector<std::string>{"id", "name", "timestamp", "input", "metadata", "tags", "public"}));
  EXPECT_EQ(trace["input"], base::Json::object());
  EXPECT_EQ(trace["tags"], base::Json::array());
  EXPECT_EQ(trace["public"], false);
  EXPECT_TRUE(trace["timestamp"].get<std::string>().ends_with("+00:00"));

  const base::Json create = events[1].body;
  EXPECT_EQ(keys(create), (std::vector<std::string>{"id", "traceId", "type", "name", "startTime",
                                                     "parentObservationId", "metadata", "level"}));
  EXPECT_EQ(create["traceId"], trace["id"]);
  EXPECT_EQ(create["type"], "SPAN");
  EXPECT_EQ(create["name"], "stream_response_from_provider");
  EXPECT_TRUE(create["parentObservationId"].is_null());
  EXPECT_EQ(create["level"], "DEFAULT");
  EXPECT_EQ(create["metadata"], (base::Json{{"gen_ai.request.model", "gpt-4o"}, {"tokens", 3}}));
  EXPECT_TRUE(create["startTime"].get<std::string>().ends_with("+00:00"));

  const auto& update = events[2].body;
  EXPECT_EQ(keys(update), (std::vector<std::string>{"id", "type", "traceId", "endTime"}));
  EXPECT_EQ(update["id"], create["id"]);
  EXPECT_EQ(update["traceId"], trace["id"]);

  // One trace for the process: a second span reuses it.
  layer.on_span_finished(finished("next", span::begin()));
  ASSERT_EQ(types(events).size(), 5u);
  EXPECT_EQ(events[3].type, "observation-create");
  EXPECT_EQ(events[3].body["traceId"], trace["id"]);
}

TEST_F(ObservationLayerTest, AChildFinishedBeforeItsParentNamesTheParentsObservation) {
  const auto parent = span::begin();
  span::SpanTiming child_timing;
  {
    span::Scope scope(&parent.context);
    child_timing = span::begin();
  }
  layer.on_span_finished(finished("child", child_timing));
  layer.on_span_finished(finished("parent", parent));

  std::vector<base::Json> creates;
  for (const auto& e : manager->events)
    if (e.type == "observation-create") creates.push_back(e.body);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0]["parentObservationId"], creates[1]["id"]);
  EXPECT_NE(creates[0]["id"], creates[1]["id"]);
  EXPECT_TRUE(creates[1]["parentObservationId"].is_null());
}

TEST_F(ObservationLayerTest, EventsInsideASpanUpdateItsObservationBetweenItsCreateAndItsEnd) {
  const auto timing = span::begin();
  {
    span::Scope scope(&timing.context);
    for (auto level : {base::log::Level::Debug, base::log::Level::Warn}) EXPECT_TRUE(layer.enabled(level, "any"));
    EXPECT_FALSE(layer.enabled(base::log::Level::Trace, "any"));
    layer.write({base::log::Level::Info, "tool ran", {{"tool", "shell"}, {"count", "2"}}, "nuvex::x", {1}});
  }
  EXPECT_FALSE(layer.enabled(base::log::Level::Error, "any"));  // outside every span
  layer.write({base::log::Level::Error, "outside", {}, "nuvex::x"});
  EXPECT_TRUE(manager->events.empty());

  layer.on_span_finished(finished("reply", timing, {{"output", std::string("Hello")}}));
  ASSERT_EQ(types(manager->events), (std::vector<std::string>{"trace-create", "observation-create", "span-update",
                                                               "span-update", "observation-update"}));
  const auto& from_event = manager->events[2].body;
  EXPECT_EQ(keys(from_event), (std::vector<std::string>{"id", "traceId", "type", "metadata"}));
  EXPECT_EQ(from_event["metadata"], (base::Json{{"message", "tool ran"}, {"tool", "shell"}, {"count", 2}}));
  EXPECT_EQ(from_event["id"], manager->events[1].body["id"]);
  // The span's output is its observation's, not metadata of its create.
  EXPECT_EQ(manager->events[3].body["output"], "Hello");
  EXPECT_EQ(manager->events[1].body["metadata"], base::Json::object());
}

TEST_F(ObservationLayerTest, RecordedFieldsUpdateTheTraceOrTheObservation) {
  const std::uint64_t known = 7, unknown = 8;
  layer.handle_span({known, "obs-7", "s", "2026-01-01T00:00:00+00:00", "DEFAULT", base::Json::object(), {}});
  manager->events.clear();

  struct Case {
    const char* what;
    std::uint64_t span;
    base::Json fields;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"trace input alone", known, {{"trace_input", "question"}}, {"trace-create"}},
      {"observation fields", known, {{"input", "q"}, {"tokens", 5}, {"model_config", {{"t", 1}}}}, {"span-update"}},
      {"unknown span", unknown, {{"trace_output", "a"}, {"input", "q"}}, {"trace-create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager->events.clear();
    layer.handle_record(c.span, c.fields);
    EXPECT_EQ(types(manager->events), c.types);
  }
  manager->events.clear();
  layer.handle_record(known, {{"trace_input", "question"}});
  EXPECT_EQ(keys(manager->events[0].body), (std::vector<std::string>{"id", "input"}));
  EXPECT_EQ(manager->events[0].body["input"], "question");

  manager->events.clear();
  layer.handle_record(known, {{"input", "q"}, {"tokens", 5}, {"model_config", {{"t", 1}}}});
  const auto& update = manager->events[0].body;
  EXPECT_EQ(keys(update), (std::vector<std::string>{"id", "traceId", "type", "input", "metadata"}));
  EXPECT_EQ(update["id"], "obs-7");
  EXPECT_EQ(keys(update["metadata"]), (std::vector<std::string>{"model_config", "tokens"}));

  // A close the layer never saw created queues nothing.
  manager->events.clear();
  layer.handle_span_close(unknown, "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(manager->events.empty());
}

TEST(JsonVisitorTest, ValuesMapByKindAndARepeatedFieldKeepsItsPlace) {
  JsonVisitor visitor;
  visitor.record({{"a", std::string("x")}, {"n", std::int64_t{-4}}, {"f", 1.5}, {"b", true}});
  visitor.record("a", "y");
  EXPECT_EQ(visitor.fields().dump(), R"({"a":"y","n":-4,"f":"1.5","b":true})");

  JsonVisitor from_record;
  from_record.record(base::log::Record{base::log::Level::Info, "m", {{"x", "12"}, {"y", "12"}}, "t", {1}});
  EXPECT_EQ(from_record.fields().dump(), R"({"message":"m","x":"12","y":12})");
}

TEST(LevelTextTest, LevelsMapToTheServicesWords) {
  using base::log::Level;
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Trace, "DEBUG"}, {Level::Debug, "DEBUG"}, {Level::Info, "DEFAULT"},
      {Level::Warn, "WARNING"}, {Level::Error, "ERROR"}};
  for (const auto& [level, text] : cases) EXPECT_EQ(level_text(level), text);
}

}  // namespace
}  // namespace nuvex::otel::tracing
