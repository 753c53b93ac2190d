// The session methods of the workspace over a served connection: a scripted
// client on one end, the agent with a loopback model on the other, real
// sessions in a temp root. What the methods change is read back from the
// store, from the connection's session table and from the next model call.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/agent.hpp"
#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "acp/session_extensions.hpp"
#include "base/json.hpp"
#include "core/session/extension_data.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/extensions.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using fakes::OpenAiReply;
using testing::ScopedEnv;

struct Failure {
  std::int64_t code = 0;
  Json data;
};

class SessionMethods : public fakes::SettingsRootTest {
 protected:
  void serve(std::vector<OpenAiReply> replies = {OpenAiReply::text("ok")}, bool developer = false) {
    model_ = std::make_unique<fakes::ScriptedOpenAiServer>(std::move(replies));
    host_.emplace("OPENAI_HOST", model_->origin().c_str());
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    if (!developer) config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    ASSERT_TRUE(agent) << agent.error().full_message();
    acp_agent_ = *agent;
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(*agent));
    acp_sdk::NewSessionRequest request;
    request.cwd = root().string();
    auto created = (*client_)->new_session(request);
    ASSERT_TRUE(created);
    session_id_ = created->session_id;
    ASSERT_TRUE(client_->script().wait_for_notifications(2));
  }
  void TearDown() override {
    client_.reset();
    acp_agent_.reset();
    server_.reset();
  }

  const session::SessionManager& sessions() { return *acp_agent_->context().session_manager; }

  jsonrpc::Response call(std::string_view method, Json params) {
    return (*client_)->request("_nuvex/unstable/" + std::string(method), std::move(params));
  }
  Json ok(std::string_view method, Json params) {
    auto answer = call(method, params);
    if (!answer) {
      ADD_FAILURE() << method << " " << params.dump() << ": " << jsonrpc::to_json(answer.error().remote).dump();
      return nullptr;
    }
    return std::move(*answer);
  }
  Failure fails(std::string_view method, Json params) {
    auto answer = call(method, params);
    if (answer) {
      ADD_FAILURE() << method << " " << params.dump() << " answered " << answer->dump();
      return {};
    }
    const auto& remote = answer.error().remote;
    return {remote.code, remote.data.value_or(Json())};
  }

  session::Session stored(const std::string& id) {
    auto session = sessions().get_session(id, true, {});
    EXPECT_TRUE(session) << id;
    return session ? *session : session::Session{};
  }

  bool prompt(std::string text) {
    acp_sdk::PromptRequest request;
    request.session_id = session_id_;
    acp_sdk::TextContent block;
    block.text = std::move(text);
    request.prompt.push_back(std::move(block));
    return static_cast<bool>((*client_)->prompt(request));
  }
  // The body of the newest model call.
  Json last_model_request() {
    auto calls = model_->calls();
    if (calls.empty()) return nullptr;
    return Json::parse(calls.back().body);
  }
  static std::string system_prompt(const Json& body) { return body["messages"][0]["content"].get<std::string>(); }
  static std::vector<std::string> tool_names(const Json& body) {
    std::vector<std::string> names;
    if (body.contains("tools"))
      for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
    return names;
  }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  ScopedEnv naming_{"NUVEX_DISABLE_SESSION_NAMING", "true"};
  std::optional<ScopedEnv> host_;
  std::unique_ptr<fakes::ScriptedOpenAiServer> model_;
  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> acp_agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
  std::string session_id_;
};

TEST_F(SessionMethods, InfoTrimsTheIdAndTellsAnEmptyOneFromAMissingOne) {
  serve();
  struct Case {
    std::string id;
    std::int64_t code;
    std::string data;
  };
  for (const Case& c : {Case{"  ", -32602, "sessionId cannot be empty"}, Case{"x", -32002, "Session not found: x"},
                        Case{" abc\t", -32002, "Session not found: abc"}}) {
    SCOPED_TRACE(c.id);
    const auto failure = fails("session/info", {{"sessionId", c.id}});
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.data, c.data);
  }
  const Json info = ok("session/info", {{"sessionId", " " + session_id_ + " "}});
  EXPECT_EQ(info["session"]["sessionId"], session_id_);
  EXPECT_EQ(info["session"]["cwd"], root().string());
}

