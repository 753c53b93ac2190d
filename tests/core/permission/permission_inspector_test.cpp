#include "core/permission/permission_inspector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/permission/judge_fixture.hpp"
#include "core/tool_inspection/tool_inspection.hpp"

namespace nuvex::permission {
namespace {

using namespace nuvex::permission::testing;
using config::StoredPermissionLevel;
using conversation::NuvexMode;
using tool_inspection::Alert;
using tool_inspection::Allow;
using tool_inspection::Block;
using tool_inspection::InspectionAction;
using tool_inspection::InspectionResult;
using tool_inspection::PermissionCheckResult;

constexpr std::string_view kTool = "developer__text_editor";
constexpr std::string_view kReadOnlyTool = "developer__read_file";

std::vector<std::string> ids(const std::vector<ToolRequest>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

mcp::Tool annotated(std::string name, std::optional<Json> annotations) {
  return mcp::Tool{.name = std::move(name), .annotations = std::move(annotations)};
}

class PermissionInspectorTest : public JudgeFixture {
 protected:
  std::vector<InspectionResult> inspect(NuvexMode mode, const std::vector<ToolRequest>& requests,
                                        std::string_view session_id = "") {
    auto results = inspector_.inspect(session_id, requests, {}, mode);
    EXPECT_TRUE(results.has_value());
    return results ? *results : std::vector<InspectionResult>{};
  }

  void set_user(std::string_view tool, StoredPermissionLevel level) {
    ASSERT_TRUE(permissions_->update_permission(config::kUserPrincipal, tool, level));
  }
  void set_smart(std::string_view tool, StoredPermissionLevel level) {
    ASSERT_TRUE(permissions_->update_permission(config::kSmartApprovePrincipal, tool, level));
  }
  void mark_read_only(std::string_view tool) {
    const std::vector<mcp::Tool> tools{annotated(std::string(tool), Json{{"readOnlyHint", true}})};
    inspector_.apply_tool_annotations(tools);
  }
  std::string permission_file() const {
    std::ifstream in(permissions_->file_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  PermissionInspector inspector_{permissions_, slot_, sessions_};
};

InspectionResult expected(std::string id, InspectionAction action, std::string_view reason) {
  return InspectionResult{.tool_request_id = std::move(id),
                          .action = std::move(action),
                          .reason = std::string(reason),
                          .confidence = 1.0F,
                          .inspector_name = "permission",
                          .finding_id = std::nullopt};
}

TEST_F(PermissionInspectorTest, IsTheEnabledInspectorNamedPermission) {
  EXPECT_EQ(inspector_.name(), "permission");
  EXPECT_TRUE(inspector_.is_enabled());
  tool_inspection::ToolInspectionManager manager;
  auto owned = std::make_unique<PermissionInspector>(permissions_, slot_, sessions_);
  auto* raw = owned.get();
  manager.add_inspector(std::move(owned));
  EXPECT_EQ(manager.permission_inspector(), static_cast<tool_inspection::PermissionFiling*>(raw));
}

// The decision table without the judge: mode x the user's level x the
// annotation, with the mend that the user's "never allow" blocks in every mode.
TEST_F(PermissionInspectorTest, TheDecisionTable) {
  struct Case {
    NuvexMode mode;
    std::optional<StoredPermissionLevel> user;
    bool read_only;
    std::optional<StoredPermissionLevel> smart;
    std::optional<InspectionAction> action;  // none: no result
    std::string_view reason;
  };
  using L = StoredPermissionLevel;
  const Alert ask{};
  const Case cases[] = {
      // auto: everything allowed, except what the user never allows.
      {NuvexMode::Auto, L::NeverAllow, false, {}, Block{}, kReasonUserDenies},
      {NuvexMode::Auto, L::NeverAllow, true, {}, Block{}, kReasonUserDenies},
      {NuvexMode::Auto, L::AlwaysAllow, false, {}, Allow{}, kReasonAutoMode},
      {NuvexMode::Auto, L::AskBefore, false, {}, Allow{}, kReasonAutoMode},
      {NuvexMode::Auto, {}, false, {}, Allow{}, kReasonAutoMode},
      {NuvexMode::Auto, {}, false, L::NeverAllow, Allow{}, kReasonAutoMode},
      // approve
      {NuvexMode::Approve, L::NeverAllow, false, {}, Block{}, kReasonUserDenies},
      {NuvexMode::Approve, L::NeverAllow, true, {}, Block{}, kReasonUserDenies},
      {NuvexMode::Approve, L::AlwaysAllow, false, {}, Allow{}, kReasonUserAllows},
      {NuvexMode::Approve, L::AlwaysAllow, true, {}, Allow{}, kReasonReadOnlyAnnotation},
      {NuvexMode::Approve, L::AskBefore, false, {}, ask, kReasonNeedsApproval},
      {NuvexMode::Approve, L::AskBefore, true, {}, ask, kReasonNeedsApproval},
      {NuvexMode::Approve, {}, false, {}, ask, kReasonNeedsApproval},
      {NuvexMode::Approve, {}, true, {}, ask, kReasonNeedsApproval},
      {NuvexMode::Approve, {}, false, L::AlwaysAllow, ask, kReasonNeedsApproval},
      // smart approve, decided without the judge
      {NuvexMode::SmartApprove, L::NeverAllow, false, {}, Block{}, kReasonUserDenies},
      {NuvexMode::SmartApprove, L::NeverAllow, true, L::AlwaysAllow, Block{}, kReasonUserDenies},
      {NuvexMode::SmartApprove, L::AlwaysAllow, false, {}, Allow{}, kReasonUserAllows},
      {NuvexMode::SmartApprove, L::AlwaysAllow, true, {}, Allow{}, kReasonReadOnlyAnnotation},
      {NuvexMode::SmartApprove, L::AskBefore, false, {}, ask, kReasonNeedsApproval},
      {NuvexMode::SmartApprove, L::AskBefore, true, {}, ask, kReasonNeedsApproval},
      {NuvexMode::SmartApprove, {}, true, {}, Allow{}, kReasonReadOnlyAnnotation},
      {NuvexMode::SmartApprove, {}, true, L::AskBefore, Allow{}, kReasonReadOnlyAnnotation},
      {NuvexMode::SmartApprove, {}, false, L::AskBefore, ask, kReasonNeedsApproval},
      {NuvexMode::SmartApprove, {}, false, L::NeverAllow, ask, kReasonNeedsApproval},
      // chat: nothing, except what the user never allows.
      {NuvexMode::Chat, L::NeverAllow, false, {}, Block{}, kReasonUserDenies},
      {NuvexMode::Chat, L::AlwaysAllow, false, {}, {}, ""},
      {NuvexMode::Chat, L::AskBefore, false, {}, {}, ""},
      {NuvexMode::Chat, {}, true, {}, {}, ""},
      {NuvexMode::Chat, {}, false, {}, {}, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string tool = "ext__tool_" + std::to_string(index++);
    if (c.user) set_user(tool, *c.user);
    if (c.smart) set_smart(tool, *c.smart);
    if (c.read_only) mark_read_only(tool);
    const auto results = inspect(c.mode, {request("r", tool)});
    const std::string label = tool + " in mode " + std::string(conversation::to_string(c.mode));
    if (!c.action) {
      EXPECT_TRUE(results.empty()) << label;
      continue;
    }
    ASSERT_EQ(results.size(), 1U) << label;
    EXPECT_EQ(results[0], expected("r", *c.action, c.reason)) << label;
  }
  // None of these rows needed the judge.
  EXPECT_TRUE(provider_->calls().empty());
}

TEST_F(PermissionInspectorTest, TheMendAutoModeNoLongerRunsWhatTheUserNeverAllows) {
  set_user(kTool, StoredPermissionLevel::NeverAllow);
  const std::vector<ToolRequest> requests{request("r1", std::string(kTool)), request("r2", "developer__shell")};
  const auto results = inspect(NuvexMode::Auto, requests);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0], expected("r1", Block{}, "User permission denies this tool"));
  EXPECT_EQ(results[1], expected("r2", Allow{}, "Auto mode - all tools approved"));
  const auto check = inspector_.process_inspection_results(requests, results);
  EXPECT_EQ(ids(check.approved), (std::vector<std::string>{"r2"}));
  EXPECT_TRUE(check.needs_approval.empty());
  EXPECT_EQ(ids(check.denied), (std::vector<std::string>{"r1"}));
}

TEST_F(PermissionInspectorTest, ExtensionManagementWithoutAUserRuleAlwaysAsksAndNeverGoesToTheJudge) {
  const std::string tool(kExtensionManagementTool);
  for (NuvexMode mode : {NuvexMode::Approve, NuvexMode::SmartApprove}) {
    const auto results = inspect(mode, {request("r", tool)});
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0], expected("r", Alert{"Extension management requires approval for security"},
                                   "Extension management requires user approval"));
  }
  EXPECT_TRUE(provider_->calls().empty());
  // With the user's ask-before the alert carries no message.
  set_user(tool, StoredPermissionLevel::AskBefore);
  const auto results = inspect(NuvexMode::SmartApprove, {request("r", tool)});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r", Alert{}, "Extension management requires user approval"));
}

TEST_F(PermissionInspectorTest, AReadOnlyAnnotationComesBeforeTheExtensionManagementRuleInSmartApprove) {
  const std::string tool(kExtensionManagementTool);
  mark_read_only(tool);
  auto results = inspect(NuvexMode::SmartApprove, {request("r", tool)});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r", Allow{}, kReasonReadOnlyAnnotation));
  results = inspect(NuvexMode::Approve, {request("r", tool)});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r", Alert{std::string(kExtensionManagementAlert)}, kReasonExtensionManagement));
}

TEST_F(PermissionInspectorTest, ABrokenCallGetsNoResultAndNeedsApproval) {
  const std::vector<ToolRequest> requests{broken_request("bad"), request("ok", std::string(kTool))};
  for (NuvexMode mode : {NuvexMode::Auto, NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Chat}) {
    set_user(kTool, StoredPermissionLevel::AlwaysAllow);
    const auto results = inspect(mode, requests);
    for (const auto& r : results) EXPECT_NE(r.tool_request_id, "bad");
    const auto check = inspector_.process_inspection_results(requests, results);
    EXPECT_EQ(ids(check.needs_approval).front(), "bad");
  }
  EXPECT_TRUE(provider_->calls().empty());
}

// --- annotations ---------------------------------------------------------------

TEST_F(PermissionInspectorTest, AnnotationsReplaceTheReadOnlySetAndFileWritersAsAskBefore) {
  EXPECT_FALSE(inspector_.is_readonly_annotated_tool("a"));
  const std::vector<mcp::Tool> first{annotated("a", Json{{"readOnlyHint", true}}),
                                     annotated("b", Json{{"readOnlyHint", false}}), annotated("c", std::nullopt),
                                     annotated("d", Json{{"title", "D"}}),
                                     annotated("e", Json{{"readOnlyHint", "true"}})};
  inspector_.apply_tool_annotations(first);
  EXPECT_TRUE(inspector_.is_readonly_annotated_tool("a"));
  for (const char* other : {"b", "c", "d", "e"}) EXPECT_FALSE(inspector_.is_readonly_annotated_tool(other)) << other;
  EXPECT_EQ(smart_level("b"), StoredPermissionLevel::AskBefore);
  for (const char* other : {"a", "c", "d", "e"}) EXPECT_EQ(smart_level(other), std::nullopt) << other;

  // Tools that left the list are forgotten.
  const std::vector<mcp::Tool> second{annotated("f", Json{{"readOnlyHint", true}})};
  inspector_.apply_tool_annotations(second);
  EXPECT_FALSE(inspector_.is_readonly_annotated_tool("a"));
  EXPECT_TRUE(inspector_.is_readonly_annotated_tool("f"));

  // Through the manager, the same.
  tool_inspection::ToolInspectionManager manager;
  auto owned = std::make_unique<PermissionInspector>(permissions_, slot_, sessions_);
  auto* raw = owned.get();
  manager.add_inspector(std::move(owned));
  manager.apply_tool_annotations(first);
  EXPECT_TRUE(raw->is_readonly_annotated_tool("a"));
}

// --- the judge -----------------------------------------------------------------

TEST_F(PermissionInspectorTest, TheJudgesYesAllowsAndIsNotRemembered) {
  const std::string session_id = create_session();
  provider_->replies = {answer(judge_says({"r1"}))};
  const std::string before = permission_file();

  const auto results = inspect(NuvexMode::SmartApprove, {request("r1", std::string(kReadOnlyTool))}, session_id);

  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r1", Allow{}, "LLM detected as read-only"));
  EXPECT_EQ(smart_level(kReadOnlyTool), std::nullopt);
  EXPECT_EQ(permission_file(), before);
  ASSERT_EQ(provider_->calls().size(), 1U);
  EXPECT_EQ(provider_->calls()[0].session_id, std::optional<std::string>(session_id));

  // Asked again next time.
  inspect(NuvexMode::SmartApprove, {request("r2", std::string(kReadOnlyTool))}, session_id);
  EXPECT_EQ(provider_->calls().size(), 2U);
}

TEST_F(PermissionInspectorTest, TheJudgesNoIsRememberedAndTheJudgeIsNotAskedAgain) {
  provider_->replies = {answer(judge_says({}))};
  auto results = inspect(NuvexMode::SmartApprove, {request("r1", std::string(kTool))});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r1", Alert{}, "Tool requires user approval"));
  EXPECT_EQ(smart_level(kTool), StoredPermissionLevel::AskBefore);
  EXPECT_EQ(provider_->calls().size(), 1U);

  results = inspect(NuvexMode::SmartApprove, {request("r2", std::string(kTool))});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r2", Alert{}, "Tool requires user approval"));
  EXPECT_EQ(provider_->calls().size(), 1U);
}

TEST_F(PermissionInspectorTest, OneJudgeCallForAllSetAsideRequestsAfterTheFirstPass) {
  set_user("ext__asked", StoredPermissionLevel::AskBefore);
  set_smart("ext__listed", StoredPermissionLevel::AlwaysAllow);
  provider_->replies = {answer(judge_says({"j2", "j1-typo"}))};
  const std::vector<ToolRequest> requests{request("j1", "ext__writer", Json{{"path", "a"}}),
                                          request("a1", "ext__asked"), request("j2", "ext__listed"),
                                          request("j3", "ext__deleter")};
  const auto results = inspect(NuvexMode::SmartApprove, requests);

  ASSERT_EQ(results.size(), 4U);
  EXPECT_EQ(results[0], expected("a1", Alert{}, kReasonNeedsApproval));  // first pass first
  EXPECT_EQ(results[1], expected("j1", Alert{}, kReasonNeedsApproval));
  EXPECT_EQ(results[2], expected("j2", Allow{}, kReasonJudgeReadOnly));
  EXPECT_EQ(results[3], expected("j3", Alert{}, kReasonNeedsApproval));
  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1U);
  const auto& message = calls[0].messages.at(0);
  std::string text;
  for (const auto& block : message.content)
    if (const auto* t = block.as<mcp::TextContent>()) text += t->text;
  EXPECT_NE(text.find("\"j1\""), std::string::npos);
  EXPECT_NE(text.find("\"j2\""), std::string::npos);
  EXPECT_NE(text.find("\"j3\""), std::string::npos);
  EXPECT_EQ(text.find("\"a1\""), std::string::npos);
  // A negative verdict is remembered; the positive one is not changed.
  EXPECT_EQ(smart_level("ext__writer"), StoredPermissionLevel::AskBefore);
  EXPECT_EQ(smart_level("ext__deleter"), StoredPermissionLevel::AskBefore);
  EXPECT_EQ(smart_level("ext__listed"), StoredPermissionLevel::AlwaysAllow);
}

TEST_F(PermissionInspectorTest, AnEmptyProviderSlotAsksNoModelAndEverySetAsideRequestNeedsApproval) {
  slot_->set(nullptr);
  const auto results = inspect(NuvexMode::SmartApprove, {request("r1", "ext__one"), request("r2", "ext__two")});
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0], expected("r1", Alert{}, kReasonNeedsApproval));
  EXPECT_EQ(results[1], expected("r2", Alert{}, kReasonNeedsApproval));
  EXPECT_TRUE(provider_->calls().empty());
  EXPECT_EQ(smart_level("ext__one"), StoredPermissionLevel::AskBefore);
  EXPECT_EQ(smart_level("ext__two"), StoredPermissionLevel::AskBefore);
}

