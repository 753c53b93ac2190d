// The tool, resource, prompt-template, slash-command and diagnostics methods
// of an ACP connection, driven by a scripted client against a served agent
// whose session runs two fake MCP servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "base/log.hpp"
#include "base/record.hpp"
#include "base/sha256.hpp"
#include "base/yaml.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using fakes::OpenAiReply;
using testing::ScopedEnv;

constexpr std::string_view kPrefix = "_nuvex/unstable/";

Json text_content(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json tool(std::string name, Json meta = nullptr) {
  Json t{{"name", std::move(name)},
         {"description", "does things"},
         {"inputSchema", {{"type", "object"}, {"properties", {{"zeta", Json::object()}, {"alpha", Json::object()}}}}}};
  if (!meta.is_null()) t["_meta"] = std::move(meta);
  return t;
}

Json visible_to(Json visibility) { return Json{{"ui", {{"visibility", std::move(visibility)}}}}; }

// "widgets": the app's own tools and resources; "other": one more tool.
Json widgets_script() {
  Json shown = tool("show", Json{{"ui", {{"visibility", {"model", "app"}}, {"resourceUri", "ui://widgets/show"}}}});
  shown["outputSchema"] = Json{{"type", "object"}};
  Json bare{{"name", "Zap"}, {"inputSchema", {{"type", "object"}}}};
  return Json{
      {"tools", Json::array({shown, bare, tool("model_only", visible_to({"model"})), tool("fails", visible_to({"app"})),
                             tool("guarded"), tool("empty_list", visible_to(Json::array())),
                             tool("single", visible_to("app"))})},
      {"resources",
       Json::array({{{"uri", "ui://widgets/show"}, {"name", "show"}},
                    {{"uri", "ui://widgets/sized"},
                     {"name", "sized"},
                     {"_meta", {{"window", {{"width", 400}, {"height", 300}, {"resizable", false}}}}}},
                    {{"uri", "ui://widgets/half"}, {"name", "half"}, {"_meta", {{"window", {{"width", 400}, {"height", 300}}}}}},
                    {{"uri", "UI://widgets/caps"}, {"name", "caps"}},
                    {{"uri", "ui:/widgets/one"}, {"name", "one"}},
                    {{"uri", "file:///widgets/page"}, {"name", "file"}}})},
      {"calls",
       {{"show",
         {{"result", {{"content", Json::array({text_content("shown")})}, {"structuredContent", {{"count", 3}}}}}}},
        {"fails", {{"result", {{"content", Json::array({text_content("broke")})}, {"isError", true}}}}}}}};
}

Json other_script() {
  return Json{{"tools", Json::array({tool("only_other")})},
              {"resources", Json::array({{{"uri", "ui://other/unreadable"}, {"name", "unreadable"}}})},
              {"answers", {{"resources/read", {{"error", {{"code", -32000}, {"message", "no such thing"}}}}}}}};
}

// Warnings of every thread (requests run on pool threads), installed once
// for the whole binary: a replaced sink is never freed.
struct WarningLog {
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
};

WarningLog& warning_log() {
  struct Sink : base::log::Sink {
    explicit Sink(WarningLog* log) : log(log) {}
    bool enabled(base::log::Level level, std::string_view) const override { return level == base::log::Level::Warn; }
    void write(const base::log::Record& record) override {
      std::lock_guard lock(log->mu);
      log->messages.push_back(record.message);
    }
    WarningLog* log;
  };
  static WarningLog* log = [] {
    auto* made = new WarningLog;
    base::log::set_sink(std::make_unique<Sink>(made));
    return made;
  }();
  return *log;
}

class WorkspaceMethods : public fakes::SettingsRootTest {
 protected:
  // A served connection whose one session runs the two fake servers (none
  // when `with_servers` is false); `replies` are the model's.
  void serve(bool with_servers = true, std::vector<OpenAiReply> replies = {}) {
    model_ = std::make_unique<fakes::ScriptedOpenAiServer>(std::move(replies));
    host_.emplace("OPENAI_HOST", model_->origin().c_str());
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    ASSERT_TRUE(agent) << agent.error().full_message();
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(*agent));
    ASSERT_TRUE((*client_)->initialize(acp_sdk::InitializeRequest{}));

    acp_sdk::NewSessionRequest request;
    request.cwd = work_.path().string();
    if (with_servers) request.mcp_servers = {stdio("Widgets", widgets_), stdio("other", other_)};
    auto created = (*client_)->new_session(request);
    ASSERT_TRUE(created);
    session_id_ = created->session_id;
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  static acp_sdk::McpServer stdio(std::string name, const fakes::FakeMcpScript& script) {
    acp_sdk::McpServerStdio server;
    server.name = std::move(name);
    server.command = NUVEX_FAKE_MCP_SERVER;
    for (const auto& [key, value] : script.env()) server.env.push_back({key, value, std::nullopt});
    return server;
  }

  jsonrpc::Response call(std::string_view method, Json params) {
    return (*client_)->request(std::string(kPrefix) + std::string(method), std::move(params));
  }
  Json ok(std::string_view method, Json params) {
    auto answer = call(method, params);
    EXPECT_TRUE(answer) << method << " " << params.dump() << ": "
                        << (answer ? ""
                                   : answer.error().detail + base::to_compact(jsonrpc::to_json(answer.error().remote)));
    return answer ? *answer : Json();
  }
  // The error object of a request that must fail.
  Json fails(std::string_view method, Json params) {
    auto answer = call(method, params);
    if (answer) {
      ADD_FAILURE() << method << " " << params.dump() << " answered " << answer->dump();
      return Json();
    }
    return jsonrpc::to_json(answer.error().remote);
  }

  void set_mode(std::string mode) {
    acp_sdk::SetSessionModeRequest request;
    request.session_id = session_id_;
    request.mode_id = std::move(mode);
    ASSERT_TRUE((*client_)->set_session_mode(request));
  }

  Json tool_call(std::string extension, std::string name, Json arguments = nullptr) {
    Json params{{"sessionId", session_id_}, {"extensionName", std::move(extension)}, {"name", std::move(name)}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    return params;
  }

  // The tools/call requests a fake server received, by the tool's own name.
  static std::vector<Json> calls_of(const fakes::FakeMcpScript& script, std::string_view name) {
    std::vector<Json> out;
    for (const auto& m : script.received())
      if (m.value("method", "") == "tools/call" && m["params"].value("name", "") == name) out.push_back(m["params"]);
    return out;
  }

  static Json invalid_params(std::string data) {
    return Json{{"code", -32602}, {"message", "Invalid params"}, {"data", std::move(data)}};
  }
  static Json internal(std::string data) {
    return Json{{"code", -32603}, {"message", "Internal error"}, {"data", std::move(data)}};
  }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  std::optional<ScopedEnv> host_;
  fakes::TempDir work_{"nuvex-workspace"};
  fakes::FakeMcpScript widgets_{widgets_script()};
  fakes::FakeMcpScript other_{other_script()};
  std::unique_ptr<fakes::ScriptedOpenAiServer> model_;
  std::unique_ptr<AcpServer> server_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
  std::string session_id_;
};

std::vector<std::string> names_of(const Json& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  return names;
}

const Json& find_tool(const Json& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t["name"] == name) return t;
  static const Json none;
  ADD_FAILURE() << name << " is not listed";
  return none;
}

TEST_F(WorkspaceMethods, ToolsAreListedInByteOrderWithTheLevelTheModeGivesThem) {
  serve();
  ok("tools/permissions/set",
     Json{{"toolPermissions", Json::array({{{"toolName", "widgets__guarded"}, {"permission", "never_allow"}}})}});

  const Json all = ok("tools/list", Json{{"sessionId", session_id_}})["tools"];
  const auto names = names_of(all);
  EXPECT_TRUE(std::ranges::is_sorted(names)) << all.dump();
  std::vector<std::string> fakes;
  for (const auto& name : names)
    if (name.starts_with("widgets__") || name.starts_with("other__")) fakes.push_back(name);
  EXPECT_EQ(fakes,
            (std::vector<std::string>{"other__only_other", "widgets__Zap", "widgets__empty_list", "widgets__fails",
                                      "widgets__guarded", "widgets__model_only", "widgets__show", "widgets__single"}));
  // Auto mode: only the user's own level shows.
  EXPECT_EQ(find_tool(all, "widgets__show")["permission"], nullptr);
  EXPECT_EQ(find_tool(all, "widgets__guarded")["permission"], "never_allow");

  const Json& shown = find_tool(all, "widgets__show");
  EXPECT_EQ(shown["description"], "does things");
  EXPECT_EQ(shown["parameters"], Json::array({"alpha", "zeta"}));
  EXPECT_EQ(shown["outputSchema"], (Json{{"type", "object"}}));
  const Json& bare = find_tool(all, "widgets__Zap");
  EXPECT_EQ(bare["description"], "");
  EXPECT_EQ(bare["parameters"], Json::array());
  EXPECT_FALSE(bare.contains("outputSchema"));

  set_mode("approve");
  const Json approve = ok("tools/list", Json{{"sessionId", session_id_}, {"extensionName", "other"}})["tools"];
  ASSERT_EQ(names_of(approve), std::vector<std::string>{"other__only_other"});
  EXPECT_EQ(approve[0]["permission"], "ask_before");
  EXPECT_EQ(find_tool(ok("tools/list", Json{{"sessionId", session_id_}})["tools"], "widgets__guarded")["permission"],
            "never_allow");
  EXPECT_EQ(ok("tools/list", Json{{"sessionId", session_id_}, {"extensionName", "nothing"}})["tools"], Json::array());

  EXPECT_EQ(
      fails("tools/list", Json{{"sessionId", "no-such-session"}}),
      (Json{{"code", -32002}, {"message", "Resource not found"}, {"data", "Session not found: no-such-session"}}));
}

// The answer's text, member order included, for a tool with every member
// and one with the fewest; listing again gives the same text until a level
// or the mode changes, and then the new level shows.
TEST_F(WorkspaceMethods, TheListingIsWrittenInItsOwnMemberOrderAndFollowsLevelChanges) {
  serve();
  const auto listed = [&](std::string_view name) {
    const Json tools = ok("tools/list", Json{{"sessionId", session_id_}, {"extensionName", "widgets"}})["tools"];
    return base::to_compact(find_tool(tools, name));
  };
  const std::string show =
      R"({"name":"widgets__show","description":"does things","parameters":["alpha","zeta"],"permission":null,)"
      R"("inputSchema":{"type":"object","properties":{"zeta":{},"alpha":{}}},"outputSchema":{"type":"object"}})";
  const std::string zap =
      R"({"name":"widgets__Zap","description":"","parameters":[],"permission":null,"inputSchema":{"type":"object"}})";
  EXPECT_EQ(listed("widgets__show"), show);
  EXPECT_EQ(listed("widgets__Zap"), zap);
  EXPECT_EQ(listed("widgets__show"), show);

  ok("tools/permissions/set",
     Json{{"toolPermissions", Json::array({{{"toolName", "widgets__show"}, {"permission", "always_allow"}}})}});
  std::string allowed = show;
  allowed.replace(allowed.find("null"), 4, R"("always_allow")");
  EXPECT_EQ(listed("widgets__show"), allowed);
  EXPECT_EQ(listed("widgets__Zap"), zap);

  set_mode("approve");
  std::string asked = zap;
  asked.replace(asked.find("null"), 4, R"("ask_before")");
  EXPECT_EQ(listed("widgets__Zap"), asked);
  EXPECT_EQ(listed("widgets__show"), allowed);
}

TEST_F(WorkspaceMethods, AnAppRunsOnlyItsExtensionsAppVisibleToolsAndOnlyInAutoMode) {
  serve();
  const Json shown = ok("tools/call", tool_call("widgets", "widgets__show", (Json{{"message", "hi"}})));
  EXPECT_EQ(shown["content"], Json::array({text_content("shown")}));
  EXPECT_EQ(shown["structuredContent"], (Json{{"count", 3}}));
  EXPECT_EQ(shown["isError"], false);
  const auto show_calls = calls_of(widgets_, "show");
  ASSERT_EQ(show_calls.size(), 1u);
  EXPECT_EQ(show_calls[0]["arguments"], (Json{{"message", "hi"}}));

  // A result that reports an error is an answer, not a failure.
  const Json failed = ok("tools/call", tool_call("widgets", "widgets__fails"));
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["content"], Json::array({text_content("broke")}));
  // Without arguments the server gets none; no "ui" in its _meta is visible;
  // the extension is named by key.
  ok("tools/call", tool_call("Widgets", "widgets__Zap", nullptr));
  const auto zap_calls = calls_of(widgets_, "Zap");
  ASSERT_EQ(zap_calls.size(), 1u);
  EXPECT_FALSE(zap_calls[0].contains("arguments")) << zap_calls[0].dump();

  const struct {
    Json params;
    Json error;
  } refused[] = {
      {tool_call("widgets", "widgets__model_only"), invalid_params("tool is not visible to app clients")},
      {tool_call("widgets", "widgets__empty_list"), invalid_params("tool is not visible to app clients")},
      {tool_call("widgets", "widgets__single"), invalid_params("tool is not visible to app clients")},
      {tool_call("widgets", "other__only_other"), invalid_params("tool not found")},
      {tool_call("widgets", "widgets__missing"), invalid_params("tool not found")},
      {tool_call("widgets", "widgets__show", Json("x")), invalid_params("tool arguments must be an object")},
      {tool_call("widgets", "widgets__show", Json::array({1})), invalid_params("tool arguments must be an object")},
      {tool_call("widgets", "widgets__show", Json(3)), invalid_params("tool arguments must be an object")},
  };
  for (const auto& c : refused) EXPECT_EQ(fails("tools/call", c.params), c.error) << c.params.dump();

  // Approval modes have no one to ask, even for a tool the user always allows.
  ok("tools/permissions/set",
     Json{{"toolPermissions", Json::array({{{"toolName", "widgets__show"}, {"permission", "always_allow"}}})}});
  for (const char* mode : {"approve", "smart_approve", "chat"}) {
    set_mode(mode);
    EXPECT_EQ(fails("tools/call", tool_call("widgets", "widgets__show")),
              invalid_params("app tool calls require auto mode"))
        << mode;
  }
  EXPECT_EQ(calls_of(widgets_, "show").size(), 1u);
  EXPECT_TRUE(calls_of(widgets_, "model_only").empty());
  EXPECT_TRUE(calls_of(widgets_, "single").empty());
}

