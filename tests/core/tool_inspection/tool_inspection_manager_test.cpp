#include "core/tool_inspection/tool_inspection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace nuvex::tool_inspection {
namespace {

using conversation::Message;
using conversation::NuvexMode;
using conversation::ToolRequest;

ToolRequest request(std::string id, std::string tool = "developer__shell") {
  mcp::CallToolRequestParams call;
  call.name = std::move(tool);
  return ToolRequest{std::move(id), std::move(call), std::nullopt, std::nullopt};
}

InspectionResult verdict(std::string id, InspectionAction action, std::string inspector = "security") {
  return InspectionResult{.tool_request_id = std::move(id),
                          .action = std::move(action),
                          .reason = "because",
                          .confidence = 0.5F,
                          .inspector_name = std::move(inspector),
                          .finding_id = std::nullopt};
}

std::vector<std::string> ids(const std::vector<ToolRequest>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

using Answer = base::Result<std::vector<InspectionResult>>;

// An inspector whose answer the test sets, and which records what it was given.
class FakeInspector : public ToolInspector {
 public:
  explicit FakeInspector(std::string name, Answer answer = std::vector<InspectionResult>{}, bool enabled = true)
      : name_(std::move(name)), answer_(std::move(answer)), enabled_(enabled) {}

  std::string_view name() const override { return name_; }
  Answer inspect(std::string_view session_id, std::span<const ToolRequest> requests, std::span<const Message> messages,
                 NuvexMode mode) override {
    ++calls;
    last_session_id = std::string(session_id);
    last_request_count = requests.size();
    last_message_count = messages.size();
    last_mode = mode;
    return answer_;
  }
  bool is_enabled() const override { return enabled_; }

  int calls = 0;
  std::string last_session_id;
  std::size_t last_request_count = 0;
  std::size_t last_message_count = 0;
  NuvexMode last_mode = NuvexMode::Auto;

 private:
  std::string name_;
  Answer answer_;
  bool enabled_;
};

// Stands in for the permission inspector: records the calls routed to it.
class FakePermission : public FakeInspector, public PermissionFiling {
 public:
  explicit FakePermission(bool enabled = true)
      : FakeInspector("permission", std::vector<InspectionResult>{}, enabled) {}

  void apply_tool_annotations(std::span<const mcp::Tool> tools) override { annotated_tools += tools.size(); }
  PermissionCheckResult process_inspection_results(std::span<const ToolRequest> requests,
                                                   std::span<const InspectionResult> results) override {
    ++processed;
    PermissionCheckResult check;
    check.approved.assign(requests.begin(), requests.end());
    last_result_count = results.size();
    return check;
  }

  std::size_t annotated_tools = 0;
  int processed = 0;
  std::size_t last_result_count = 0;
};

std::vector<const base::log::Record*> records_named(const base::log::Capture& capture, std::string_view message) {
  std::vector<const base::log::Record*> out;
  for (const auto& r : capture.records())
    if (r.message == message) out.push_back(&r);
  return out;
}

std::string field(const base::log::Record& record, std::string_view key) {
  for (const auto& [k, v] : record.fields)
    if (k == key) return v;
  return "<absent>";
}

// --- inspect_tools -------------------------------------------------------------

TEST(InspectTools, RunsEveryEnabledInspectorInOrderAndGroupsTheirResults) {
  ToolInspectionManager manager;
  auto* first = new FakeInspector("security", std::vector{verdict("a", Alert{}), verdict("b", Block{})});
  auto* second = new FakeInspector("egress", std::vector{verdict("a", Allow{}, "egress")});
  manager.add_inspector(std::unique_ptr<ToolInspector>(first));
  manager.add_inspector(std::unique_ptr<ToolInspector>(second));

  const std::vector<ToolRequest> requests{request("a"), request("b")};
  const std::vector<Message> messages{Message::user().with_text("hi")};
  const auto results = manager.inspect_tools("session-1", requests, messages, NuvexMode::SmartApprove);

  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0], verdict("a", Alert{}));
  EXPECT_EQ(results[1], verdict("b", Block{}));
  EXPECT_EQ(results[2], verdict("a", Allow{}, "egress"));
  for (const auto* inspector : {first, second}) {
    EXPECT_EQ(inspector->calls, 1);
    EXPECT_EQ(inspector->last_session_id, "session-1");
    EXPECT_EQ(inspector->last_request_count, 2U);
    EXPECT_EQ(inspector->last_message_count, 1U);
    EXPECT_EQ(inspector->last_mode, NuvexMode::SmartApprove);
  }
}

