// The session operations of an ACP connection (new, list, set_mode, close,
// delete), driven through the handler by a scripted client, on a temp
// settings root whose sessions.db the tests seed directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "acp/activation.hpp"
#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "acp/sessions/setup.hpp"
#include "base/log.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/provider_error.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using testing::ScopedEnv;

// One served connection on a fresh root, with a configured provider and no
// built-in extensions (nothing to start per session).
class Sessions : public fakes::SettingsRootTest {
 protected:
  Sessions() { connect(); }

  void connect() {
    client_.reset();
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    ASSERT_TRUE(agent) << agent.error().full_message();
    agent_ = *agent;
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(agent_));
  }

  fakes::FakeAcpClient& client() { return *client_; }
  session::SessionManager& store() { return *agent_->context().session_manager; }

  std::size_t stored_rows() {
    auto all = store().list_sessions_by_types(
        std::vector<session::SessionType>{session::SessionType::Acp, session::SessionType::User,
                                          session::SessionType::Hidden},
        {});
    EXPECT_TRUE(all) << all.error().full_message();
    return all ? all->size() : 0;
  }

  // A stored session with one message, dated `seconds` after the epoch.
  std::string seed(const std::filesystem::path& cwd, std::int64_t seconds) {
    auto s = store().create_session(cwd, "seeded", session::SessionType::Acp, conversation::NuvexMode::Auto, {});
    EXPECT_TRUE(s) << s.error().full_message();
    auto message = conversation::Message::user().with_text("hello");
    message.created = seconds;
    EXPECT_TRUE(store().add_message(s->id, message, {}));
    return s->id;
  }

  acp_sdk::NewSessionRequest new_request(Json meta = nullptr) {
    acp_sdk::NewSessionRequest r;
    r.cwd = dir().string();
    if (!meta.is_null()) r.meta = std::move(meta);
    return r;
  }

  std::filesystem::path dir() { return root(); }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  // Nothing listens there: model discovery fails at once, off the network.
  ScopedEnv host_{"OPENAI_HOST", "http://127.0.0.1:9"};
  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
};

// The error the agent answered with, or an empty object for a success.
template <class T>
Json error_of(const acp_sdk::CallResult<T>& result) {
  if (result) return Json::object();
  EXPECT_EQ(result.error().kind, jsonrpc::CallError::Kind::Remote) << result.error().detail;
  return jsonrpc::to_json(result.error().remote);
}

Json invalid_params(std::string data) { return Json{{"code", -32602}, {"message", "Invalid params"}, {"data", data}}; }
Json internal(std::string data) { return Json{{"code", -32603}, {"message", "Internal error"}, {"data", data}}; }

std::vector<std::string> update_kinds(const fakes::ScriptedAcpClient& script) {
  std::vector<std::string> kinds;
  for (const auto& n : script.notifications()) {
    kinds.push_back(n.method == acp_sdk::client_method::kSessionUpdate
                        ? n.params["update"]["sessionUpdate"].get<std::string>()
                        : n.method);
  }
  return kinds;
}