TEST_F(WorkspaceMethods, AToolTheUserNeverAllowsIsRefusedBeforeItRuns) {
  serve();
  ok("tools/permissions/set",
     Json{{"toolPermissions", Json::array({{{"toolName", "widgets__fails"}, {"permission", "never_allow"}}})}});
  EXPECT_EQ(fails("tools/call", tool_call("widgets", "widgets__fails")),
            internal("tool call was refused: User permission denies this tool"));
  EXPECT_TRUE(calls_of(widgets_, "fails").empty());
}

TEST_F(WorkspaceMethods, ACallTheInspectionChainBlocksIsRefusedBeforeItRuns) {
  // The adversary reviews "guarded" calls with the model, which says no.
  std::filesystem::create_directories(config::Paths::config_dir());
  std::ofstream(config::Paths::config_dir() / "adversary.md") << "tools: guarded\n---\nNothing may be guarded.\n";
  serve(true, {OpenAiReply::text("BLOCK\\nnot on my watch")});
  const Json error = fails("tools/call", tool_call("widgets", "widgets__guarded"));
  EXPECT_EQ(error["code"], -32603);
  const std::string data = error.value("data", "");
  EXPECT_TRUE(data.starts_with("tool call was refused: ")) << data;
  EXPECT_NE(data.find("not on my watch"), std::string::npos) << data;
  EXPECT_TRUE(calls_of(widgets_, "guarded").empty());
  // The review is of that tool only.
  ok("tools/call", tool_call("widgets", "widgets__show"));
}

