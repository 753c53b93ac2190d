#include <gtest/gtest.h>

#include "core/action_required/action_required_manager.hpp"
#include "core/agents/extension_manager/extension.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/mutation.hpp"
#include "core/tools/ext_manager/ext_manager_client.hpp"
#include "core/tools/pext_fixture.hpp"
#include "core/tools/register.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/statement_counter.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::tools::ext_manager {
namespace {

using base::Json;
using config::ExtensionConfig;
using extension_manager::Extension;
using extension_manager::ExtensionLease;
using extension_manager::ExtensionMutation;

class ExtensionManagerClientTest : public testing_support::PlatformExtensionTest {
 protected:
  ExtensionManagerClientTest() : client(context) {}

  // A lease over in-process fakes named by their configured names.
  void lease_of(std::vector<std::pair<ExtensionConfig, std::shared_ptr<fakes::FakeMcpClient>>> extensions) {
    std::vector<std::shared_ptr<Extension>> list;
    for (auto& [config, fake] : extensions)
      list.push_back(std::make_shared<Extension>(config, config, std::nullopt, fake));
    lease = std::make_shared<ExtensionLease>(session_id, std::nullopt, std::move(list),
                                             std::make_shared<action_required::ActionRequiredManager>(), false);
  }

  mcp::CallToolResult call(const std::string& name, std::optional<Json> arguments, std::string id = {}) {
    auto c = call_context(std::move(id));
    c.extension_lease = lease;
    auto result = client.call_tool(c, name, std::move(arguments), {});
    EXPECT_TRUE(result);
    return *result;
  }

  static std::shared_ptr<fakes::FakeMcpClient> with_resources(std::vector<std::string> names, bool announce = true) {
    auto fake = std::make_shared<fakes::FakeMcpClient>();
    fake->info = mcp::PeerInfo{};
    if (announce) fake->info->capabilities = Json{{"resources", Json::object()}};
    for (const auto& n : names) fake->resources.push_back(mcp::Resource{"ui://" + n, n, {}, {}, {}, Json::object()});
    return fake;
  }

  // The context over a store of the same sessions opened now, whose
  // statements a counter installed before reports.
  PlatformExtensionContext context_over_own_store() const {
    auto own = session::SessionManager::create(context.session_manager->storage()->session_dir().parent_path());
    EXPECT_TRUE(own);
    auto counted = context;
    if (own) counted.session_manager = std::make_shared<session::SessionManager>(std::move(*own));
    return counted;
  }

  ExtensionManagerClient client;
  std::shared_ptr<ExtensionLease> lease;
};

TEST_F(ExtensionManagerClientTest, DeclaresItsToolsWithTheirTextsAndSchemas) {
  auto listed = client.list_tools(session_id, std::nullopt, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tools.size(), 4u);
  std::vector<std::string> names;
  for (const auto& t : listed->tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"search_available_extensions", "manage_extensions", "list_resources",
                                             "read_resource"}));
  // Lengths in bytes (the em dash of the last one takes three).
  EXPECT_EQ(listed->tools[0].description->size(), 390u);
  EXPECT_EQ(listed->tools[1].description->size(), 207u);
  EXPECT_EQ(listed->tools[2].description->size(), 358u);
  EXPECT_EQ(listed->tools[3].description->size(), 371u);
  EXPECT_EQ(client.get_instructions(session_id, "/")->size(), 642u);

  EXPECT_EQ(base::to_compact(listed->tools[0].input_schema), R"({"type":"object","required":[],"properties":{}})");
  EXPECT_EQ(base::to_compact(listed->tools[1].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"ManageExtensionsParams",)"
            R"("type":"object","properties":{"action":{"$ref":"#/$defs/ManageExtensionAction"},)"
            R"("extension_name":{"type":"string"}},"required":["action","extension_name"],)"
            R"("$defs":{"ManageExtensionAction":{"type":"string","enum":["enable","disable"]}}})");
  EXPECT_EQ(base::to_compact(listed->tools[2].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"ListResourcesParams",)"
            R"("type":"object","properties":{"extension_name":{"type":["string","null"]}}})");
  EXPECT_EQ(base::to_compact(listed->tools[3].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"ReadResourceParams",)"
            R"("type":"object","properties":{"uri":{"type":"string"},"extension_name":{"type":"string"}},)"
            R"("required":["uri","extension_name"]})");
  EXPECT_EQ(base::to_compact(*listed->tools[1].annotations),
            R"({"title":"Enable or disable an extension","readOnlyHint":false,"destructiveHint":false,)"
            R"("idempotentHint":false,"openWorldHint":false})");
  EXPECT_EQ((*listed->tools[3].annotations)["readOnlyHint"], true);

  auto info = client.get_info();
  EXPECT_EQ(base::to_compact(*info->server_info),
            R"({"name":"Extension Manager","version":"1.0.0","title":"Extension Manager"})");
}