TEST(InspectTools, AnEmptyBatchStillRunsEveryEnabledInspector) {
  ToolInspectionManager manager;
  auto* inspector = new FakeInspector("security", std::vector{verdict("ghost", Alert{})});
  manager.add_inspector(std::unique_ptr<ToolInspector>(inspector));

  base::log::Capture capture;
  const auto results = manager.inspect_tools("s", {}, {}, NuvexMode::Auto);

  EXPECT_EQ(inspector->calls, 1);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].tool_request_id, "ghost");
  const auto running = records_named(capture, "Running tool inspector");
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running[0]->level, base::log::Level::Debug);
  EXPECT_EQ(field(*running[0], "inspector_name"), "security");
  EXPECT_EQ(field(*running[0], "tool_count"), "0");
  const auto completed = records_named(capture, "Tool inspector completed");
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(completed[0]->level, base::log::Level::Debug);
  EXPECT_EQ(field(*completed[0], "result_count"), "1");
}

TEST(InspectTools, ADisabledInspectorIsNotRunNotLoggedAndGivesNothing) {
  ToolInspectionManager manager;
  auto* disabled = new FakeInspector("adversary", std::vector{verdict("a", Block{}, "adversary")}, false);
  auto* enabled = new FakeInspector("security", std::vector{verdict("a", Alert{})});
  manager.add_inspector(std::unique_ptr<ToolInspector>(disabled));
  manager.add_inspector(std::unique_ptr<ToolInspector>(enabled));

  base::log::Capture capture;
  const std::vector<ToolRequest> requests{request("a")};
  const auto results = manager.inspect_tools("s", requests, {}, NuvexMode::Approve);

  EXPECT_EQ(disabled->calls, 0);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].inspector_name, "security");
  for (const auto& record : capture.records())
    for (const auto& [key, value] : record.fields) EXPECT_NE(value, "adversary") << record.message;
}

TEST(InspectTools, AFailingInspectorIsLoggedAndSkipped) {
  ToolInspectionManager manager;
  auto* failing = new FakeInspector("egress", std::unexpected(base::Error("classifier unreachable")));
  auto* after = new FakeInspector("repetition", std::vector{verdict("a", Block{}, "repetition")});
  manager.add_inspector(std::unique_ptr<ToolInspector>(failing));
  manager.add_inspector(std::unique_ptr<ToolInspector>(after));

  base::log::Capture capture;
  const std::vector<ToolRequest> requests{request("a")};
  const auto results = manager.inspect_tools("s", requests, {}, NuvexMode::Approve);

  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].inspector_name, "repetition");
  const auto failed = records_named(capture, "Tool inspector failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0]->level, base::log::Level::Error);
  EXPECT_EQ(field(*failed[0], "inspector_name"), "egress");
  EXPECT_EQ(field(*failed[0], "error"), "classifier unreachable");
  // The failed inspector has no "completed" line; the next one does.
  const auto completed = records_named(capture, "Tool inspector completed");
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(field(*completed[0], "inspector_name"), "repetition");
}

// --- finding the permission inspector ----------------------------------------