TEST_F(PermissionInspectorTest, AFailedJudgeCountsAsNegative) {
  provider_->replies = {std::unexpected(provider_types::ProviderError::server_error("down"))};
  auto results = inspect(NuvexMode::SmartApprove, {request("r1", "ext__one")});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r1", Alert{}, kReasonNeedsApproval));
  EXPECT_EQ(smart_level("ext__one"), StoredPermissionLevel::AskBefore);

  // An unusable answer, the same.
  provider_->replies = {answer(Message::assistant().with_text("r2 looks read-only to me"))};
  results = inspect(NuvexMode::SmartApprove, {request("r2", "ext__two")});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r2", Alert{}, kReasonNeedsApproval));
  EXPECT_EQ(smart_level("ext__two"), StoredPermissionLevel::AskBefore);

  // No model configuration: no call, the same.
  nuvex::testing::ScopedEnv no_model("NUVEX_MODEL", nullptr);
  const auto calls_before = provider_->calls().size();
  results = inspect(NuvexMode::SmartApprove, {request("r3", "ext__three")});
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0], expected("r3", Alert{}, kReasonNeedsApproval));
  EXPECT_EQ(smart_level("ext__three"), StoredPermissionLevel::AskBefore);
  EXPECT_EQ(provider_->calls().size(), calls_before);
}