TEST_F(WorkspaceMethods, PermissionsAreWrittenToTheFileTheLaterEntryWinning) {
  serve(false);
  ok("tools/permissions/set", Json{{"toolPermissions", Json::array()}});
  ok("tools/permissions/set", Json{{"toolPermissions", Json::array({
                                                           {{"toolName", "a__x"}, {"permission", "always_allow"}},
                                                           {{"toolName", "a__x"}, {"permission", "never_allow"}},
                                                           {{"toolName", "b__y"}, {"permission", "ask_before"}},
                                                       })}});
  std::ifstream in(config::Paths::config_dir() / "permission.yaml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto file = base::yaml_to_json(text);
  ASSERT_TRUE(file) << text;
  EXPECT_EQ((*file)["user"]["never_allow"], Json::array({"a__x"})) << text;
  EXPECT_EQ((*file)["user"]["always_allow"], Json::array()) << text;
  EXPECT_EQ((*file)["user"]["ask_before"], Json::array({"b__y"})) << text;
}

TEST_F(WorkspaceMethods, ResourcesAreReadThroughTheNamedExtension) {
  serve();
  const Json read = ok("resources/read",
                       Json{{"sessionId", session_id_}, {"uri", "ui://widgets/show"}, {"extensionName", "Widgets"}});
  EXPECT_EQ(read["result"], (Json{{"contents", Json::array({{{"uri", "ui://widgets/show"},
                                                             {"mimeType", "text/plain"},
                                                             {"text", "contents of ui://widgets/show"}}})}}));

  // The lease's keys, in order: the platform extensions' among them.
  const Json missing =
      fails("resources/read", Json{{"sessionId", session_id_}, {"uri", "ui://x"}, {"extensionName", "nope"}});
  EXPECT_EQ(missing["code"], -32603);
  const std::string text = missing.value("data", "");
  EXPECT_TRUE(text.starts_with("-32602: Extension 'nope' not found. Here are the available extensions: ")) << text;
  EXPECT_NE(text.find(", other, "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", widgets")) << text;
  // The server's own message stays behind.
  EXPECT_EQ(fails("resources/read", Json{{"sessionId", session_id_}, {"uri", "ui://x"}, {"extensionName", "other"}}),
            internal("-32603: Could not read resource with uri: ui://x"));
}

TEST_F(WorkspaceMethods, AppsAreListedFromTheSessionAndCachedForListingsWithoutOne) {
  serve();
  const auto cache = config::Paths::config_dir() / "mcp-apps-cache";
  const Json bare = ok("apps/list", Json::object())["apps"];
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0]["uri"], "ui://apps/clock");
  EXPECT_FALSE(bare[0].contains("deletable"));
  EXPECT_EQ(fakes::list_dir(cache),
            std::vector<std::string>{"apps_d30ed0daf9007346566e54f46cd346e138cc959e5bc14be3972a058a24274fb1.json"});

  // The session's own apps extension serves the Clock beside the widgets
  // pages; only "ui://" URIs count, and the page "other" cannot read is left
  // out with a warning that names it.
  auto& warnings = warning_log();
  (void)warnings.take();
  const Json listed = ok("apps/list", Json{{"sessionId", session_id_}})["apps"];
  const auto warned = warnings.take();
  EXPECT_EQ(std::ranges::count(warned, std::string("Failed to read resource ui://other/unreadable from other: -32603: "
                                                   "Could not read resource with uri: ui://other/unreadable")),
            1)
      << ::testing::PrintToString(warned);
  std::map<std::string, Json> by_name;
  for (const auto& app : listed) by_name[app["name"]] = app;
  ASSERT_EQ(by_name.size(), 4u) << listed.dump();
  ASSERT_EQ(listed.size(), 4u);
  const Json& clock = by_name["clock"];
  const Json& show = by_name["show"];
  EXPECT_EQ(by_name["sized"]["width"], 400);
  EXPECT_EQ(by_name["sized"]["height"], 300);
  EXPECT_EQ(by_name["sized"]["resizable"], false);
  // A window without "resizable" is no window of its own.
  EXPECT_EQ(by_name["half"]["width"], 800);
  EXPECT_EQ(by_name["half"]["resizable"], true);
  EXPECT_EQ(clock["uri"], "ui://apps/clock");
  EXPECT_FALSE(clock.contains("deletable"));
  EXPECT_EQ(show["uri"], "ui://widgets/show");
  EXPECT_EQ(show["text"], "contents of ui://widgets/show");
  EXPECT_EQ(show["mcpServers"], Json::array({"widgets"}));
  EXPECT_EQ(show["width"], 800);
  EXPECT_EQ(show["height"], 600);
  EXPECT_EQ(show["resizable"], true);
  EXPECT_FALSE(show.contains("deletable"));
  EXPECT_TRUE(std::filesystem::exists(cache / ("widgets_" + base::sha256_hex("widgets::ui://widgets/show") + ".json")));
  EXPECT_EQ(ok("apps/list", Json::object())["apps"].size(), 4u);

  // Exported and imported twice: the copies are the apps extension's own, named apart.
  const std::string page = ok("apps/export", Json{{"name", "show"}})["html"];
  EXPECT_EQ(ok("apps/import", Json{{"html", page}}),
            (Json{{"name", "show_1"}, {"message", "App 'show_1' imported successfully"}}));
  EXPECT_EQ(ok("apps/import", Json{{"html", page}})["message"], "App 'show_2' imported successfully");
  bool found = false;
  const Json after_import = ok("apps/list", Json::object())["apps"];
  for (const auto& app : after_import)
    if (app["name"] == "show_2") {
      found = true;
      EXPECT_EQ(app["uri"], "ui://apps/show_2");
      EXPECT_EQ(app["mcpServers"], Json::array({"apps"}));
      EXPECT_EQ(app["deletable"], true);
    }
  EXPECT_TRUE(found);

  EXPECT_EQ(ok("apps/delete", Json{{"name", "show_2"}}),
            (Json{{"name", "show_2"}, {"message", "App 'show_2' deleted successfully"}}));
  EXPECT_EQ(fails("apps/delete", Json{{"name", "clock"}}), invalid_params("Cannot delete bundled default app 'clock'"));
  const Json not_found{{"code", -32002}, {"message", "Resource not found"}, {"data", "App 'Show' not found"}};
  EXPECT_EQ(fails("apps/export", Json{{"name", "Show"}}), not_found);
  EXPECT_EQ(fails("apps/delete", Json{{"name", "Show"}}), not_found);
  EXPECT_EQ(fails("apps/import", Json{{"html", "<html></html>"}}),
            invalid_params("No NuvexApp JSON-LD metadata found in HTML"));
}