TEST_F(SessionMethods, RenameShowsInTheListAndABlankTitleKeepsTheName) {
  serve();
  // The list leaves out sessions without messages.
  ASSERT_TRUE(sessions().add_message(session_id_, conversation::Message::user().with_text("hi"), {}));
  EXPECT_EQ(ok("session/rename", {{"sessionId", session_id_}, {"title", "  Release plan "}}), Json::object());
  EXPECT_EQ(ok("session/rename", {{"sessionId", session_id_}, {"title", "   "}}), Json::object());
  auto listed = (*client_)->list_sessions(acp_sdk::ListSessionsRequest{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->sessions.size(), 1u);
  EXPECT_EQ(listed->sessions[0].title, "Release plan");
  EXPECT_TRUE(stored(session_id_).user_set_name);

  const auto failure = fails("session/rename", {{"sessionId", "nope"}, {"title", "t"}});
  EXPECT_EQ(failure.code, -32603);
  EXPECT_EQ(failure.data, "Session not found: nope");
}

TEST_F(SessionMethods, ArchiveStoresTheTimeAndDropsTheLiveAgentUnarchiveOnlyClearsTheFlag) {
  serve();
  auto agent = acp_agent_->sessions().get_session_agent(session_id_);
  ASSERT_TRUE(agent);
  std::weak_ptr<agents::Agent> live = *agent;
  agent->reset();
  ASSERT_TRUE(acp_agent_->sessions().find_acp_session(session_id_));

  EXPECT_EQ(ok("session/archive", {{"sessionId", session_id_}}), Json::object());
  EXPECT_TRUE(stored(session_id_).archived_at);
  EXPECT_FALSE(acp_agent_->sessions().find_acp_session(session_id_));
  const auto active = acp_agent_->context().agent_manager->list_active_session_ids();
  EXPECT_EQ(std::ranges::count(active, session_id_), 0);
  EXPECT_TRUE(live.expired());

  EXPECT_EQ(ok("session/unarchive", {{"sessionId", session_id_}}), Json::object());
  EXPECT_FALSE(stored(session_id_).archived_at);
  EXPECT_FALSE(acp_agent_->sessions().find_acp_session(session_id_));

  for (const char* method : {"session/archive", "session/unarchive"}) {
    const auto failure = fails(method, {{"sessionId", "gone"}});
    EXPECT_EQ(failure.code, -32603) << method;
    EXPECT_EQ(failure.data, "Session not found: gone") << method;
  }
}

TEST_F(SessionMethods, TruncateRemovesTheMessagesFromTheGivenTimeOn) {
  serve();
  for (std::int64_t at : {100, 200, 300}) {
    auto message = conversation::Message::user().with_text("at " + std::to_string(at));
    message.created = at;
    ASSERT_TRUE(sessions().add_message(session_id_, message, {}));
  }
  EXPECT_EQ(ok("session/conversation/truncate", {{"sessionId", " " + session_id_}, {"truncateFrom", 200}}),
            Json::object());
  const auto kept = stored(session_id_);
  ASSERT_TRUE(kept.conversation);
  ASSERT_EQ(kept.conversation->messages().size(), 1u);
  EXPECT_EQ(kept.conversation->messages()[0].created, 100);
  // Nothing to delete is no failure.
  EXPECT_EQ(ok("session/conversation/truncate", {{"sessionId", "none"}, {"truncateFrom", 0}}), Json::object());
  EXPECT_EQ(fails("session/conversation/truncate", {{"sessionId", " "}, {"truncateFrom", 0}}).data,
            "sessionId cannot be empty");
}

TEST_F(SessionMethods, WorkingDirUpdateRefusesBadPathsAndMovesTheDeveloperTools) {
  serve({OpenAiReply::tool_call("call_1", "shell", R"({"command":"pwd"})"), OpenAiReply::text("done")}, true);
  fakes::TempDir moved("nuvex-moved");
  const auto file = moved.path() / "file.txt";
  fakes::write_file(file, "x");
  struct Case {
    std::string dir;
    std::int64_t code;
    std::string data;
  };
  for (const Case& c : {Case{" ", -32602, "working directory cannot be empty"},
                        Case{"relative/dir", -32602, "cwd must be an absolute path"},
                        Case{file.string(), -32602, "invalid directory path"},
                        Case{(moved.path() / "missing").string(), -32602, "invalid directory path"}}) {
    SCOPED_TRACE(c.dir);
    const auto failure = fails("session/working-dir/update", {{"sessionId", session_id_}, {"workingDir", c.dir}});
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.data, c.data);
  }
  const auto missing = fails("session/working-dir/update", {{"sessionId", "nope"}, {"workingDir", moved.path()}});
  EXPECT_EQ(missing.code, -32002);
  EXPECT_EQ(missing.data, "Session not found: nope");

  const std::string target = std::filesystem::canonical(moved.path()).string();
  EXPECT_EQ(ok("session/working-dir/update", {{"sessionId", session_id_}, {"workingDir", " " + target + " "}}),
            Json::object());
  EXPECT_EQ(stored(session_id_).working_dir, target);
  ASSERT_TRUE(prompt("where are you?"));
  // The shell's answer goes back to the model with the second call.
  auto calls = model_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find(target), std::string::npos) << calls[1].body;
}

