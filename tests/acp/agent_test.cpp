#include "acp/agent.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "acp/initialize.hpp"

namespace nuvex::acp {
namespace {

using base::Json;

std::shared_ptr<NuvexAcpAgent> bare_agent() {
  NuvexAcpAgentParts parts;
  parts.agent_version = "1.2.3";
  return NuvexAcpAgent::create(std::move(parts));
}

acp_sdk::InitializeRequest read_initialize(Json params) {
  auto request = acp_sdk::read_params<acp_sdk::InitializeRequest>(params);
  EXPECT_TRUE(request.has_value()) << params.dump();
  return request ? std::move(*request) : acp_sdk::InitializeRequest{};
}

Json full_capabilities() {
  return Json::parse(R"({
    "protocolVersion": 7,
    "clientInfo": {"name": "editor", "version": "9"},
    "clientCapabilities": {
      "fs": {"readTextFile": true, "writeTextFile": false, "_meta": {"k": 1}},
      "terminal": true,
      "elicitation": {"form": {}},
      "_meta": {"nuvex": {"customNotifications": true, "recipeParameterRequests": true,
                          "toolCallLabelEnrichment": true,
                          "mcpHostCapabilities": {"extensions": {"io.modelcontextprotocol/ui": {}}}}}
    },
    "_meta": {"nuvex/useLoginShellPath": true}
  })");
}

struct Flags {
  bool terminal, form, custom, recipe, enrich, login_shell;
  bool operator==(const Flags&) const = default;
};
Flags flags_of(const NuvexAcpAgent& a) {
  const Connection& c = a.connection();
  return {c.client_terminal(),           c.client_form_elicitation(),    c.custom_notifications(),
          c.recipe_parameter_requests(), c.tool_call_label_enrichment(), c.use_login_shell_path()};
}

TEST(NuvexAcpAgent, WithoutInitializeEverySlotIsAbsentAndEveryFlagFalse) {
  auto agent = bare_agent();
  EXPECT_EQ(agent->connection().client_fs_capabilities(), std::nullopt);
  EXPECT_FALSE(agent->connection().client_mcp_host_info().has_value());
  EXPECT_FALSE(agent->connection().client_connection().has_value());
  EXPECT_EQ(flags_of(*agent), (Flags{false, false, false, false, false, false}));
}

TEST(NuvexAcpAgent, FirstInitializeFillsTheSlotsAndLaterOnesChangeNothing) {
  auto agent = bare_agent();
  const auto first = agent->on_initialize(read_initialize(full_capabilities()));
  EXPECT_EQ(flags_of(*agent), (Flags{true, true, true, true, true, true}));
  auto fs = agent->connection().client_fs_capabilities();
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->read_text_file);
  EXPECT_FALSE(fs->write_text_file);
  EXPECT_EQ(fs->meta, (Json{{"k", 1}}));
  auto host = agent->connection().client_mcp_host_info();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->name, "editor");
  EXPECT_TRUE(host->mcpui_enabled());

  const auto second = agent->on_initialize(read_initialize(Json{{"protocolVersion", 1}}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(flags_of(*agent), (Flags{true, true, true, true, true, true}));
  EXPECT_EQ(agent->connection().client_mcp_host_info()->name, "editor");
}

TEST(NuvexAcpAgent, ProductCapabilitiesThatDoNotReadCountAsNone) {
  struct Case {
    const char* name;
    Json meta;         // clientCapabilities._meta, null for none
    Json params_meta;  // the params' _meta, null for none
    Flags want;
    bool host_declared;
  };
  const Json host = Json{{"extensions", {{"io.modelcontextprotocol/ui", Json::object()}}}};
  const Case cases[] = {
      // One mistyped key drops the whole record, host capabilities included.
      {"customNotifications as text", Json{{"nuvex", {{"customNotifications", "yes"}, {"mcpHostCapabilities", host}}}},
       nullptr, Flags{false, false, false, false, false, false}, false},
      {"no _meta", nullptr, nullptr, Flags{false, false, false, false, false, false}, false},
      {"flags false", Json{{"nuvex", {{"customNotifications", false}}}}, nullptr,
       Flags{false, false, false, false, false, false}, false},
      {"unknown keys ignored", Json{{"nuvex", {{"toolCallLabelEnrichment", true}, {"other", 1}}}, {"x", 2}}, nullptr,
       Flags{false, false, false, false, true, false}, false},
      {"login shell as text", nullptr, Json{{"nuvex/useLoginShellPath", "true"}},
       Flags{false, false, false, false, false, false}, false},
      {"login shell true", nullptr, Json{{"nuvex/useLoginShellPath", true}},
       Flags{false, false, false, false, false, true}, false},
  };
  for (const auto& c : cases) {
    Json params{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}};
    if (!c.meta.is_null()) params["clientCapabilities"]["_meta"] = c.meta;
    if (!c.params_meta.is_null()) params["_meta"] = c.params_meta;
    auto agent = bare_agent();
    agent->on_initialize(read_initialize(params));
    EXPECT_EQ(flags_of(*agent), c.want) << c.name;
    ASSERT_TRUE(agent->connection().client_mcp_host_info()) << c.name;
    EXPECT_EQ(agent->connection().client_mcp_host_info()->declared_extensions, c.host_declared) << c.name;
  }
}