TEST_F(ExtensionManagerClientTest, SubagentsAndUnreadableSessionsCannotManage) {
  const auto sub = new_session(session::SessionType::SubAgent);
  for (const std::string& id : {sub, std::string("no-such-session")}) {
    auto listed = client.list_tools(id, std::nullopt, {});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->tools.size(), 3u) << id;
    for (const auto& t : listed->tools) EXPECT_NE(t.name, "manage_extensions");
  }
  auto refused = call("manage_extensions", Json{{"action", "enable"}, {"extension_name", "todo"}}, sub);
  EXPECT_EQ(text_of(refused), "Extension operation failed: Subagents cannot manage extensions");
  EXPECT_EQ(refused.is_error, true);
  auto unread = call("manage_extensions", Json{{"action", "enable"}, {"extension_name", "todo"}}, "no-such-session");
  EXPECT_TRUE(text_of(unread).starts_with("Extension operation failed: Failed to get caller session: "))
      << text_of(unread);
}

// A session's type never changes: one read of its row serves all of its
// listings and calls.
TEST_F(ExtensionManagerClientTest, ASessionsRowIsReadOnceForAllItsListingsAndCalls) {
  const auto sub = new_session(session::SessionType::SubAgent);
  fakes::ScopedStatementCounter counter;
  ExtensionManagerClient fresh(context_over_own_store());
  for (const std::string& id : {session_id, sub}) {
    SCOPED_TRACE(id);
    counter->row_reads = 0;
    for (int i = 0; i < 2; ++i) {
      auto listed = fresh.list_tools(id, std::nullopt, {});
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->tools.size(), id == sub ? 3u : 4u);
    }
    auto refused = fresh.call_tool(call_context(id), "manage_extensions",
                                   Json{{"action", "disable"}, {"extension_name", "x"}}, {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(text_of(*refused).find("Subagents") != std::string::npos, id == sub) << text_of(*refused);
    EXPECT_EQ(counter->row_reads, 1);
  }
}

// In a turn the session's type comes with the turn's facts: its listing and
// calls read no row, and an unstored session a turn vouches for may manage.
TEST_F(ExtensionManagerClientTest, ATurnsFactsServeItsListingAndCallsWithoutTheRow) {
  fakes::ScopedStatementCounter counter;
  ExtensionManagerClient fresh(context_over_own_store());
  for (const bool subagent : {false, true}) {
    SCOPED_TRACE(subagent);
    const auto facts = std::make_shared<const agents::TurnFacts>(
        agents::TurnFacts{.session_id = "unstored",
                          .subagent = subagent,
                          .working_dir = {},
                          .recipe = std::nullopt,
                          .model_config = std::nullopt,
                          .settings = nullptr});
    auto listed = fresh.list_tools_in_turn(*facts, std::nullopt, {});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->tools.size(), subagent ? 3u : 4u);
    auto c = call_context("unstored");
    c.turn = facts;
    auto answered = fresh.call_tool(c, "manage_extensions", Json{{"action", "disable"}, {"extension_name", "x"}}, {});
    ASSERT_TRUE(answered);
    EXPECT_EQ(text_of(*answered).find("Subagents") != std::string::npos, subagent) << text_of(*answered);
  }
  EXPECT_EQ(counter->row_reads, 0);
}