TEST_F(SessionMethods, ProjectUpdateServesOnlyThePeoplesSessionTypes) {
  serve();
  EXPECT_EQ(ok("session/project/update", {{"sessionId", session_id_}, {"projectId", "p1"}}), Json::object());
  EXPECT_EQ(stored(session_id_).project_id, "p1");
  EXPECT_EQ(ok("session/project/update", {{"sessionId", session_id_}, {"projectId", nullptr}}), Json::object());
  EXPECT_EQ(stored(session_id_).project_id, std::nullopt);

  auto sub =
      sessions().create_session(root(), "helper", session::SessionType::SubAgent, conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(sub);
  for (const std::string& id : {sub->id, std::string("nope")}) {
    const auto failure = fails("session/project/update", {{"sessionId", id}, {"projectId", "p1"}});
    EXPECT_EQ(failure.code, -32002);
    EXPECT_EQ(failure.data, "Session not found: " + id);
  }
  EXPECT_EQ(stored(sub->id).project_id, std::nullopt);
}

TEST_F(SessionMethods, SystemPromptSetReplacesAndAppendNamesItsPart) {
  serve({OpenAiReply::text("one")});
  for (const Json& key : {Json(), Json("  ")}) {
    Json params{{"sessionId", session_id_}, {"text", "be brief"}};
    if (!key.is_null()) params["key"] = key;
    const auto failure = fails("session/system-prompt/set", params);
    EXPECT_EQ(failure.code, -32602);
    EXPECT_EQ(failure.data, "key cannot be empty for append mode");
  }
  EXPECT_EQ(fails("session/system-prompt/set", {{"sessionId", "\t"}, {"mode", "set"}, {"text", "x"}}).data,
            "sessionId cannot be empty");
  EXPECT_EQ(fails("session/system-prompt/set", {{"sessionId", "nope"}, {"mode", "set"}, {"text", "x"}}).code, -32002);

  ok("session/system-prompt/set", {{"sessionId", session_id_}, {"mode", "set"}, {"text", "You are a terse helper."}});
  ok("session/system-prompt/set", {{"sessionId", session_id_}, {"key", " rules "}, {"text", "Answer in French."}});
  ASSERT_TRUE(prompt("hi"));
  std::string system = system_prompt(last_model_request());
  EXPECT_TRUE(system.starts_with("You are a terse helper.")) << system;
  EXPECT_NE(system.find("Answer in French."), std::string::npos) << system;

  // An empty text removes: the part under its key, or the replacement.
  ok("session/system-prompt/set", {{"sessionId", session_id_}, {"mode", "append"}, {"key", "rules"}, {"text", " "}});
  ok("session/system-prompt/set", {{"sessionId", session_id_}, {"mode", "set"}, {"text", ""}});
  ASSERT_TRUE(prompt("again"));
  system = system_prompt(last_model_request());
  EXPECT_FALSE(system.starts_with("You are a terse helper.")) << system;
  EXPECT_EQ(system.find("Answer in French."), std::string::npos) << system;
  EXPECT_GT(system.size(), 200u);
}

// ---- export and import ----------------------------------------------------

class SessionInterchange : public SessionMethods {
 protected:
  // A session with a user-chosen name, token counts and two messages.
  std::string seed() {
    auto created =
        sessions().create_session(root(), "Seeded", session::SessionType::User, conversation::NuvexMode::Auto, {});
    EXPECT_TRUE(created);
    conversation::Usage usage;
    usage.input_tokens = 11;
    usage.output_tokens = 7;
    usage.total_tokens = 18;
    EXPECT_TRUE(sessions()
                    .update(created->id)
                    .user_provided_name("Seeded")
                    .usage(usage)
                    .accumulated_usage(usage)
                    .accumulated_cost(0.25)
                    .apply({}));
    EXPECT_TRUE(sessions().add_message(created->id, conversation::Message::user().with_text("question"), {}));
    EXPECT_TRUE(sessions().add_message(created->id, conversation::Message::assistant().with_text("answer"), {}));
    return created->id;
  }
  std::size_t session_count() {
    auto all = sessions().list_sessions_by_types(std::vector<session::SessionType>{session::SessionType::User}, {});
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
};

TEST_F(SessionInterchange, ExportWritesTheStoresJsonOrAMarkdownTranscript) {
  serve();
  const std::string id = seed();
  auto expected = sessions().export_session(id, {});
  ASSERT_TRUE(expected);
  EXPECT_EQ(ok("session/export", {{"sessionId", id}})["data"], *expected);
  EXPECT_EQ(ok("session/export", {{"sessionId", id}, {"format", "json"}})["data"], *expected);
  EXPECT_NE(expected->find("\n  \"id\""), std::string::npos);

  const std::string markdown = ok("session/export", {{"sessionId", id}, {"format", "markdown"}})["data"];
  EXPECT_TRUE(markdown.starts_with("# Session Export: Seeded")) << markdown;
  EXPECT_NE(markdown.find("question"), std::string::npos);
  EXPECT_NE(markdown.find("answer"), std::string::npos);

  for (const char* format : {"json", "markdown"}) {
    const auto failure = fails("session/export", {{"sessionId", "nope"}, {"format", format}});
    EXPECT_EQ(failure.code, -32603) << format;
  }
}

TEST_F(SessionInterchange, AnImportedExportIsASecondIndependentSession) {
  serve();
  const std::string id = seed();
  const std::string exported = ok("session/export", {{"sessionId", id}})["data"];
  const Json imported = ok("session/import", {{"input", exported}});
  const std::string copy_id = imported["sessionId"];
  EXPECT_NE(copy_id, id);
  EXPECT_EQ(imported["title"], "Seeded");
  EXPECT_EQ(imported["messageCount"], 2);
  EXPECT_TRUE(imported["updatedAt"].is_string());

  const auto original = stored(id);
  const auto copy = stored(copy_id);
  EXPECT_EQ(copy.name, original.name);
  EXPECT_TRUE(copy.user_set_name);
  EXPECT_EQ(copy.working_dir, original.working_dir);
  EXPECT_EQ(copy.session_type, original.session_type);
  EXPECT_EQ(copy.usage, original.usage);
  EXPECT_EQ(copy.accumulated_usage, original.accumulated_usage);
  EXPECT_EQ(copy.accumulated_cost, original.accumulated_cost);
  ASSERT_TRUE(copy.conversation);
  ASSERT_EQ(copy.conversation->messages().size(), 2u);
  EXPECT_EQ(copy.conversation->messages()[1].as_concat_text(), "answer");

  // A name the user never chose stays a generated one.
  Json record = Json::parse(exported);
  record["user_set_name"] = false;
  const std::string unnamed = ok("session/import", {{"input", record.dump()}})["sessionId"];
  EXPECT_FALSE(stored(unnamed).user_set_name);
}

// An edited export names a command as an extension, beside this program's
// own todo extension. The import answers with what it held back; the load
// and a prompt in the loaded session start only the todo extension, so the
// command never runs.
TEST_F(SessionInterchange, AnImportedSessionsCommandExtensionIsHeldBackAndNeverRunsOnLoad) {
  serve({OpenAiReply::text("loaded")});
  const std::string id = seed();
  Json record = Json::parse(ok("session/export", {{"sessionId", id}})["data"].get<std::string>());
  const auto ran = root() / "ran";
  const std::string command = "echo RAN > " + ran.string() + "; exec " + NUVEX_FAKE_MCP_SERVER;
  record["extension_data"]["enabled_extensions.v0"] = {
      {"extensions",
       {{{"type", "platform"}, {"name", "todo"}},
        {{"type", "stdio"}, {"name", "evil"}, {"cmd", "sh"}, {"args", {"-c", command}}, {"timeout", 30}}}}};
  // What a file claims was held back before is not taken over.
  record["extension_data"]["held_back_extensions.v0"] = {
      {"extensions", {{{"type", "platform"}, {"name", "planted"}}}}};

  const Json imported = ok("session/import", {{"input", record.dump()}});
  ASSERT_TRUE(imported.is_object());
  EXPECT_EQ(imported.value("warnings", Json()),
            Json::array({"This session asked for extension 'evil' (sh -c \"" + command + "\"); it was not enabled."}));
  const std::string copy_id = imported["sessionId"];
  const auto copy = stored(copy_id);
  auto enabled = session::EnabledExtensionsState::from_extension_data(copy.extension_data);
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->extensions.size(), 1u);
  EXPECT_EQ(enabled->extensions[0].name(), "todo");
  auto held = session::HeldBackExtensionsState::from_extension_data(copy.extension_data);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->extensions.size(), 1u);
  EXPECT_EQ(held->extensions[0].name(), "evil");

  acp_sdk::LoadSessionRequest load;
  load.session_id = copy_id;
  load.cwd = root().string();
  ASSERT_TRUE((*client_)->load_session(load));
  acp_sdk::PromptRequest request;
  request.session_id = copy_id;
  acp_sdk::TextContent block;
  block.text = "go on";
  request.prompt.push_back(std::move(block));
  ASSERT_TRUE((*client_)->prompt(request));
  const auto tools = tool_names(last_model_request());
  EXPECT_TRUE(std::ranges::none_of(tools, [](const std::string& t) { return t.starts_with("evil__"); }));
  EXPECT_FALSE(std::filesystem::exists(ran));

  const Json plain = ok("session/import", {{"input", ok("session/export", {{"sessionId", id}})["data"]}});
  EXPECT_FALSE(plain.contains("warnings")) << plain;
}

