// Everything these records write must satisfy the protocol's own JSON
// Schema, as shipped with the pinned SDK package.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "acp_sdk/types/golden_forms.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/permission.hpp"
#include "acp_sdk/types/session.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/file.hpp"
#include "json_schema/schema.hpp"

namespace nuvex::acp_sdk {
namespace {

const std::filesystem::path kSchemaFile =
    std::filesystem::path(NUVEX_NPM_DIR) / "node_modules/@agentclientprotocol/sdk/schema/schema.json";

class AcpSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto text = base::read_file(kSchemaFile);
    ASSERT_TRUE(text) << kSchemaFile << ": " << text.error().message();
    auto doc = base::parse_json(*text);
    ASSERT_TRUE(doc) << doc.error().message();
    document_ = new Json(std::move(*doc));
  }
  static void TearDownTestSuite() {
    delete document_;
    document_ = nullptr;
  }

  // The messages of `instance` against the schema's definition `name`.
  static std::string problems(std::string_view name, const Json& instance) {
    static std::map<std::string, json_schema::Schema, std::less<>> compiled;
    auto it = compiled.find(name);
    if (it == compiled.end()) {
      Json root = Json::object();
      root["$defs"] = (*document_)["$defs"];
      root["$ref"] = "#/$defs/" + std::string(name);
      auto schema = json_schema::compile(root);
      if (!schema) return "schema does not compile: " + schema.error().message();
      it = compiled.emplace(std::string(name), std::move(*schema)).first;
    }
    std::string out;
    for (const auto& e : json_schema::validate(it->second, instance))
      out += e.instance_path + " " + e.keyword_path + ": " + e.message + "\n";
    return out;
  }

  static Json* document_;
};
Json* AcpSchema::document_ = nullptr;

TEST_F(AcpSchema, EveryGoldenFormIsValid) {
  ASSERT_TRUE(document_);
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
  ASSERT_TRUE(document_);
  InitializeResponse init;
  init.protocol_version = ProtocolVersion{1};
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
  ASSERT_TRUE(document_);
  auto wrong = base::parse_json(R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[{"content":"x"}]}})");
  ASSERT_TRUE(wrong);
  EXPECT_NE(problems("SessionNotification", *wrong), "");
}

}  // namespace
}  // namespace nuvex::acp_sdk