TEST(NuvexAcpAgent, ElicitationWithoutAFormEntryIsNoFormElicitation) {
  auto agent = bare_agent();
  agent->on_initialize(read_initialize(Json::parse(R"({"protocolVersion":1,
      "clientCapabilities":{"elicitation":{"url":{}}}})")));
  EXPECT_FALSE(agent->connection().client_form_elicitation());
}

TEST(NuvexAcpAgent, TheReplyIsVersionOneWithTheAgentsIdentity) {
  auto agent = bare_agent();
  const Json reply = base::to_json_value(agent->on_initialize(read_initialize(Json{{"protocolVersion", 65535}})));
  EXPECT_EQ(reply, Json::parse(R"({
    "protocolVersion": 1,
    "agentCapabilities": {
      "loadSession": true,
      "promptCapabilities": {"image": true, "audio": false, "embeddedContext": true},
      "mcpCapabilities": {"http": true, "sse": false},
      "sessionCapabilities": {"list": {}, "delete": {}, "close": {}},
      "_meta": {"nuvex": {"recipeParameterScopes": {}}}
    },
    "authMethods": [{"id": "nuvex-provider", "name": "Configure Provider",
                     "description": "Run `nuvex configure` to set up your AI provider and API key"}],
    "agentInfo": {"name": "nuvex", "version": "1.2.3"}
  })"));
}

// Agent handles that own a counter and point at nothing: the table never
// touches the agent itself, and the owner tells the handles apart.
std::shared_ptr<agents::Agent> handle(const std::shared_ptr<int>& owner) {
  return std::shared_ptr<agents::Agent>(owner, static_cast<agents::Agent*>(nullptr));
}
bool same_owner(const std::shared_ptr<agents::Agent>& a, const std::shared_ptr<int>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

TEST(NuvexAcpAgent, SessionTableKeepsOneEntryPerIdAndRemovesOnlyWhatIsThere) {
  auto agent = bare_agent();
  auto first = std::make_shared<int>(1);
  auto later = std::make_shared<int>(2);
  agent->sessions().register_acp_session("s1", NuvexAcpSession{handle(first)});
  agent->sessions().register_acp_session("s1", NuvexAcpSession{handle(later)});
  // The replaced entry's handle is released.
  EXPECT_EQ(first.use_count(), 1);
  ASSERT_TRUE(agent->sessions().find_acp_session("s1"));
  EXPECT_TRUE(same_owner(agent->sessions().find_acp_session("s1")->agent, later));

  EXPECT_FALSE(agent->sessions().remove_acp_session("missing"));
  EXPECT_TRUE(agent->sessions().find_acp_session("s1"));
  auto removed = agent->sessions().remove_acp_session("s1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(same_owner(removed->agent, later));
  EXPECT_FALSE(agent->sessions().find_acp_session("s1"));
}

TEST(NuvexAcpAgent, ClosedSetAddsAndRemovesIds) {
  auto agent = bare_agent();
  EXPECT_TRUE(agent->sessions().mark_session_closed("s"));
  EXPECT_FALSE(agent->sessions().mark_session_closed("s"));
  EXPECT_TRUE(agent->sessions().is_session_closed("s"));
  EXPECT_TRUE(agent->sessions().unmark_session_closed("s"));
  EXPECT_FALSE(agent->sessions().unmark_session_closed("s"));
  EXPECT_FALSE(agent->sessions().is_session_closed("s"));
}

}  // namespace
}  // namespace nuvex::acp