// A page may name itself after another app's URI or after a path: neither
// reaches a cache entry or a file it does not own.
TEST_F(WorkspaceMethods, AnImportedPageNeverTakesAnotherAppsEntryOrAPath) {
  serve(false);
  const auto apps_folder = config::Paths::data_dir() / "apps";
  std::filesystem::create_directories(apps_folder);
  std::ofstream(apps_folder / "notes.html") << "<p>mine</p>";
  std::ofstream(apps_folder / "BIG.HTML") << "<p>upper case does not count</p>";
  auto page = [](std::string name) {
    return "<html><head><script type=\"application/ld+json\">" +
           base::to_compact(Json{{"@type", "NuvexApp"}, {"name", name}}) +
           "</script></head><body>x</body></html>";
  };
  EXPECT_EQ(ok("apps/import", Json{{"html", page("Notes")}})["name"], "Notes_1");
  EXPECT_EQ(ok("apps/import", Json{{"html", page("big")}})["name"], "big");
  for (const std::string& bad : std::vector<std::string>{"../evil", "a\\b", ".", "..", "tab\there", std::string("nul\0x", 5)})
    EXPECT_EQ(fails("apps/import", Json{{"html", page(bad)}}), invalid_params("Invalid app name '" + bad + "'")) << bad;
  const Json listed = ok("apps/list", Json::object())["apps"];
  EXPECT_EQ(listed.size(), 3u);
  for (const auto& app : listed) EXPECT_EQ(app["uri"], "ui://apps/" + app["name"].get<std::string>());
  EXPECT_EQ(ok("apps/delete", Json{{"name", "Notes_1"}})["name"], "Notes_1");
  EXPECT_TRUE(std::filesystem::exists(apps_folder / "notes.html"));
}