TEST_F(Sessions, NewSessionRefusesBadInputAndStoresNothing) {
  std::ofstream(dir() / "file") << "x";
  struct Case {
    std::string cwd;
    Json meta;
    Json error;
  } cases[] = {
      {"rel/dir", nullptr, invalid_params("cwd must be an absolute path")},
      {(dir() / "file").string(), nullptr, invalid_params("invalid directory path")},
      {(dir() / "missing").string(), nullptr, invalid_params("invalid directory path")},
      {dir().string(), Json{{"hidden", "yes"}}, invalid_params("hidden must be a boolean")},
      {dir().string(), Json{{"recipeId", 5}}, invalid_params("recipeId must be a string")},
      {dir().string(), Json{{"recipeId", "r1"}}, invalid_params("recipe not found: r1")},
      // A deep link decides alone: the mistyped id is never read.
      {dir().string(), Json{{"recipeDeeplink", "x"}, {"recipeId", 5}},
       invalid_params("recipeDeeplink: Failed to decode recipe deeplink")},
      {dir().string(), Json{{"sessionTitle", 3}}, invalid_params("sessionTitle must be a string")},
  };
  for (const auto& c : cases) {
    auto request = new_request(c.meta);
    request.cwd = c.cwd;
    EXPECT_EQ(error_of(client()->new_session(request)), c.error) << c.cwd << " " << c.meta.dump();
  }
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(Sessions, AnUnknownProviderIsRefusedAndLeavesNoRow) {
  auto error = error_of(client()->new_session(new_request(Json{{"provider", "no-such-provider"}})));
  EXPECT_EQ(error["code"], -32602);
  EXPECT_TRUE(error["data"].get<std::string>().starts_with("Unknown provider 'no-such-provider': ")) << error.dump();
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(Sessions, NewSessionAnswersWithModesAndFourOptionsThenTwoNotifications) {
  auto created = client()->new_session(new_request(Json{{"sessionTitle", " T "}}));
  ASSERT_TRUE(created) << error_of(created).dump();

  auto row = store().get_session(created->session_id, false, {});
  ASSERT_TRUE(row) << row.error().full_message();
  EXPECT_EQ(row->name, "T");
  EXPECT_TRUE(row->user_set_name);
  EXPECT_EQ(row->session_type, session::SessionType::Acp);
  EXPECT_EQ(row->provider_name, "openai");

  ASSERT_TRUE(created->modes);
  EXPECT_EQ(created->modes->current_mode_id, "auto");
  std::vector<std::string> mode_ids;
  for (const auto& m : created->modes->available_modes) mode_ids.push_back(m.id);
  EXPECT_EQ(mode_ids, (std::vector<std::string>{"auto", "approve", "smart_approve", "chat"}));

  ASSERT_TRUE(created->config_options);
  std::vector<std::string> option_ids;
  for (const auto& o : *created->config_options) option_ids.push_back(o.id);
  EXPECT_EQ(option_ids, (std::vector<std::string>{"provider", "mode", "model", "thinking_effort"}));
  const auto& provider = std::get<acp_sdk::SessionConfigSelect>(created->config_options->front().kind);
  EXPECT_EQ(provider.current_value, "openai");
  const auto& choices = std::get<std::vector<acp_sdk::SessionConfigSelectOption>>(provider.options);
  ASSERT_FALSE(choices.empty());
  EXPECT_EQ(choices.front().value, "nuvex");
  EXPECT_EQ(choices.front().name, "Nuvex (Default)");

  ASSERT_TRUE(created->meta);
  EXPECT_EQ((*created->meta)["workingDir"], dir().string());
  EXPECT_TRUE((*created->meta)["extensionResults"].is_array());

  ASSERT_TRUE(client().script().wait_for_notifications(2));
  EXPECT_EQ(update_kinds(client().script()), (std::vector<std::string>{"usage_update", "available_commands_update"}));
  const auto commands = client().script().notifications()[1].params["update"]["availableCommands"];
  EXPECT_FALSE(commands.empty());
}

TEST_F(Sessions, ProductNotificationsAndDisabledCommandsShapeTheSetUpNotifications) {
  ScopedEnv off("NUVEX_SLASH_COMMANDS_ENABLED", "false");
  auto init = acp_sdk::read_params<acp_sdk::InitializeRequest>(
      Json{{"protocolVersion", 1}, {"clientCapabilities", {{"_meta", {{"nuvex", {{"customNotifications", true}}}}}}}});
  ASSERT_TRUE(init);
  ASSERT_TRUE(client()->initialize(*init));
  auto created = client()->new_session(new_request(Json{{"hidden", true}, {"client", "x"}}));
  ASSERT_TRUE(created) << error_of(created).dump();
  ASSERT_TRUE(client().script().wait_for_notifications(3));
  EXPECT_EQ(update_kinds(client().script()),
            (std::vector<std::string>{"_nuvex/unstable/session/update", "usage_update", "available_commands_update"}));
  EXPECT_EQ(client().script().notifications()[2].params["update"]["availableCommands"], Json::array());
  auto row = store().get_session(created->session_id, false, {});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->session_type, session::SessionType::Hidden);
  EXPECT_EQ(row->name, "New Chat");
  EXPECT_FALSE(row->user_set_name);
}

TEST_F(Sessions, SetModeRefusesOtherTextsAndNotifiesBeforeItsReply) {
  auto created = client()->new_session(new_request());
  ASSERT_TRUE(created) << error_of(created).dump();
  ASSERT_TRUE(client().script().wait_for_notifications(2));
  const std::string id = created->session_id;

  for (const char* refused : {"AUTO", " chat", "Chat"}) {
    EXPECT_EQ(error_of(client()->set_session_mode({id, refused, std::nullopt})),
              invalid_params(std::string("Invalid mode: ") + refused));
  }
  ASSERT_TRUE(client()->set_session_mode({id, "chat", std::nullopt}));
  // The reader hands notifications over in order, so the update is in
  // before the reply resolved the call.
  auto updates = client().script().session_updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(std::get<acp_sdk::CurrentModeUpdate>(updates.back().update).current_mode_id, "chat");
  EXPECT_EQ(store().get_session(id, false, {})->nuvex_mode, conversation::NuvexMode::Chat);
}

TEST_F(Sessions, CloseAndDeleteAnswerEmptyAndAClosedSessionIsNotFound) {
  EXPECT_EQ(error_of(client()->close_session({"never-used", std::nullopt})), Json::object());

  auto created = client()->new_session(new_request());
  ASSERT_TRUE(created) << error_of(created).dump();
  const std::string id = created->session_id;
  ASSERT_TRUE(client()->close_session({id, std::nullopt}));
  EXPECT_TRUE(agent_->sessions().is_session_closed(id));
  EXPECT_FALSE(agent_->sessions().find_acp_session(id));
  EXPECT_EQ(error_of(client()->set_session_mode({id, "chat", std::nullopt})),
            (Json{{"code", -32002}, {"message", "Resource not found"}, {"data", "Session not found: " + id}}));

  EXPECT_EQ(error_of(client()->delete_session({id, std::nullopt})), Json::object());
  EXPECT_EQ(error_of(client()->delete_session({id, std::nullopt})), internal("Session not found"));
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(Sessions, ListingPagesByFiftyWithACursorThatHoldsAcrossConnections) {
  for (int i = 0; i < 51; ++i) seed(dir(), 1'700'000'000 + i);
  acp_sdk::ListSessionsRequest first;
  first.meta = Json{{"types", {"acp", "user"}}};
  auto page = client()->list_sessions(first);
  ASSERT_TRUE(page) << error_of(page).dump();
  EXPECT_EQ(page->sessions.size(), 50u);
  ASSERT_TRUE(page->next_cursor);
  EXPECT_EQ(page->next_cursor->find_first_of("=+/"), std::string::npos) << *page->next_cursor;
  EXPECT_TRUE(page->sessions.front().updated_at->ends_with("+00:00"));
  EXPECT_TRUE((*page->sessions.front().meta)["createdAt"].get<std::string>().ends_with("Z"));

  // Another connection (as after a restart), the types in another order.
  connect();
  acp_sdk::ListSessionsRequest next;
  next.cursor = page->next_cursor;
  next.meta = Json{{"types", {"user", "acp"}}};
  auto rest = client()->list_sessions(next);
  ASSERT_TRUE(rest) << error_of(rest).dump();
  EXPECT_EQ(rest->sessions.size(), 1u);
  EXPECT_FALSE(rest->next_cursor);

  acp_sdk::ListSessionsRequest other_cwd = next;
  other_cwd.cwd = "/elsewhere";
  EXPECT_EQ(error_of(client()->list_sessions(other_cwd)), invalid_params("session list cursor does not match filters"));
  acp_sdk::ListSessionsRequest doubled = next;
  doubled.meta = Json{{"types", {"user", "user", "acp"}}};
  EXPECT_EQ(error_of(client()->list_sessions(doubled)), invalid_params("session list cursor does not match filters"));
}

TEST_F(Sessions, ListingRefusesBadFiltersAndCursors) {
  seed(dir(), 1'700'000'000);
  const std::string cursor = [&] {
    for (int i = 1; i < 51; ++i) seed(dir(), 1'700'000'000 + i);
    auto page = client()->list_sessions({});
    EXPECT_TRUE(page && page->next_cursor);
    return page && page->next_cursor ? *page->next_cursor : std::string();
  }();
  struct Case {
    std::optional<std::string> cwd;
    std::optional<std::string> cursor;
    Json meta;
    std::string error;
  } cases[] = {
      {std::nullopt, "e30=", nullptr, "malformed session list cursor"},
      {std::nullopt, "e30", nullptr, "malformed session list cursor"},  // {} lacks the keys
      {std::nullopt, cursor + "=", nullptr, "malformed session list cursor"},
      {std::nullopt, "not base64!", nullptr, "malformed session list cursor"},
      {"rel", std::nullopt, Json{{"types", "user"}}, "cwd must be an absolute path"},
      {std::nullopt, std::nullopt, Json{{"types", {"terminal"}}},
       "types may only include user, scheduled, gateway, or acp"},
      {std::nullopt, std::nullopt, Json{{"types", {"user", "bogus"}}},
       "types must be an array of session type strings"},
      {std::nullopt, std::nullopt, Json{{"types", "user"}}, "types must be an array of session type strings"},
      {std::nullopt, std::nullopt, Json{{"query", 5}}, "query must be a string"},
      {std::nullopt, std::nullopt, Json{{"includeEmpty", "yes"}}, "includeEmpty must be a boolean"},
      {std::nullopt, std::nullopt, Json{{"nuvex", 1}}, "nuvex must be an object"},
      {std::nullopt, std::nullopt, Json{{"nuvex", {{"includeLastMessageSnippet", 1}}}},
       "nuvex.includeLastMessageSnippet must be a boolean"},
  };
  for (const auto& c : cases) {
    acp_sdk::ListSessionsRequest request{c.cwd, c.cursor, c.meta.is_null() ? std::nullopt : std::optional(c.meta)};
    EXPECT_EQ(error_of(client()->list_sessions(request)), invalid_params(c.error)) << c.meta.dump();
  }

  // Blank queries and a changed snippet flag keep the cursor's listing.
  acp_sdk::ListSessionsRequest same{std::nullopt, cursor,
                                    Json{{"query", "   "}, {"nuvex", {{"includeLastMessageSnippet", true}}}}};
  auto rest = client()->list_sessions(same);
  ASSERT_TRUE(rest) << error_of(rest).dump();
  EXPECT_EQ(rest->sessions.size(), 1u);
}

TEST_F(Sessions, EmptySessionsAreListedOnlyWhenAsked) {
  auto empty = store().create_session(dir(), "", session::SessionType::User, conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(empty);
  auto listed = client()->list_sessions({});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->sessions.empty());
  auto with_empty = client()->list_sessions({std::nullopt, std::nullopt, Json{{"includeEmpty", true}}});
  ASSERT_TRUE(with_empty);
  ASSERT_EQ(with_empty->sessions.size(), 1u);
  EXPECT_FALSE(with_empty->sessions[0].title);  // an empty name gives no title
}

acp_sdk::McpServer stdio_server(std::string name) {
  acp_sdk::McpServerStdio server;
  server.name = std::move(name);
  server.command = "/nonexistent/mcp-server";
  return server;
}

TEST_F(Sessions, LoadRefusesUnknownSessionsAndBadFolders) {
  acp_sdk::LoadSessionRequest request;
  request.session_id = "nope";
  request.cwd = dir().string();
  EXPECT_EQ(error_of(client()->load_session(request)),
            (Json{{"code", -32002}, {"message", "Resource not found"}, {"data", "Session not found: nope"}}));

  request.session_id = seed(dir(), 1'700'000'000);
  request.cwd = "rel";
  EXPECT_EQ(error_of(client()->load_session(request)), invalid_params("cwd must be an absolute path"));
  EXPECT_TRUE(client().script().notifications().empty());
}

TEST_F(Sessions, LoadAfterCloseClearsTheMarkAndAServerListEvictsTheCachedAgent) {
  auto created = client()->new_session(new_request());
  ASSERT_TRUE(created) << error_of(created).dump();
  const std::string id = created->session_id;
  ASSERT_TRUE(client().script().wait_for_notifications(2));
  const auto first_agent = agent_->sessions().find_acp_session(id)->agent;

  // Nothing to change: the same agent serves on.
  acp_sdk::LoadSessionRequest request;
  request.session_id = id;
  request.cwd = dir().string();
  auto same = client()->load_session(request);
  ASSERT_TRUE(same) << error_of(same).dump();
  EXPECT_EQ(agent_->sessions().find_acp_session(id)->agent, first_agent);
  ASSERT_TRUE(same->config_options);
  EXPECT_FALSE(same->meta->contains("replaySkipped"));
  // The load's set-up notifications follow its answer; a close arriving
  // before they are out skips them, so wait for them first.
  ASSERT_TRUE(client().script().wait_for_notifications(4));

  ASSERT_TRUE(client()->close_session({id, std::nullopt}));
  request.mcp_servers = {stdio_server("client-tools")};
  auto loaded = client()->load_session(request);
  ASSERT_TRUE(loaded) << error_of(loaded).dump();
  EXPECT_FALSE(agent_->sessions().is_session_closed(id));
  ASSERT_TRUE(agent_->sessions().find_acp_session(id));
  EXPECT_NE(agent_->sessions().find_acp_session(id)->agent, first_agent);

  // The rebuilt agent was made from the stored list, server included (a
  // server that cannot start is left out of what the agent stores after).
  const auto& results = (*loaded->meta)["extensionResults"];
  EXPECT_EQ(std::ranges::count_if(results, [](const Json& r) { return r["name"] == "client-tools"; }), 1)
      << results.dump();
  ASSERT_TRUE(client()->set_session_mode({id, "approve", std::nullopt}));
  // Each load is followed by its own set-up notifications.
  ASSERT_TRUE(client().script().wait_for_notifications(6));
}

TEST_F(Sessions, AFailedLoadKeepsTheClosedMark) {
  const std::string id = seed(dir(), 1'700'000'000);
  ASSERT_TRUE(client()->close_session({id, std::nullopt}));
  acp_sdk::LoadSessionRequest request;
  request.session_id = id;
  request.cwd = (dir() / "missing").string();
  EXPECT_EQ(error_of(client()->load_session(request)), invalid_params("invalid directory path"));
  EXPECT_TRUE(agent_->sessions().is_session_closed(id));
}

TEST_F(Sessions, ForkCopiesUnderANewNameAndCutsBeforeATime) {
  auto source = store().create_session(dir(), "N", session::SessionType::Acp, conversation::NuvexMode::Chat, {});
  ASSERT_TRUE(source);
  for (std::int64_t at : {1000, 2000, 3000}) {
    auto message = conversation::Message::user().with_text("m" + std::to_string(at));
    message.created = at;
    ASSERT_TRUE(store().add_message(source->id, message, {}));
  }
  acp_sdk::ForkSessionRequest request;
  request.session_id = source->id;
  request.cwd = dir().string();
  request.meta = Json{{"conversationBefore", 3000}};
  auto forked = client()->fork_session(request);
  ASSERT_TRUE(forked) << error_of(forked).dump();
  EXPECT_NE(forked->session_id, source->id);
  ASSERT_TRUE(forked->modes);
  EXPECT_EQ(forked->modes->current_mode_id, "chat");
  EXPECT_TRUE((*forked->meta)["extensionResults"].is_array());
  EXPECT_EQ((*forked->meta)["messageCount"], 2);

  auto copy = store().get_session(forked->session_id, true, {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "N (copy)");
  EXPECT_FALSE(copy->user_set_name);
  ASSERT_TRUE(copy->conversation);
  EXPECT_EQ(copy->conversation->messages().size(), 2u);
  EXPECT_EQ(store().get_session(source->id, true, {})->conversation->messages().size(), 3u);

  request.session_id = forked->session_id;
  request.meta.reset();
  auto again = client()->fork_session(request);
  ASSERT_TRUE(again) << error_of(again).dump();
  EXPECT_EQ(store().get_session(again->session_id, false, {})->name, "N (copy) (copy)");

  auto blank = store().create_session(dir(), "  ", session::SessionType::Acp, conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(blank);
  request.session_id = blank->id;
  auto of_blank = client()->fork_session(request);
  ASSERT_TRUE(of_blank) << error_of(of_blank).dump();
  EXPECT_EQ(store().get_session(of_blank->session_id, false, {})->name, "(copy)");
}

TEST_F(Sessions, AForkThatFailsStoresNoCopy) {
  const std::string id = seed(dir(), 1'700'000'000);
  const std::size_t before = stored_rows();
  acp_sdk::ForkSessionRequest request;
  request.session_id = id;
  request.cwd = dir().string();
  for (Json bad : {Json(2.5), Json("3")}) {
    request.meta = Json{{"conversationBefore", bad}};
    EXPECT_EQ(error_of(client()->fork_session(request)),
              invalid_params("conversationBefore must be an integer timestamp"));
  }
  request.meta.reset();
  request.session_id = "unknown";
  EXPECT_EQ(error_of(client()->fork_session(request)), internal("Session not found"));

  // Refused only once the copy exists: the copy goes again.
  request.session_id = id;
  request.mcp_servers = {acp_sdk::McpServerSse{"events", "http://127.0.0.1:9/sse", {}, std::nullopt}};
  EXPECT_EQ(error_of(client()->fork_session(request))["code"], -32602);
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(Sessions, SetUpDataNeedsAModelAndStopsWhenTheProviderNeverAgrees) {
  ASSERT_TRUE(client()->list_sessions({}));  // the connection is known from here on
  const std::string bare = seed(dir(), 1'700'000'000);
  auto no_model = prepare_session_setup_by_id(agent_->context(), agent_->sessions(), bare, {});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), (jsonrpc::ErrorObject{-32603, "Internal error", Json("Session has no model")}));

  // The agent stays bound while the stored provider name changes under it
  // to one its provider never reports.
  auto created = client()->new_session(new_request());
  ASSERT_TRUE(created) << error_of(created).dump();
  const std::string id = created->session_id;
  ASSERT_TRUE(store().update(id).provider_name("elsewhere").apply({}));
  base::log::Capture capture;
  auto setup = prepare_session_setup_by_id(agent_->context(), agent_->sessions(), id, {});
  ASSERT_TRUE(setup) << jsonrpc::to_json(setup.error()).dump();
  EXPECT_EQ(setup->session.provider_name, "elsewhere");  // the last pass is taken as it is
  EXPECT_EQ(
      std::ranges::count_if(capture.records(),
                            [](const auto& r) { return r.message == "Session setup did not settle after 3 passes"; }),
      1);
}

TEST(AgentCreationError, AProviderThatIsNotConfiguredAsksForSignInAndAnythingElseIsInternal) {
  using provider_types::ProviderError;
  EXPECT_EQ(
      agent_creation_error(ProviderError::not_configured().into_error().context("outer"), "Failed to create agent"),
      (jsonrpc::ErrorObject{-32000, "Authentication required", std::nullopt}));
  EXPECT_EQ(agent_creation_error(base::Error("inner").context("outer"), "Failed to create agent"),
            (jsonrpc::ErrorObject{-32603, "Internal error", Json("Failed to create agent: outer")}));
}

TEST_F(Sessions, AFixedSessionFolderIgnoresTheRequestsCwd) {
  auto agent = server_->create_agent_with_session_cwd(dir());
  ASSERT_TRUE(agent);
  fakes::FakeAcpClient fixed(std::make_shared<NuvexAcpHandler>(*agent));
  auto request = new_request();
  request.cwd = "rel/dir";
  auto created = fixed->new_session(request);
  ASSERT_TRUE(created) << error_of(created).dump();
  EXPECT_EQ(store().get_session(created->session_id, false, {})->working_dir, dir());
}

}  // namespace
}  // namespace nuvex::acp