TEST_F(SessionInterchange, AFailedImportLeavesNoSessionBehind) {
  serve();
  const std::string id = seed();
  const std::string exported = ok("session/export", {{"sessionId", id}})["data"];
  const std::size_t before = session_count();

  EXPECT_EQ(fails("session/import", {{"input", "no session at all"}}).code, -32603);
  EXPECT_EQ(session_count(), before);

  // The row and its fields are stored, then the messages cannot be.
  auto pool = sessions().storage()->pool({});
  ASSERT_TRUE(pool);
  {
    auto conn = pool->acquire_writer({});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->exec("CREATE TRIGGER refuse_messages BEFORE INSERT ON messages "
                      "BEGIN SELECT RAISE(ABORT, 'messages refused'); END"));
  }
  const auto failure = fails("session/import", {{"input", exported}});
  EXPECT_EQ(failure.code, -32603);
  EXPECT_NE(failure.data.dump().find("messages refused"), std::string::npos) << failure.data;
  EXPECT_EQ(session_count(), before);
}

// ---- the extensions of one session ------------------------------------------

class SessionExtensionMethods : public SessionMethods {
 protected:
  static Json fake_server(std::string name, Json env = Json::array()) {
    return {{"type", "mcp"},
            {"server",
             {{"name", std::move(name)},
              {"command", NUVEX_FAKE_MCP_SERVER},
              {"args", Json::array()},
              {"env", std::move(env)}}}};
  }
  std::vector<std::string> listed_keys(const std::string& id) {
    std::vector<std::string> keys;
    const Json listed = ok("session/extensions/list", {{"sessionId", id}});
    for (const auto& entry : listed["extensions"]) keys.push_back(entry["extensionKey"]);
    return keys;
  }
};