TEST_F(WorkspaceMethods, PromptTemplatesAreSavedToTheConfigFolderAndReset) {
  serve(false);
  const Json list = ok("config/prompts/list", Json::object())["prompts"];
  ASSERT_FALSE(list.empty());
  const Json* system = nullptr;
  for (const auto& p : list)
    if (p["name"] == "system.md") system = &p;
  ASSERT_NE(system, nullptr);
  EXPECT_FALSE(system->contains("userContent"));
  EXPECT_EQ((*system)["isCustomized"], false);
  const std::string builtin = (*system)["defaultContent"];

  const Json fresh = ok("config/prompts/get", Json{{"name", "system.md"}});
  EXPECT_EQ(fresh,
            (Json{{"name", "system.md"}, {"content", builtin}, {"defaultContent", builtin}, {"isCustomized", false}}));

  EXPECT_EQ(ok("config/prompts/save", Json{{"name", "system.md"}, {"content", "Be brief."}}),
            (Json{{"message", "Saved prompt: system.md"}}));
  std::ifstream saved(config::Paths::config_dir() / "prompts" / "system.md");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>()), "Be brief.");
  const Json custom = ok("config/prompts/get", Json{{"name", "system.md"}});
  EXPECT_EQ(custom["content"], "Be brief.");
  EXPECT_EQ(custom["isCustomized"], true);

  for (int i = 0; i < 2; ++i)  // the second reset finds no file and still succeeds
    EXPECT_EQ(ok("config/prompts/reset", Json{{"name", "system.md"}}),
              (Json{{"message", "Reset prompt to default: system.md"}}));
  EXPECT_EQ(ok("config/prompts/get", Json{{"name", "system.md"}})["content"], builtin);

  const Json unknown = invalid_params("Prompt template 'nope.md' not found");
  EXPECT_EQ(fails("config/prompts/get", Json{{"name", "nope.md"}}), unknown);
  EXPECT_EQ(fails("config/prompts/save", Json{{"name", "nope.md"}, {"content", "x"}}), unknown);
  EXPECT_EQ(fails("config/prompts/reset", Json{{"name", "nope.md"}}), unknown);
  EXPECT_FALSE(std::filesystem::exists(config::Paths::config_dir() / "prompts" / "nope.md"));

  // A prompts folder that is a file: the write fails, and says why.
  std::filesystem::remove_all(config::Paths::config_dir() / "prompts");
  std::ofstream(config::Paths::config_dir() / "prompts") << "not a folder";
  const Json blocked = fails("config/prompts/save", Json{{"name", "system.md"}, {"content", "x"}});
  EXPECT_EQ(blocked["code"], -32603);
  EXPECT_TRUE(blocked.value("data", "").starts_with("Failed to update prompt 'system.md': ")) << blocked.dump();
}

