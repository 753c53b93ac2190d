#include "core/tool_monitor/repetition_inspector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tool_inspection/tool_inspection.hpp"

namespace nuvex::tool_monitor {
namespace {

using base::Json;
using conversation::NuvexMode;
using conversation::ToolRequest;
using tool_inspection::Block;
using tool_inspection::InspectionResult;

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

const mcp::CallToolRequestParams kA = call("developer__shell", Json{{"command", "ls"}});
const mcp::CallToolRequestParams kB = call("developer__shell", Json{{"command", "pwd"}});

ToolRequest request(std::string id, mcp::CallToolRequestParams params) {
  return ToolRequest{std::move(id), std::move(params), std::nullopt, std::nullopt};
}

ToolRequest broken(std::string id) {
  return ToolRequest{std::move(id), std::unexpected(mcp::ErrorData{-32602, "bad arguments", std::nullopt}),
                     std::nullopt, std::nullopt};
}

std::vector<InspectionResult> inspect(RepetitionInspector& inspector, const std::vector<ToolRequest>& requests) {
  auto results = inspector.inspect("session", requests, {}, NuvexMode::Auto);
  EXPECT_TRUE(results.has_value());
  return results ? *results : std::vector<InspectionResult>{};
}

// --- the state's rules ---------------------------------------------------------

TEST(RepetitionState, WithoutALimitEveryCallIsAllowedAndBecomesTheLastOne) {
  RepetitionState state;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(state.check_tool_call(kA));
  EXPECT_EQ(state.repeat_count(), 1U);
  ASSERT_TRUE(state.last_call().has_value());
  EXPECT_EQ(state.last_call()->name, "developer__shell");
  EXPECT_EQ(state.last_call()->arguments, (Json{{"command", "ls"}}));
  EXPECT_TRUE(state.check_tool_call(kB));
  EXPECT_EQ(state.last_call()->arguments, (Json{{"command", "pwd"}}));
}

TEST(RepetitionState, ALimitOfTwoRefusesTheThirdIdenticalCallInARow) {
  RepetitionState state(2);
  EXPECT_EQ(state.repeat_count(), 0U);
  EXPECT_TRUE(state.check_tool_call(kA));
  EXPECT_TRUE(state.check_tool_call(kA));
  EXPECT_FALSE(state.check_tool_call(kA));
  EXPECT_EQ(state.repeat_count(), 3U);
  EXPECT_FALSE(state.check_tool_call(kA));
  EXPECT_EQ(state.repeat_count(), 4U);
  EXPECT_TRUE(state.check_tool_call(kB));
  EXPECT_EQ(state.repeat_count(), 1U);
  EXPECT_EQ(state.last_call()->arguments, (Json{{"command", "pwd"}}));
}

TEST(RepetitionState, ARefusedCallLeavesTheLastCallAsItWas) {
  RepetitionState state(1);
  EXPECT_TRUE(state.check_tool_call(kA));
  EXPECT_FALSE(state.check_tool_call(kA));
  ASSERT_TRUE(state.last_call().has_value());
  EXPECT_EQ(state.last_call()->arguments, (Json{{"command", "ls"}}));
}

TEST(RepetitionState, ALimitOfZeroStillAllowsAFirstOrChangedCall) {
  RepetitionState state(0);
  EXPECT_TRUE(state.check_tool_call(kA));
  EXPECT_FALSE(state.check_tool_call(kA));
  EXPECT_TRUE(state.check_tool_call(kB));
}

TEST(RepetitionState, ResetForgetsTheCallAndKeepsTheLimit) {
  RepetitionState state(1);
  EXPECT_TRUE(state.check_tool_call(kA));
  EXPECT_FALSE(state.check_tool_call(kA));
  state.reset();
  EXPECT_FALSE(state.last_call().has_value());
  EXPECT_EQ(state.repeat_count(), 0U);
  EXPECT_EQ(state.max_repetitions(), 1U);
  EXPECT_TRUE(state.check_tool_call(kA));
  EXPECT_FALSE(state.check_tool_call(kA));
}

TEST(RepetitionState, WouldAllowAnswersAsCheckWithoutRecording) {
  RepetitionState state(2);
  const std::vector<mcp::CallToolRequestParams> sequence{kA, kA, kA, kA, kB, kB, kA, kB, kB, kB};
  for (const auto& c : sequence) {
    const RepetitionState before = state;
    const bool predicted = state.would_allow(c);
    RepetitionState copy = before;
    EXPECT_EQ(predicted, copy.check_tool_call(c));
    EXPECT_EQ(state.repeat_count(), before.repeat_count());  // untouched by would_allow
    state.check_tool_call(c);
  }
}

TEST(InternalToolCall, IdentityIsJsonValueEquality) {
  auto identical = [](std::optional<Json> a, std::optional<Json> b) {
    return InternalToolCall::from(call("t", std::move(a)))
        .identical_to(InternalToolCall::from(call("t", std::move(b))));
  };
  // Member order does not matter.
  EXPECT_TRUE(
      identical(*base::parse_json(R"({"path": "a", "mode": 1})"), *base::parse_json(R"({"mode": 1, "path": "a"})")));
  // 1 and 1.0 are different numbers.
  EXPECT_FALSE(identical(*base::parse_json(R"({"n": 1})"), *base::parse_json(R"({"n": 1.0})")));
  // Absent arguments equal only absent arguments.
  EXPECT_FALSE(identical(std::nullopt, Json::object()));
  EXPECT_TRUE(identical(std::nullopt, std::nullopt));
  // Integers compare by value whether stored signed or unsigned.
  EXPECT_TRUE(identical(Json{{"n", 1}}, *base::parse_json(R"({"n": 1})")));
  EXPECT_FALSE(identical(Json{{"n", -1}}, Json{{"n", std::uint64_t{18446744073709551615ULL}}}));
  // Nested arrays keep their order; nested objects do not need to.
  EXPECT_TRUE(identical(*base::parse_json(R"({"a": [1, {"x": 1, "y": 2}]})"),
                        *base::parse_json(R"({"a": [1, {"y": 2, "x": 1}]})")));
  EXPECT_FALSE(identical(*base::parse_json(R"({"a": [1, 2]})"), *base::parse_json(R"({"a": [2, 1]})")));
  EXPECT_FALSE(identical(Json{{"a", 1}}, Json{{"a", 1}, {"b", 1}}));
  EXPECT_FALSE(identical(Json{{"a", "1"}}, Json{{"a", 1}}));
  // Names are compared byte for byte.
  EXPECT_FALSE(InternalToolCall::from(call("t")).identical_to(InternalToolCall::from(call("T"))));
}

TEST(RepetitionState, ReorderedArgumentsCountAsTheSameCall) {
  RepetitionState state(1);
  EXPECT_TRUE(state.check_tool_call(call("read", *base::parse_json(R"({"path": "a", "mode": 1})"))));
  EXPECT_FALSE(state.check_tool_call(call("read", *base::parse_json(R"({"mode": 1, "path": "a"})"))));
  EXPECT_TRUE(state.check_tool_call(call("read", *base::parse_json(R"({"mode": 1.0, "path": "a"})"))));
  EXPECT_TRUE(state.check_tool_call(call("read")));
  EXPECT_TRUE(state.check_tool_call(call("read", Json::object())));
}

// --- inspection ----------------------------------------------------------------

TEST(RepetitionInspector, IsTheEnabledInspectorNamedRepetition) {
  RepetitionInspector inspector;
  EXPECT_EQ(inspector.name(), "repetition");
  EXPECT_TRUE(inspector.is_enabled());
  EXPECT_NE(inspector.tracker(), nullptr);
  EXPECT_NE(RepetitionInspector(std::shared_ptr<RepetitionTracker>()).tracker(), nullptr);
}

TEST(RepetitionInspector, WithoutALimitNeverReports) {
  RepetitionInspector inspector;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(inspector.tracker()->record_tool_call(kA));
  EXPECT_TRUE(inspect(inspector, {request("1", kA), request("2", kA), request("3", kA)}).empty());
}

TEST(RepetitionInspector, ABatchOfIdenticalRequestsAgainstEmptyStateGetsNoResults) {
  for (std::uint32_t limit : {0U, 1U, 2U}) {
    RepetitionInspector inspector(std::make_shared<RepetitionTracker>(limit));
    EXPECT_TRUE(inspect(inspector, {request("1", kA), request("2", kA), request("3", kA)}).empty()) << limit;
    EXPECT_EQ(inspector.tracker()->snapshot().repeat_count(), 0U);
  }
}

TEST(RepetitionInspector, BlocksEachRequestRepeatingTheRecordedCallAtTheLimit) {
  RepetitionInspector inspector(std::make_shared<RepetitionTracker>(2));
  ASSERT_TRUE(inspector.tracker()->record_tool_call(kA));
  ASSERT_TRUE(inspector.tracker()->record_tool_call(kA));  // state (A, 2)

  const auto results = inspect(inspector, {request("1", kA), request("2", kB), request("3", kA), broken("4")});
  ASSERT_EQ(results.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].action, tool_inspection::InspectionAction(Block{}));
    EXPECT_EQ(results[i].reason, "Tool 'developer__shell' has exceeded maximum repetitions");
    EXPECT_EQ(results[i].confidence, 1.0F);
    EXPECT_EQ(results[i].inspector_name, "repetition");
    EXPECT_EQ(results[i].finding_id, std::optional<std::string>("REP-001"));
  }
  EXPECT_EQ(results[0].tool_request_id, "1");
  EXPECT_EQ(results[1].tool_request_id, "3");