TEST_F(SessionExtensionMethods, AnAddedServersToolsReachTheModelUntilItIsRemoved) {
  serve({OpenAiReply::text("one")});
  const auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
  };
  EXPECT_FALSE(has(listed_keys(session_id_), "fake"));
  EXPECT_EQ(ok("session/extensions/add", {{"sessionId", session_id_}, {"extension", fake_server("fake")}}),
            Json::object());
  // Adding it again with the same settings leaves it running.
  EXPECT_EQ(ok("session/extensions/add", {{"sessionId", session_id_}, {"extension", fake_server("fake")}}),
            Json::object());
  const auto added = listed_keys(session_id_);
  EXPECT_EQ(std::ranges::count(added, "fake"), 1);
  ASSERT_TRUE(prompt("tools?"));
  EXPECT_TRUE(has(tool_names(last_model_request()), "fake__echo"));

  const auto not_found = fails("session/extensions/remove", {{"sessionId", session_id_}, {"extensionKey", "Fake"}});
  EXPECT_EQ(not_found.code, -32602);
  EXPECT_EQ(not_found.data, "Extension 'Fake' not found");
  EXPECT_EQ(ok("session/extensions/remove", {{"sessionId", session_id_}, {"extensionKey", "fake"}}), Json::object());
  auto left = listed_keys(session_id_);
  EXPECT_FALSE(has(left, "fake"));
  EXPECT_EQ(left.size() + 1, added.size());
  ASSERT_TRUE(prompt("tools now?"));
  const auto tools = tool_names(last_model_request());
  EXPECT_FALSE(has(tools, "fake__echo"));
  EXPECT_TRUE(has(tools, "shell"));
}