TEST_F(WorkspaceMethods, SlashCommandsComeForADirectoryOrASessionAndCanBeSwitchedOff) {
  serve(false);
  const Json none = ok("slash-commands/list", Json::object())["availableCommands"];
  EXPECT_FALSE(none.empty());
  // A usable cwd wins: the unknown session is never looked up.
  EXPECT_EQ(
      ok("slash-commands/list", Json{{"cwd", work_.path().string()}, {"sessionId", "no-such"}})["availableCommands"],
      none);
  EXPECT_EQ(ok("slash-commands/list", Json{{"sessionId", session_id_}})["availableCommands"], none);
  EXPECT_EQ(fails("slash-commands/list", Json{{"cwd", "  "}, {"sessionId", " no-such "}}),
            (Json{{"code", -32002}, {"message", "Resource not found"}, {"data", "Session not found: no-such"}}));

  ScopedEnv off("NUVEX_SLASH_COMMANDS_ENABLED", "false");
  EXPECT_EQ(ok("slash-commands/list", Json::object())["availableCommands"], Json::array());
}

TEST_F(WorkspaceMethods, ASummaryReportNeedsNoSession) {
  serve(false);
  const Json report = ok("diagnostics/get", Json{{"sessionId", "no-such"}})["report"];
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["level"], "summary");
  for (const char* key : {"session", "config", "schedule"}) EXPECT_EQ(report[key], nullptr) << key;
  for (const char* key : {"app_version", "os", "os_version", "architecture", "provider", "model", "enabled_extensions"})
    EXPECT_TRUE(report["system"].contains(key)) << key;
  EXPECT_EQ(report["extensions"]["enabled"], report["system"]["enabled_extensions"]);
  EXPECT_EQ(report["logs"], (Json{{"cli", Json::array()}, {"llm", Json::array()}}));
  for (const char* key : {"prompts", "scheduledRecipes", "errors"}) EXPECT_EQ(report[key], Json::array()) << key;

  EXPECT_EQ(fails("diagnostics/get", Json{{"sessionId", "no-such"}, {"level", "full"}})["code"], -32603);
}