TEST(PermissionRouting, UsesThePermissionInspectorEvenWhenDisabled) {
  ToolInspectionManager manager;
  manager.add_inspector(std::make_unique<FakeInspector>("security"));
  auto* permission = new FakePermission(/*enabled=*/false);
  manager.add_inspector(std::unique_ptr<ToolInspector>(permission));

  const std::vector<ToolRequest> requests{request("a"), request("b")};
  const std::vector<InspectionResult> results{verdict("a", Alert{})};
  const auto check = manager.process_inspection_results_with_permission_inspector(requests, results);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(ids(check->approved), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(permission->processed, 1);
  EXPECT_EQ(permission->last_result_count, 1U);

  const std::vector<mcp::Tool> tools{mcp::Tool{.name = "x"}, mcp::Tool{.name = "y"}};
  manager.apply_tool_annotations(tools);
  EXPECT_EQ(permission->annotated_tools, 2U);
  EXPECT_EQ(manager.permission_inspector(), static_cast<PermissionFiling*>(permission));
}

TEST(PermissionRouting, GivesUpWhenTheFirstPermissionNamedInspectorIsOfAnotherType) {
  ToolInspectionManager manager;
  manager.add_inspector(std::make_unique<FakeInspector>("permission"));
  auto* real = new FakePermission();
  manager.add_inspector(std::unique_ptr<ToolInspector>(real));

  const std::vector<ToolRequest> requests{request("a")};
  EXPECT_EQ(manager.permission_inspector(), nullptr);
  EXPECT_FALSE(manager.process_inspection_results_with_permission_inspector(requests, {}).has_value());
  const std::vector<mcp::Tool> tools{mcp::Tool{.name = "x"}};
  manager.apply_tool_annotations(tools);
  EXPECT_EQ(real->processed, 0);
  EXPECT_EQ(real->annotated_tools, 0U);
}

TEST(PermissionRouting, NothingWithoutAPermissionNamedInspector) {
  ToolInspectionManager manager;
  EXPECT_FALSE(manager.process_inspection_results_with_permission_inspector({}, {}).has_value());
  // A permission filing under another name is not looked for.
  manager.add_inspector(std::make_unique<FakeInspector>("security"));
  auto* renamed = new FakePermission();
  manager.add_inspector(std::unique_ptr<ToolInspector>(renamed));
  EXPECT_NE(manager.permission_inspector(), nullptr);  // the real one is named "permission"
  ToolInspectionManager other;
  other.add_inspector(std::make_unique<FakeInspector>("security"));
  const std::vector<mcp::Tool> tools{mcp::Tool{.name = "x"}};
  other.apply_tool_annotations(tools);  // nothing to forward to; must not fail
  EXPECT_EQ(other.permission_inspector(), nullptr);
  EXPECT_FALSE(other.process_inspection_results_with_permission_inspector({}, {}).has_value());
}

// --- apply_inspection_results_to_permissions ---------------------------------

PermissionCheckResult filing(std::vector<ToolRequest> approved, std::vector<ToolRequest> needs = {},
                             std::vector<ToolRequest> denied = {}) {
  return PermissionCheckResult{std::move(approved), std::move(needs), std::move(denied)};
}

TEST(ApplyResults, NoResultsLeaveTheFilingAsItIs) {
  const auto check = filing({request("a")}, {request("b")}, {request("c")});
  base::log::Capture capture;
  EXPECT_EQ(apply_inspection_results_to_permissions(check, std::vector<InspectionResult>{}), check);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ApplyResults, BlockThenAlertDeniesOnly) {
  const std::vector<InspectionResult> results{verdict("a", Block{}), verdict("a", Alert{"careful"}, "egress")};
  const auto check = apply_inspection_results_to_permissions(filing({request("a"), request("b")}), results);
  EXPECT_EQ(ids(check.approved), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(check.needs_approval.empty());
  EXPECT_EQ(ids(check.denied), (std::vector<std::string>{"a"}));
}

TEST(ApplyResults, AlertThenBlockDeniesOnly) {
  const std::vector<InspectionResult> results{verdict("a", Alert{}), verdict("a", Block{}, "egress")};
  const auto check = apply_inspection_results_to_permissions(filing({request("a"), request("b")}), results);
  EXPECT_EQ(ids(check.approved), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(check.needs_approval.empty());
  EXPECT_EQ(ids(check.denied), (std::vector<std::string>{"a"}));
}

TEST(ApplyResults, AnAlertMovesAnApprovedRequestToTheEndOfNeedsApproval) {
  const std::vector<InspectionResult> results{verdict("b", Alert{"looks odd"})};
  const auto check = apply_inspection_results_to_permissions(
      filing({request("a"), request("b"), request("c")}, {request("x")}), results);
  EXPECT_EQ(ids(check.approved), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(check.needs_approval), (std::vector<std::string>{"x", "b"}));
  EXPECT_TRUE(check.denied.empty());
}

TEST(ApplyResults, AnAlertLeavesARequestAlreadyNeedingApprovalOrDeniedWhereItIs) {
  const std::vector<InspectionResult> results{verdict("x", Alert{}), verdict("d", Alert{})};
  const auto check =
      apply_inspection_results_to_permissions(filing({}, {request("x"), request("y")}, {request("d")}), results);
  EXPECT_EQ(ids(check.needs_approval), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ids(check.denied), (std::vector<std::string>{"d"}));
}

TEST(ApplyResults, AllowNeverLoosens) {
  const std::vector<InspectionResult> results{verdict("n", Allow{}), verdict("d", Allow{}), verdict("a", Allow{})};
  const auto before = filing({request("a")}, {request("n")}, {request("d")});
  EXPECT_EQ(apply_inspection_results_to_permissions(before, results), before);
}

TEST(ApplyResults, ABlockMovesARequestNeedingApprovalToDenied) {
  const std::vector<InspectionResult> results{verdict("n", Block{})};
  const auto check =
      apply_inspection_results_to_permissions(filing({request("a")}, {request("m"), request("n")}), results);
  EXPECT_EQ(ids(check.approved), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(check.needs_approval), (std::vector<std::string>{"m"}));
  EXPECT_EQ(ids(check.denied), (std::vector<std::string>{"n"}));
}

TEST(ApplyResults, ABlockOnADuplicatedIdRemovesBothAndDeniesOneCopy) {
  // The later of two requests with one id is the copy that goes to `denied`.
  const auto check = apply_inspection_results_to_permissions(
      filing({request("dup", "first"), request("a")}, {request("dup", "second")}),
      std::vector{verdict("dup", Block{})});
  EXPECT_EQ(ids(check.approved), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(check.needs_approval.empty());
  ASSERT_EQ(check.denied.size(), 1U);
  EXPECT_EQ(check.denied[0], request("dup", "second"));
}

TEST(ApplyResults, AnAlertOnADuplicatedIdRemovesBothFromApprovedAndAsksOnce) {
  const auto check = apply_inspection_results_to_permissions(
      filing({request("dup", "first"), request("dup", "second")}), std::vector{verdict("dup", Alert{})});
  EXPECT_TRUE(check.approved.empty());
  ASSERT_EQ(check.needs_approval.size(), 1U);
  EXPECT_EQ(check.needs_approval[0], request("dup", "second"));
}

TEST(ApplyResults, AResultAboutAnUnknownIdChangesNothingButIsLogged) {
  const auto before = filing({request("a")}, {request("b")});
  base::log::Capture capture;
  const auto after = apply_inspection_results_to_permissions(
      before, std::vector{verdict("ghost", Block{}), verdict("ghost2", Alert{})});
  EXPECT_EQ(after, before);
  EXPECT_EQ(records_named(capture, "inspection result applied").size(), 2U);
}

TEST(ApplyResults, LogsEachResultWithItsSecurityFields) {
  InspectionResult with_finding = verdict("a", Block{}, "egress");
  with_finding.finding_id = "EGR-7";
  with_finding.confidence = 0.75F;
  base::log::Capture capture;
  apply_inspection_results_to_permissions(filing({request("a")}), std::vector{with_finding, verdict("a", Alert{"m"})});

  const auto applied = records_named(capture, "inspection result applied");
  ASSERT_EQ(applied.size(), 2U);
  EXPECT_EQ(applied[0]->level, base::log::Level::Info);
  EXPECT_EQ(field(*applied[0], "security.event_type"), "inspection_result");
  EXPECT_EQ(field(*applied[0], "security.action"), "BLOCK");
  EXPECT_EQ(field(*applied[0], "security.confidence"), "0.75");
  EXPECT_EQ(field(*applied[0], "security.finding_id"), "Some(\"EGR-7\")");
  EXPECT_EQ(field(*applied[0], "tool.request_id"), "a");
  EXPECT_EQ(field(*applied[0], "inspector.name"), "egress");
  EXPECT_EQ(field(*applied[0], "inspector.reason"), "because");
  EXPECT_EQ(field(*applied[1], "security.action"), "ALERT");
  EXPECT_EQ(field(*applied[1], "security.finding_id"), "None");
  EXPECT_EQ(log_word(Allow{}), "ALLOW");
}

// Whatever the order of the results, each request ends in the same list.
TEST(ApplyResults, TheOutcomeDoesNotDependOnTheOrderOfTheResults) {
  const auto before = filing({request("a"), request("b"), request("c")}, {request("d"), request("e")}, {request("f")});
  const std::vector<InspectionResult> results{verdict("a", Alert{}), verdict("a", Block{}), verdict("d", Allow{}),
                                              verdict("c", Alert{}), verdict("e", Block{})};
  std::vector<int> order(results.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  auto sorted_ids = [](const std::vector<ToolRequest>& list) {
    auto out = ids(list);
    std::ranges::sort(out);
    return out;
  };
  int permutations = 0;
  do {
    std::vector<InspectionResult> shuffled;
    for (int i : order) shuffled.push_back(results[static_cast<std::size_t>(i)]);
    const auto check = apply_inspection_results_to_permissions(before, shuffled);
    EXPECT_EQ(sorted_ids(check.approved), (std::vector<std::string>{"b"}));
    EXPECT_EQ(sorted_ids(check.needs_approval), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(sorted_ids(check.denied), (std::vector<std::string>{"a", "e", "f"}));
    ++permutations;
  } while (std::ranges::next_permutation(order).found);
  EXPECT_EQ(permutations, 120);
}

TEST(ShellTool, BareOrPrefixedByItsExtension) {
  EXPECT_TRUE(is_shell_tool("shell"));
  EXPECT_TRUE(is_shell_tool("developer__shell"));
  EXPECT_FALSE(is_shell_tool("shellcheck"));
  EXPECT_FALSE(is_shell_tool("developer__shell_out"));
}

}  // namespace
}  // namespace nuvex::tool_inspection