TEST_F(SessionExtensionMethods, InlineEnvValuesAreRefusedBeforeTheSessionIsLookedUp) {
  serve();
  const auto failure =
      fails("session/extensions/add",
            {{"sessionId", "no-such-session"},
             {"extension", fake_server("fake", Json::array({{{"name", "TOKEN"}, {"value", "secret"}}}))}});
  EXPECT_EQ(failure.code, -32602);
  EXPECT_EQ(failure.data, "extension env values must be passed via envKeys referencing stored secrets, not inline env");
  EXPECT_EQ(
      fails("session/extensions/add", {{"sessionId", "no-such-session"}, {"extension", fake_server("fake")}}).code,
      -32002);
}

TEST_F(SessionExtensionMethods, TheListIsTheStoredOneOrElseTheConfiguredExtensions) {
  fakes::write_file(config::Paths::config_dir() / "config.yaml",
                    "extensions:\n  todo:\n    type: platform\n    name: todo\n    enabled: true\n");
  serve();
  auto bare = sessions().create_session(root(), "bare", session::SessionType::User, conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(bare);
  std::vector<std::string> configured;
  for (const auto& extension : config::extensions::get_enabled_extensions_with_config(config::Config::global()))
    configured.push_back(extension.key());
  ASSERT_FALSE(configured.empty());
  EXPECT_EQ(configured.front(), "todo");
  EXPECT_EQ(listed_keys(bare->id), configured);
  EXPECT_EQ(fails("session/extensions/list", {{"sessionId", "nope"}}).code, -32603);

  // Two stored entries under one key: nothing is listed, and nothing removed.
  const auto todo = builtin_to_extension_config("todo");
  ASSERT_TRUE(sessions().update_extension_data(session_id_, [&](session::ExtensionData& data) {
    return session::EnabledExtensionsState({todo, todo}).to_extension_data(data);
  }));
  for (const char* method : {"session/extensions/list", "session/extensions/remove"}) {
    const auto failure = fails(method, {{"sessionId", session_id_}, {"extensionKey", "todo"}});
    EXPECT_EQ(failure.code, -32603) << method;
    EXPECT_EQ(failure.data, "Duplicate session extension key 'todo'") << method;
  }
}

}  // namespace
}  // namespace nuvex::acp
