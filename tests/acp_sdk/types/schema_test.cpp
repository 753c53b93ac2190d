// Everything these records write must satisfy the protocol's own JSON
// Schema, as shipped with the pinned SDK package.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "acp_sdk/types/golden_forms.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/permission.hpp"
#include "acp_sdk/types/session.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "fakes/acp_schema.hpp"

namespace nuvex::acp_sdk {
namespace {

class AcpSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto schema = fakes::AcpSchema::load();
    ASSERT_TRUE(schema) << schema.error().message();
    schema_ = new fakes::AcpSchema(std::move(*schema));
  }
  static void TearDownTestSuite() {
    delete schema_;
    schema_ = nullptr;
  }

  static std::string problems(std::string_view name, const Json& instance) { return schema_->problems(name, instance); }

  static fakes::AcpSchema* schema_;
};
fakes::AcpSchema* AcpSchema::schema_ = nullptr;

TEST_F(AcpSchema, EveryGoldenFormIsValid) {
  ASSERT_TRUE(schema_);
  for (const auto& form : testing::golden_forms()) {
    auto written = form.rewrite(form.text);
    ASSERT_TRUE(written) << form.text;
    auto instance = base::parse_json(*written);
    ASSERT_TRUE(instance);
    EXPECT_EQ(problems(form.definition, *instance), "") << form.definition << " " << *written;
  }
}

// Records as an agent builds them in code, defaults and all.
TEST_F(AcpSchema, RecordsBuiltInCodeAreValid) {
  ASSERT_TRUE(schema_);
  InitializeResponse init;
  init.protocol_version = kCurrentProtocolVersion;
  init.agent_capabilities.load_session = true;
  init.agent_capabilities.prompt_capabilities = {true, false, true, std::nullopt};
  init.agent_capabilities.session_capabilities.list = Empty{};
  init.agent_capabilities.meta = Json{{"nuvex", {{"customNotifications", true}}}};
  init.auth_methods.push_back(AuthMethodAgent{"nuvex", "Nuvex", "Configure a provider", std::nullopt});
  init.agent_info = Implementation{"nuvex", std::nullopt, "1.54.0", std::nullopt};
  EXPECT_EQ(problems("InitializeResponse", to_json(init)), "");

  NewSessionResponse session;
  session.session_id = "20260101_1";
  session.modes = SessionModeState{"auto", {{"auto", "Auto", std::nullopt, std::nullopt}}, std::nullopt};
  SessionConfigOption model{"model",
                            "Model",
                            std::nullopt,
                            "model",
                            SessionConfigSelect{"m", std::vector<SessionConfigSelectOption>{{"m", "M", {}, {}}}},
                            std::nullopt};
  session.config_options = std::vector<SessionConfigOption>{model};
  EXPECT_EQ(problems("NewSessionResponse", to_json(session)), "");

  SessionNotification call{"s", ToolCallStart{}, std::nullopt};
  auto& start = std::get<ToolCallStart>(call.update);
  start.tool_call_id = "t";
  start.title = "Run ls";
  start.kind = ToolKind::Execute;
  start.raw_input = Json{{"command", "ls"}};
  EXPECT_EQ(problems("SessionNotification", to_json(call)), "");

  SessionNotification usage{"s", UsageUpdate{10, 100, std::nullopt, std::nullopt}, std::nullopt};
  EXPECT_EQ(problems("SessionNotification", to_json(usage)), "");

  RequestPermissionRequest ask;
  ask.session_id = "s";
  ask.tool_call.tool_call_id = "t";
  ask.tool_call.status = ToolCallStatus::Pending;
  ask.options = {{"allow_once", "Allow", PermissionOptionKind::AllowOnce, std::nullopt}};
  EXPECT_EQ(problems("RequestPermissionRequest", to_json(ask)), "");
}

// The check itself must catch a wrong record, or the tests above prove nothing.
TEST_F(AcpSchema, RefusesAWrongRecord) {
  ASSERT_TRUE(schema_);
  auto wrong = base::parse_json(R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[{"content":"x"}]}})");
  ASSERT_TRUE(wrong);
  EXPECT_NE(problems("SessionNotification", *wrong), "");
}

}  // namespace
}  // namespace nuvex::acp_sdk
