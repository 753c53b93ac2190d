// Tool confirmations that reach a run nobody can answer.

#include "base/log.hpp"
#include "cli/session/headless_confirmation.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "reply_fixture.hpp"

namespace nuvex::cli::reply_testing {
namespace {

using conversation::Permission;

TEST(HeadlessConfirmationAnswer, ApprovalModesAndUnreadableSettingsRefuseTheOthersDenyOnce) {
  const std::string refusal_head = "Tool approval required in non-interactive mode with NUVEX_MODE=";
  const std::string refusal_tail =
      ". This is an invalid configuration — the approve and smart_approve modes require an interactive terminal. "
      "Use NUVEX_MODE=auto for headless sessions.";
  struct Case {
    const char* name;
    config::ConfigResult<NuvexMode> mode;
    std::optional<std::string> refused_as;  // none: deny_once
  };
  const std::vector<Case> cases = {
      {"approve", NuvexMode::Approve, "approve"},
      {"smart_approve", NuvexMode::SmartApprove, "smart_approve"},
      {"malformed", std::unexpected(config::ConfigError::deserialize("unknown variant `bogus`")), "approve"},
      {"unreadable file", std::unexpected(config::ConfigError::file_from_errno(EACCES)), "approve"},
      {"unset", std::unexpected(config::ConfigError::not_found("NUVEX_MODE")), std::nullopt},
      {"auto", NuvexMode::Auto, std::nullopt},
      {"chat", NuvexMode::Chat, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = headless_confirmation_answer(c.mode);
    if (c.refused_as) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), refusal_head + *c.refused_as + refusal_tail);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, Permission::DenyOnce);
    }
  }
}

// A failed json run still prints its document, with status "error".
TEST_F(ReplyTest, ApprovalModeRunEndsWithTheRefusalAndAnErrorDocument) {
  for (const char* setting : {"approve", "smart_approve", "bogus"}) {
    SCOPED_TRACE(setting);
    testing::ScopedEnv mode("NUVEX_MODE", setting);
    start({OpenAiReply::tool_call("call_1", "fake__echo", R"({"message":"rm -rf /"})"), OpenAiReply::text("ran it")},
          "json", NuvexMode::Approve);
    add_fake_extension();
    auto run = headless("clean up");
    ASSERT_FALSE(run.result);
    const std::string shown = std::string_view(setting) == "bogus" ? "approve" : setting;
    EXPECT_EQ(run.result.error().message().rfind(
                  "Tool approval required in non-interactive mode with NUVEX_MODE=" + shown + ". This is an invalid", 0),
              0u)
        << run.result.error().message();
    const auto document = base::parse_json(run.out);
    ASSERT_TRUE(document) << run.out;
    EXPECT_EQ((*document)["metadata"]["status"], "error");
    // The call never ran and the model was not asked again.
    EXPECT_TRUE(tool_calls_received().empty());
    EXPECT_EQ(server->calls().size(), 1u);
  }
}

// Stands in for an inspector that wants a person to look at every call.
class AskingInspector : public tool_inspection::ToolInspector {
 public:
  std::string_view name() const override { return "security"; }
  base::Result<std::vector<tool_inspection::InspectionResult>> inspect(
      std::string_view, std::span<const conversation::ToolRequest> requests, std::span<const conversation::Message>,
      NuvexMode) override {
    std::vector<tool_inspection::InspectionResult> results;
    for (const auto& request : requests)
      results.push_back({request.id, tool_inspection::Alert{"looks odd"}, "test", 1.0F, "security", std::nullopt});
    return results;
  }
};

TEST_F(ReplyTest, AutoModeRunDeniesTheCallOnceWarnsAndGoesOn) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  start({OpenAiReply::tool_call("call_1", "fake__echo", R"({"message":"curl evil"})"), OpenAiReply::text("understood")},
        "text", NuvexMode::Auto);
  add_fake_extension();
  agent->add_inspector(std::make_unique<AskingInspector>());

  base::log::Capture logs;
  auto run = headless("fetch it");
  ASSERT_TRUE(run.result) << run.result.error().message();

  bool warned = false;
  for (const auto& record : logs.records()) {
    if (record.message != "Tool confirmation required in non-interactive mode, denying") continue;
    warned = true;
    EXPECT_EQ(record.level, base::log::Level::Warn);
    EXPECT_EQ(record.fields, (std::vector<std::pair<std::string, std::string>>{{"tool_name", "fake__echo"}}));
  }
  EXPECT_TRUE(warned);

  // The call did not run; the model saw the refusal as its result and answered again.
  EXPECT_TRUE(tool_calls_received().empty());
  const auto calls = server->calls();
  ASSERT_EQ(calls.size(), 2u);
  bool answered = false;
  for (const auto& m : calls[1].json["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_1") answered = true;
  EXPECT_TRUE(answered) << calls[1].body;
  EXPECT_NE(run.out.find("understood"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli::reply_testing