// Holds the provider slot while the judge's model call runs.
class SlotProbingProvider : public ScriptedProvider {
 public:
  // Not owning: the slot owns this provider.
  explicit SlotProbingProvider(providers::ProviderSlot* slot) : slot_(slot) {}
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& config, std::string_view system, const std::vector<Message>& messages,
      const std::vector<mcp::Tool>& tools, const provider_types::CancellationToken& token) const override {
    // A read from another thread cannot end while the slot is held; with the
    // slot free it ends at once. Kept past the call, which must end first.
    read_ = std::async(std::launch::async, [this] { slot_->get(); });
    slot_locked_during_call = read_.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    return ScriptedProvider::stream(config, system, messages, tools, token);
  }
  mutable std::optional<bool> slot_locked_during_call;
  // The read started in `stream` ends once the slot is free; it must end
  // before the slot, which owns this provider, goes away.
  void wait_for_read() const { read_.wait(); }

 private:
  providers::ProviderSlot* slot_;
  mutable std::future<void> read_;
};

TEST_F(PermissionInspectorTest, TheProviderSlotIsHeldForTheWholeJudgeCallAndReleasedAfter) {
  auto probing = std::make_shared<SlotProbingProvider>(slot_.get());
  probing->replies = {answer(judge_says({}))};
  slot_->set(probing);
  inspect(NuvexMode::SmartApprove, {request("r1", "ext__one")});
  EXPECT_EQ(probing->slot_locked_during_call, std::optional<bool>(true));
  auto after = std::async(std::launch::async, [this] { slot_->get(); });
  EXPECT_EQ(after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  probing->wait_for_read();
}

// --- filing ---------------------------------------------------------------------

TEST_F(PermissionInspectorTest, FilingFollowsTheFirstPermissionResultOfEachRequest) {
  const std::vector<ToolRequest> requests{request("a", "t"), request("b", "t"), request("c", "t"), request("d", "t")};
  const std::vector<InspectionResult> results{expected("a", Allow{}, "x"), expected("b", Block{}, "x"),
                                              expected("c", Alert{}, "x"), expected("a", Block{}, "second")};
  const auto check = inspector_.process_inspection_results(requests, results);
  EXPECT_EQ(ids(check.approved), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(check.needs_approval), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(ids(check.denied), (std::vector<std::string>{"b"}));
}

TEST_F(PermissionInspectorTest, TheUsersAlwaysAllowBeatsOtherAllowsButNotTheirBlocksOrAlerts) {
  set_user(kTool, StoredPermissionLevel::AlwaysAllow);
  const std::vector<ToolRequest> requests{request("allowed", std::string(kTool)),
                                          request("alerted", std::string(kTool)),
                                          request("blocked", std::string(kTool))};
  tool_inspection::ToolInspectionManager manager;
  manager.add_inspector(std::make_unique<PermissionInspector>(permissions_, slot_, sessions_));
  auto results = manager.inspect_tools("", requests, {}, NuvexMode::Approve);
  ASSERT_EQ(results.size(), 3U);
  auto other = [](std::string id, InspectionAction action) {
    return InspectionResult{.tool_request_id = std::move(id),
                            .action = std::move(action),
                            .reason = "r",
                            .confidence = 0.9F,
                            .inspector_name = "security",
                            .finding_id = "SEC-1"};
  };
  results.push_back(other("allowed", Allow{}));
  results.push_back(other("alerted", Alert{"suspicious"}));
  results.push_back(other("blocked", Block{}));
  results.push_back(other("blocked", Allow{}));

  const auto check = manager.process_inspection_results_with_permission_inspector(requests, results);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(ids(check->approved), (std::vector<std::string>{"allowed"}));
  EXPECT_EQ(ids(check->needs_approval), (std::vector<std::string>{"alerted"}));
  EXPECT_EQ(ids(check->denied), (std::vector<std::string>{"blocked"}));
}

TEST_F(PermissionInspectorTest, ChatModeFilesEverythingUnderNeedsApprovalExceptWhatTheUserNeverAllows) {
  set_user("ext__never", StoredPermissionLevel::NeverAllow);
  const std::vector<ToolRequest> requests{request("a", "ext__one"), request("n", "ext__never")};
  const auto results = inspect(NuvexMode::Chat, requests);
  const auto check = inspector_.process_inspection_results(requests, results);
  EXPECT_TRUE(check.approved.empty());
  EXPECT_EQ(ids(check.needs_approval), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(check.denied), (std::vector<std::string>{"n"}));
}

TEST_F(PermissionInspectorTest, ConcurrentInspectionsAndAnnotationUpdatesAreSafe) {
  set_user(kTool, StoredPermissionLevel::AlwaysAllow);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) {
          mark_read_only(i % 2 ? kTool : kReadOnlyTool);
        } else {
          auto results = inspector_.inspect("", std::vector{request("r", std::string(kTool))}, {}, NuvexMode::Approve);
          ASSERT_TRUE(results.has_value());
          ASSERT_EQ(results->size(), 1U);
          EXPECT_TRUE(std::holds_alternative<Allow>((*results)[0].action));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace nuvex::permission