  // Inspection changed nothing.
  const auto state = inspector.tracker()->snapshot();
  EXPECT_EQ(state.repeat_count(), 2U);
  EXPECT_EQ(state.last_call()->arguments, (Json{{"command", "ls"}}));
}

TEST(RepetitionInspector, BelowTheLimitNothingIsReported) {
  RepetitionInspector inspector(std::make_shared<RepetitionTracker>(2));
  ASSERT_TRUE(inspector.tracker()->record_tool_call(kA));  // (A, 1): one more A is still within 2
  EXPECT_TRUE(inspect(inspector, {request("1", kA)}).empty());
}

TEST(RepetitionInspector, ARequestWithABrokenCallIsSkipped) {
  RepetitionInspector inspector(std::make_shared<RepetitionTracker>(0));
  ASSERT_TRUE(inspector.tracker()->record_tool_call(kA));
  EXPECT_TRUE(inspect(inspector, {broken("1")}).empty());
}

// The agent holds the registered instance's tracker: it records each call
// that runs, sets the limit, and resets per reply.
TEST(RepetitionTracker, TheTrackerHeldBesideTheManagerDrivesTheRegisteredInspector) {
  auto tracker = std::make_shared<RepetitionTracker>();
  tool_inspection::ToolInspectionManager manager;
  manager.add_inspector(std::make_unique<RepetitionInspector>(tracker));

  const std::vector<ToolRequest> batch{request("1", kA)};
  tracker->set_max_repetitions(2);
  EXPECT_TRUE(manager.inspect_tools("s", batch, {}, NuvexMode::Auto).empty());
  EXPECT_TRUE(tracker->record_tool_call(kA));
  EXPECT_TRUE(manager.inspect_tools("s", batch, {}, NuvexMode::Auto).empty());
  EXPECT_TRUE(tracker->record_tool_call(kA));
  const auto blocked = manager.inspect_tools("s", batch, {}, NuvexMode::Auto);
  ASSERT_EQ(blocked.size(), 1U);
  EXPECT_EQ(blocked[0].finding_id, std::optional<std::string>("REP-001"));

  // Recording a call past the limit answers false (a batch let through
  // before the count rose), and the state stays refused.
  EXPECT_FALSE(tracker->record_tool_call(kA));
  EXPECT_EQ(manager.inspect_tools("s", batch, {}, NuvexMode::Auto).size(), 1U);

  // A new reply starts clean; the limit stays.
  tracker->reset();
  EXPECT_EQ(tracker->snapshot().max_repetitions(), 2U);
  EXPECT_TRUE(manager.inspect_tools("s", batch, {}, NuvexMode::Auto).empty());

  // Clearing the limit switches the guard off, the recorded call kept.
  tracker->record_tool_call(kA);
  tracker->record_tool_call(kA);
  EXPECT_EQ(manager.inspect_tools("s", batch, {}, NuvexMode::Auto).size(), 1U);
  tracker->set_max_repetitions(std::nullopt);
  EXPECT_TRUE(manager.inspect_tools("s", batch, {}, NuvexMode::Auto).empty());
  EXPECT_EQ(tracker->snapshot().repeat_count(), 2U);
}

TEST(RepetitionTracker, RecordingAndInspectingFromSeveralThreadsIsSafe) {
  auto tracker = std::make_shared<RepetitionTracker>(3);
  RepetitionInspector inspector(tracker);
  const std::vector<ToolRequest> batch{request("1", kA), request("2", kB)};
  std::atomic<bool> stop{false};
  std::atomic<int> inspections{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto results = inspector.inspect("s", batch, {}, NuvexMode::Auto);
        // At most one of two different requests can repeat the recorded call.
        EXPECT_TRUE(results.has_value() && results->size() <= 1U);
        ++inspections;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    tracker->record_tool_call(i % 7 == 0 ? kB : kA);
    if (i % 50 == 0) tracker->reset();
    if (i % 300 == 0) tracker->set_max_repetitions(i % 600 == 0 ? std::optional<std::uint32_t>(3) : std::nullopt);
  }
  while (inspections.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LE(tracker->snapshot().repeat_count(), 2000U);
}

}  // namespace
}  // namespace nuvex::tool_monitor