TEST_F(ExtensionManagerClientTest, ManageExtensionsAnswersAndAttachesTheMutation) {
  ASSERT_TRUE(config::extensions::set_extension({false, ExtensionConfig::Stdio{.name = "Weather", .cmd = "weather"}})
                  .has_value());
  lease_of({{ExtensionConfig::Platform{.name = "Todo"}, std::make_shared<fakes::FakeMcpClient>()}});

  struct Case {
    Json arguments;
    std::string text;
    std::optional<ExtensionMutation> mutation;
  };
  const std::vector<Case> cases = {
      {Json{{"action", "enable"}, {"extension_name", "Weather"}},
       "The extension 'Weather' has been installed successfully", ExtensionMutation::enable("Weather")},
      {Json{{"action", "disable"}, {"extension_name", "todo"}}, "The extension 'todo' has been disabled successfully",
       ExtensionMutation::disable("todo")},
      {Json{{"action", "disable"}, {"extension_name", "Extension Manager"}},
       "Extension operation failed: The Extension Manager cannot disable itself. Ask the user to disable it from "
       "nuvex settings instead.",
       std::nullopt},
      // An extension the session does not run cannot be disabled.
      {Json{{"action", "disable"}, {"extension_name", "Weather"}},
       "Extension operation failed: The extension 'Weather' is not active in this session", std::nullopt},
      {Json{{"action", "enable"}, {"extension_name", "Nowhere"}},
       "Extension operation failed: Extension 'Nowhere' not found. Please check the extension name and try again.",
       std::nullopt},
      {Json{{"action", "remove"}, {"extension_name", "x"}},
       "Failed to deserialize parameters: unknown variant `remove`, expected one of `enable`, `disable`", std::nullopt},
      {Json{{"action", "enable"}}, "Failed to deserialize parameters: missing field `extension_name`", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = call("manage_extensions", c.arguments);
    EXPECT_EQ(text_of(result), c.text) << c.arguments;
    EXPECT_EQ(result.is_error, !c.mutation.has_value()) << c.arguments;
    EXPECT_EQ(ExtensionMutation::take(result), c.mutation) << c.arguments;
  }
  auto missing = call("manage_extensions", std::nullopt);
  EXPECT_EQ(text_of(missing), "Missing required parameter: arguments");
  auto unknown = call("manage_extension", Json::object());
  EXPECT_EQ(text_of(unknown), "Unknown tool: manage_extension");
  EXPECT_EQ(unknown.is_error, true);
}

TEST_F(ExtensionManagerClientTest, SearchListsWhatCanBeEnabledAndDisabled) {
  lease_of({{ExtensionConfig::Platform{.name = "scheduler"}, std::make_shared<fakes::FakeMcpClient>()}});
  // The platform rows that start disabled are offered from the first read of the settings.
  auto first = call("search_available_extensions", std::nullopt);
  EXPECT_EQ(text_of(first),
            "Extensions available to enable:\n"
            "- summarize - Load files/directories and get an LLM summary in a single call\n"
            "- chatrecall - Search past conversations and load session summaries for contextual memory\n"
            "- todo - Enable a todo list for nuvex so it can keep track of what it is doing\n"
            "\nNo extensions that can be disabled.\n");
  for (const char* key : {"summarize", "chatrecall", "todo"})
    ASSERT_TRUE(config::extensions::set_extension({true, ExtensionConfig::Platform{.name = key}}).has_value());
  auto nothing = call("search_available_extensions", std::nullopt);
  EXPECT_EQ(text_of(nothing), "No extensions available to enable.\n\nNo extensions that can be disabled.\n");

  ASSERT_TRUE(
      config::extensions::set_extension({false, ExtensionConfig::Stdio{.name = "Weather", .description = "Forecasts"}})
          .has_value());
  ASSERT_TRUE(
      config::extensions::set_extension({false, ExtensionConfig::Builtin{.name = "memo", .display_name = "Memo"}})
          .has_value());
  ASSERT_TRUE(config::extensions::set_extension({false, ExtensionConfig::Builtin{.name = "bare"}}).has_value());
  ASSERT_TRUE(
      config::extensions::set_extension({true, ExtensionConfig::Stdio{.name = "On", .description = "x"}}).has_value());
  ASSERT_TRUE(
      config::extensions::set_extension({false, ExtensionConfig::Platform{.name = "Orchestrator"}}).has_value());
  lease_of({{ExtensionConfig::Platform{.name = "scheduler"}, std::make_shared<fakes::FakeMcpClient>()},
            {ExtensionConfig::Platform{.name = "Chat Recall"}, std::make_shared<fakes::FakeMcpClient>()},
            {ExtensionConfig::Stdio{.name = "Weather"}, std::make_shared<fakes::FakeMcpClient>()}});
  auto found = call("search_available_extensions", Json::object());
  EXPECT_EQ(text_of(found),
            "Extensions available to enable:\n- Weather - Forecasts\n- memo - Memo\n- bare - Built-in extension\n"
            "\n\n\nExtensions available to disable:\n- chatrecall\n- weather\n");
}

TEST_F(ExtensionManagerClientTest, ListsResourcesOfOneOrEveryAnnouncingExtension) {
  auto failing = with_resources({});
  failing->resources_error = mcp::ServiceError::closed();
  lease_of({{ExtensionConfig::Stdio{.name = "b"}, with_resources({"one", "two"})},
            {ExtensionConfig::Stdio{.name = "a"}, with_resources({"zero"})},
            {ExtensionConfig::Stdio{.name = "c"}, failing},
            {ExtensionConfig::Stdio{.name = "quiet"}, with_resources({"hidden"}, /*announce=*/false)}});

  // Every announcing extension in lease (key) order; failures are skipped.
  for (const auto& arguments : {std::optional<Json>(), std::optional(Json{{"extension_name", 5}})}) {
    auto all = call("list_resources", arguments);
    ASSERT_EQ(all.content.size(), 2u);
    EXPECT_EQ(std::get<mcp::TextContent>(all.content[0]).text, "a - zero, uri: (ui://zero)");
    EXPECT_EQ(std::get<mcp::TextContent>(all.content[1]).text, "b - one, uri: (ui://one)\nb - two, uri: (ui://two)");
    EXPECT_EQ(all.is_error, false);
  }
  auto one = call("list_resources", Json{{"extension_name", "quiet"}});
  EXPECT_EQ(text_of(one), "quiet - hidden, uri: (ui://hidden)");
  auto failed = call("list_resources", Json{{"extension_name", "c"}});
  EXPECT_TRUE(
      text_of(failed).starts_with("Extension operation failed: Failed to list resources: Unable to list "
                                  "resources for c, "))
      << text_of(failed);
  EXPECT_EQ(failed.is_error, true);
}

TEST_F(ExtensionManagerClientTest, ReadsResourcesThroughTheNamedExtension) {
  auto apps = with_resources({"clock"});
  apps->read_result.contents = {mcp::TextResourceContents{"ui://apps/clock", "text/html", "<html/>", {}},
                                mcp::BlobResourceContents{"ui://apps/clock", std::nullopt, "AAAA", {}}};
  auto broken = with_resources({});
  broken->read_error = mcp::ServiceError::closed();
  lease_of({{ExtensionConfig::Platform{.name = "apps"}, apps}, {ExtensionConfig::Stdio{.name = "Broken"}, broken}});

  auto read = call("read_resource", Json{{"uri", "ui://apps/clock"}, {"extension_name", "Apps"}});
  EXPECT_EQ(text_of(read), "ui://apps/clock\n\n<html/>");
  EXPECT_EQ(read.is_error, false);

  const std::string prefix = "Extension operation failed: Failed to read resource: ";
  struct Case {
    Json arguments;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Json::object(), "The parameter uri is required"},
           {Json{{"uri", 5}, {"extension_name", "apps"}}, "The parameter uri must be a string"},
           {Json{{"uri", "u"}}, "The parameter extension_name is required"},
           {Json{{"uri", "u"}, {"extension_name", "nope"}},
            "Extension 'nope' not found. Here are the available extensions: apps, broken"},
           {Json{{"uri", "ui://x"}, {"extension_name", "Broken"}}, "Could not read resource with uri: ui://x"},
       }) {
    auto failed = call("read_resource", c.arguments);
    EXPECT_EQ(text_of(failed), prefix + c.text) << c.arguments;
    EXPECT_EQ(failed.is_error, true);
  }
}

TEST_F(ExtensionManagerClientTest, TheTableRowBuildsThisClient) {
  auto factory = agents::extension_manager::platform_extension_factory("extensionmanager");
  ASSERT_TRUE(factory);
  auto built = (*factory)(context);
  ASSERT_NE(built, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ExtensionManagerClient>(built), nullptr);
}

}  // namespace
}  // namespace nuvex::tools::ext_manager