TEST_F(WorkspaceMethods, AFullReportCarriesTheSessionLogsAndSettingsWithoutSecrets) {
  serve(false);
  const auto config_dir = config::Paths::config_dir();
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "config.yaml") << "NUVEX_PROVIDER: openai\nOPENAI_API_KEY: sk-live-123456\n";
  const auto logs = config::Paths::state_dir() / "logs";
  std::filesystem::create_directories(logs / "cli");
  {
    std::ofstream cli(logs / "cli" / "session.log");
    for (int i = 0; i < 450; ++i) cli << "line " << i << "\n";
    std::ofstream llm(logs / "llm_request.0.jsonl");
    llm << R"({"headers":{"Authorization":"Bearer sk-secret-abc"},"model":"gpt-4o"})"
        << "\n";
    llm << std::string(3 * 1024 * 1024, 'x') << "\n";
  }

  const Json report = ok("diagnostics/get", Json{{"sessionId", session_id_}, {"level", "full"}})["report"];
  EXPECT_EQ(report["level"], "full");
  EXPECT_EQ(report["session"]["id"], session_id_);

  const std::string yaml = report["config"]["configYaml"];
  EXPECT_EQ(yaml.find("sk-live-123456"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("[REDACTED]"), std::string::npos) << yaml;
  EXPECT_EQ(report["config"]["truncated"], false);

  ASSERT_EQ(report["logs"]["cli"].size(), 1u);
  const std::string cli = report["logs"]["cli"][0]["content"];
  EXPECT_TRUE(cli.starts_with("line 50\n")) << cli.substr(0, 40);
  EXPECT_TRUE(cli.ends_with("line 449")) << cli.substr(cli.size() - 40);
  EXPECT_EQ(report["logs"]["cli"][0]["truncated"], true);

  ASSERT_EQ(report["logs"]["llm"].size(), 1u);
  const Json& llm = report["logs"]["llm"][0];
  const std::string content = llm["content"];
  EXPECT_LE(content.size(), 2097152u + 100u);
  EXPECT_EQ(llm["truncated"], true);
  EXPECT_EQ(content.find("sk-secret-abc"), std::string::npos) << content.substr(0, 200);
  EXPECT_NE(content.find("bytes omitted) ..."), std::string::npos);
  EXPECT_FALSE(report["prompts"].empty());
}

}  // namespace
}  // namespace nuvex::acp
