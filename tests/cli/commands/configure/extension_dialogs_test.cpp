// The extension dialogs, answered by a scripted prompter, checked on the
// config.yaml, secrets.yaml and permission.yaml they leave behind.

#include "cli/commands/configure/extension_dialogs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/extension/resolve.hpp"
#include "core/builtin_extension/builtin_extension.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/echo_builtin_server.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/scripted_prompter.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/paths.hpp"
#include "store/config/permission_file.hpp"
#include "term/style.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::configure {
namespace {

using config::ExtensionConfig;
using testing::ScriptedPrompter;
namespace fs = std::filesystem;

class ExtensionDialogsTest : public fakes::SettingsRootTest {
 protected:
  static fs::path config_file() { return config::Config::global().path(); }
  static fs::path secrets_file() { return config::Paths::config_dir() / "secrets.yaml"; }
  static std::string text_of(const fs::path& path) { return fs::exists(path) ? fakes::read_file(path) : std::string(); }
  static std::optional<ExtensionConfig> entry(const char* name) {
    return config::extensions::get_extension_by_name(name);
  }
  static std::vector<std::string> plain_outros(const ScriptedPrompter& prompter) {
    std::vector<std::string> out;
    for (const auto& text : prompter.texts("outro")) out.push_back(term::strip_escapes(text));
    return out;
  }
  static std::string saved_line() { return "Configuration saved successfully to " + config_file().native(); }
  static void add(const char* name, bool enabled) {
    ASSERT_TRUE(config::extensions::set_extension(
                    {enabled, ExtensionConfig::Stdio{.name = name, .description = "d", .cmd = "true", .timeout = 5}})
                    .has_value());
  }
};

TEST_F(ExtensionDialogsTest, BuiltInsAreOnlyThoseThisBuildCanRun) {
  builtin_extension::register_builtin_extensions({{"memory", fakes::spawn_echo_server}});

  // A platform extension: no time-out asked.
  ScriptedPrompter developer;
  developer.then("What type of extension would you like to add?", std::string("built-in"))
      .then("Which built-in extension would you like to enable?", std::string("developer"));
  {
    auto r_ = configure_extensions_dialog(developer);
    ASSERT_TRUE(r_) << r_.error().full_message();
  }
  EXPECT_EQ(developer.unused(), 0u);
  const auto* rows = developer.last("Which built-in extension");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->items,
            (std::vector<SelectItem>{{"developer", "Developer Tools", "Code editing and shell access"},
                                     {"memory", "Memory", "Tools to save and retrieve durable memories"}}));
  // The store keeps platform entries' descriptive fields as its own table has them.
  const auto platform = entry("developer");
  ASSERT_TRUE(platform && platform->as<ExtensionConfig::Platform>());
  EXPECT_EQ(platform->as<ExtensionConfig::Platform>()->bundled, true);
  EXPECT_EQ(config::extensions::configured_enabled_state(config::Config::global(), "developer"), true);
  EXPECT_EQ(plain_outros(developer), (std::vector<std::string>{"Enabled developer extension", saved_line()}));
  EXPECT_NE(developer.texts("outro").front(), "Enabled developer extension") << "the name is drawn in green";

  // A built-in server: the time-out is asked and written.
  ScriptedPrompter memory;
  memory.then("type of extension", std::string("built-in"))
      .then("built-in extension", std::string("memory"))
      .then("Please set the timeout for this tool (in secs):", std::string("+30"));
  {
    auto r_ = configure_extensions_dialog(memory);
    ASSERT_TRUE(r_) << r_.error().full_message();
  }
  EXPECT_EQ(entry("memory"),
            ExtensionConfig(ExtensionConfig::Builtin{.name = "memory",
                                                     .description = "Tools to save and retrieve durable memories",
                                                     .display_name = "Memory",
                                                     .timeout = 30,
                                                     .bundled = true}));
  EXPECT_EQ(config::extensions::configured_enabled_state(config::Config::global(), "memory"), true);
}

// An extensions section written as a list still holds the user's servers:
// adding or switching one is refused with the file and the key, and the file
// keeps its bytes.
TEST_F(ExtensionDialogsTest, EditsOverAnExtensionsSectionThatIsAListAreRefusedAndTheFileKept) {
  const std::string list = "extensions:\n  - name: github\n    type: stdio\n    cmd: gh-mcp-server --stdio\n";
  fakes::write_file(config_file(), list);
  ScriptedPrompter add;
  add.then("What type of extension would you like to add?", std::string("built-in"))
      .then("Which built-in extension would you like to enable?", std::string("developer"));
  ScriptedPrompter toggle;
  toggle.then("enable extensions", std::vector<std::string>{});
  for (auto* prompter : {&add, &toggle}) {
    const auto r = prompter == &add ? configure_extensions_dialog(*prompter) : toggle_extensions_dialog(*prompter);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_message().find("the extensions setting of config file \"" + config_file().string() +
                                            "\" does not read (invalid type: sequence"),
              std::string::npos)
        << r.error().full_message();
    EXPECT_EQ(fakes::read_file(config_file()), list);
    EXPECT_TRUE(prompter->texts("outro").empty()) << "nothing said to be saved";
  }
}

TEST_F(ExtensionDialogsTest, TheProgramsOwnBuiltInServersAreOffered) {
  register_builtin_servers();
  ScriptedPrompter prompter;
  prompter.then("What type of extension would you like to add?", std::string("built-in"))
      .then("Which built-in extension would you like to enable?", std::string("computercontroller"))
      .then("Please set the timeout for this tool (in secs):", std::string("300"));
  {
    auto r_ = configure_extensions_dialog(prompter);
    ASSERT_TRUE(r_) << r_.error().full_message();
  }
  const auto* rows = prompter.last("Which built-in extension");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->items,
            (std::vector<SelectItem>{
                {"autovisualiser", "Auto Visualiser", "Data visualisation and UI generation tools"},
                {"computercontroller", "Computer Controller", "controls for webscraping, file caching, and automations"},
                {"developer", "Developer Tools", "Code editing and shell access"},
                {"memory", "Memory", "Tools to save and retrieve durable memories"},
                {"tutorial", "Tutorial", "Access interactive tutorials and guides"}}));
  EXPECT_EQ(entry("computercontroller"),
            ExtensionConfig(ExtensionConfig::Builtin{
                .name = "computercontroller",
                .description = "controls for webscraping, file caching, and automations",
                .display_name = "Computer Controller",
                .timeout = 300,
                .bundled = true}));
}

TEST_F(ExtensionDialogsTest, CommandLineExtensionKeepsItsVariableValueOutOfTheConfigFile) {
  add("existing", true);
  const std::string command = "node " + fakes::kEverythingServer.string() + " stdio";
  ScriptedPrompter prompter;
  prompter.then("What type of extension would you like to add?", std::string("stdio"))
      .then("What would you like to call this extension?", std::string(""))
      .then("call this extension", std::string("existing"))
      .then("call this extension", std::string("everything"))
      .then("What command should be run?", command)
      .then("timeout", std::string("-5"))
      .then("timeout", std::string("5s"))
      .then("timeout", std::string("300.0"))
      .then("timeout", std::string("18446744073709551616"))
      .then("timeout", std::string("0"))
      .then("Enter a description for this extension:", std::string("  "))
      .then("description", std::string("reference server"))
      .then("Would you like to add environment variables?", true)
      .then("Environment variable name:", std::string("EVERYTHING_TOKEN"))
      .then("Environment variable value:", std::string("tok-9f8e7d"))
      .then("Add another environment variable?", false);
  auto result = configure_extensions_dialog(prompter);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_EQ(prompter.texts("refused"),
            (std::vector<std::string>{"Input required", "An extension with this name already exists",
                                      "Please enter a valid timeout", "Please enter a valid timeout",
                                      "Please enter a valid timeout", "Please enter a valid timeout",
                                      "Please enter a valid description"}));
  EXPECT_EQ(prompter.last("in secs")->input.placeholder, "300");
  EXPECT_EQ(prompter.last("in secs")->input.default_value, std::nullopt) << "a placeholder, not a default";
  EXPECT_EQ(plain_outros(prompter), (std::vector<std::string>{"Added everything extension", saved_line()}));

  EXPECT_EQ(entry("everything"), ExtensionConfig(ExtensionConfig::Stdio{
                                     .name = "everything",
                                     .description = "reference server",
                                     .cmd = "node",
                                     .args = {fakes::kEverythingServer.string(), "stdio"},
                                     .env_keys = {"EVERYTHING_TOKEN"},
                                     .timeout = 0,
                                 }));
  EXPECT_EQ(text_of(config_file()).find("tok-9f8e7d"), std::string::npos) << text_of(config_file());
  EXPECT_NE(text_of(secrets_file()).find("EVERYTHING_TOKEN: tok-9f8e7d"), std::string::npos);
  for (const auto& shown : prompter.shown) EXPECT_EQ(shown.text.find("tok-9f8e7d"), std::string::npos);

  // Starting it fills the variable in from the secret.
  auto resolved = agents::extension::resolve(*entry("everything"), config::Config::global());
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->as<ExtensionConfig::Stdio>()->envs.get_env().at("EVERYTHING_TOKEN"), "tok-9f8e7d");
}

TEST_F(ExtensionDialogsTest, RemoteHeaderValuesGoToTheSecretStoreAndAreFilledInOnConnect) {
  ScriptedPrompter prompter;
  prompter.then("type of extension", std::string("streamable_http"))
      .then("call this extension", std::string("Remote API"))
      .then("What is the Streaming HTTP endpoint URI?", std::string("ftp://127.0.0.1/mcp"))
      .then("URI", std::string("HTTP://127.0.0.1/mcp"))
      .then("URI", std::string("http://127.0.0.1:8000/mcp"))
      .then("timeout", std::string("300"))
      .then("description", std::string("remote"))
      .then("Would you like to add custom headers?", true)
      .then("Header name:", std::string("Authorization"))
      .then("Header value:", std::string("Bearer sk-old"))
      .then("Add another header?", true)
      .then("Header name:", std::string("Authorization"))
      .then("Header value:", std::string("Bearer sk-live-5150"))
      .then("Add another header?", true)
      .then("Header name:", std::string("X-Trace.Id"))
      .then("Header value:", std::string("t-1"))
      .then("Add another header?", false);
  auto result = configure_extensions_dialog(prompter);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(prompter.texts("refused"), (std::vector<std::string>{"URI should start with http:// or https://",
                                                                 "URI should start with http:// or https://"}));

  ExtensionConfig::StreamableHttp expected{
      .name = "Remote API",
      .description = "remote",
      .uri = "http://127.0.0.1:8000/mcp",
      .env_keys = {"REMOTEAPI_AUTHORIZATION", "REMOTEAPI_X_TRACE_ID"},
      .headers = {{"Authorization", "${REMOTEAPI_AUTHORIZATION}"}, {"X-Trace.Id", "${REMOTEAPI_X_TRACE_ID}"}},
      .timeout = 300};
  EXPECT_EQ(entry("Remote API"), ExtensionConfig(expected));
  const std::string config_text = text_of(config_file());
  EXPECT_EQ(config_text.find("sk-"), std::string::npos) << config_text;
  EXPECT_NE(config_text.find("${REMOTEAPI_AUTHORIZATION}"), std::string::npos) << config_text;
  EXPECT_NE(text_of(secrets_file()).find("REMOTEAPI_AUTHORIZATION: Bearer sk-live-5150"), std::string::npos);

  auto resolved = agents::extension::resolve(*entry("Remote API"), config::Config::global());
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->as<ExtensionConfig::StreamableHttp>()->headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer sk-live-5150"}, {"X-Trace.Id", "t-1"}}));
}

TEST_F(ExtensionDialogsTest, TheStoredHeaderReachesTheRemoteServer) {
  fakes::FakeMcpScript script;
  fakes::FakeMcpHttpServer server(script);
  ScriptedPrompter prompter;
  prompter.then("type of extension", std::string("streamable_http"))
      .then("call this extension", std::string("fake"))
      .then("URI", server.url())
      .then("timeout", std::string("30"))
      .then("description", std::string("fake"))
      .then("custom headers", true)
      .then("Header name:", std::string("Authorization"))
      .then("Header value:", std::string("Bearer sk-wire-77"))
      .then("Add another header?", false);
  ASSERT_TRUE(configure_extensions_dialog(prompter));

  auto agent = agents::Agent::create();
  ASSERT_TRUE(agent) << agent.error().full_message();
  auto session = (*agent)->sessions()->create_session(fs::current_path(), "t", session::SessionType::Hidden,
                                                      conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(session) << session.error().full_message();
  auto added = (*agent)->add_extension(*entry("fake"), session->id);
  ASSERT_TRUE(added) << added.error().display();
  const auto requests = fakes::FakeMcpHttpServer::requests(script);
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_EQ(request["headers"].value("authorization", ""), "Bearer sk-wire-77");
}

TEST(HeaderSecretName, KeyAndHeaderUpperCasedWithOtherCharactersAsUnderscores) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"my-remote", "Authorization", "MY_REMOTE_AUTHORIZATION"},
      {"My Server!", "x-api-key", "MYSERVER__X_API_KEY"},
      {"1password", "Auth", "_1PASSWORD_AUTH"},
  };
  for (const auto& [name, header, secret] : cases) EXPECT_EQ(header_secret_name(name, header), secret) << name;
}

TEST_F(ExtensionDialogsTest, CommandLinesOfBlanksAndUnmatchedQuotes) {
  ScriptedPrompter blanks;
  blanks.then("type of extension", std::string("stdio"))
      .then("call this extension", std::string("blank"))
      .then("What command should be run?", std::string("   "))
      .then("timeout", std::string("1"))
      .then("description", std::string("d"))
      .then("environment variables", false);
  {
    auto r_ = configure_extensions_dialog(blanks);
    ASSERT_TRUE(r_) << r_.error().full_message();
  }
  const auto blank = entry("blank");
  ASSERT_TRUE(blank);
  const auto* stdio = blank->as<ExtensionConfig::Stdio>();
  ASSERT_NE(stdio, nullptr);
  EXPECT_EQ(stdio->cmd, "");
  EXPECT_TRUE(stdio->args.empty());

  // The quote is found only after the time-out was asked; nothing is written.
  const std::string before = text_of(config_file());
  ScriptedPrompter quote;
  quote.then("type of extension", std::string("stdio"))
      .then("call this extension", std::string("quoted"))
      .then("What command should be run?", std::string("node \"server.js"))
      .then("timeout", std::string("1"));
  EXPECT_FALSE(configure_extensions_dialog(quote));
  EXPECT_EQ(quote.unused(), 0u);
  EXPECT_EQ(text_of(config_file()), before);

  ScriptedPrompter cancelled;
  cancelled.then("type of extension", std::string("stdio"))
      .then("call this extension", std::string("c"))
      .then("command", std::string("true"))
      .then("timeout", std::string("1"))
      .then("description", std::string("d"))
      .then("environment variables", ScriptedPrompter::Cancel{});
  auto result = configure_extensions_dialog(cancelled);
  ASSERT_FALSE(result);
  EXPECT_TRUE(term::is_interrupted(result.error()));
  EXPECT_EQ(text_of(config_file()), before);
}

TEST_F(ExtensionDialogsTest, ToggleListsEntriesByNameAndSetsEachFlag) {
  add("beta", true);
  add("alpha", false);
  add("gamma", true);
  ScriptedPrompter prompter;
  prompter.then("enable extensions: (use \"space\" to toggle and \"enter\" to submit)",
                std::vector<std::string>{"alpha"});
  ASSERT_TRUE(toggle_extensions_dialog(prompter));
  const auto* list = prompter.last("enable extensions");
  ASSERT_NE(list, nullptr);
  // The platform extensions the store keeps entries for are listed too.
  std::vector<std::string> names;
  for (const auto& item : list->items) {
    EXPECT_EQ(item.label, item.value);
    EXPECT_EQ(item.hint, "<");
    names.push_back(item.value);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "alpha") + std::count(names.begin(), names.end(), "beta") +
                std::count(names.begin(), names.end(), "gamma"),
            3);
  const auto& initial = list->multiselect.initial;
  EXPECT_EQ(std::count(initial.begin(), initial.end(), "alpha"), 0);
  EXPECT_EQ(std::count(initial.begin(), initial.end(), "beta"), 1);
  EXPECT_EQ(std::count(initial.begin(), initial.end(), "gamma"), 1);
  EXPECT_TRUE(list->multiselect.filter);
  EXPECT_FALSE(list->multiselect.required);
  for (const auto& entry : config::extensions::get_all_extensions())
    EXPECT_EQ(entry.enabled, entry.config.name() == "alpha") << entry.config.name();
  EXPECT_EQ(prompter.texts("outro"),
            std::vector<std::string>{"Extension settings saved successfully to " + config_file().native()});

  // Nothing selected switches every one off.
  ScriptedPrompter all_off;
  all_off.then("enable extensions", std::vector<std::string>{});
  ASSERT_TRUE(toggle_extensions_dialog(all_off));
  for (const auto& entry : config::extensions::get_all_extensions()) EXPECT_FALSE(entry.enabled) << entry.config.name();
}

TEST_F(ExtensionDialogsTest, RemovalTakesOnlyDisabledEntriesAndTheirPermissions) {
  add("everything", true);
  add("other", true);
  std::filesystem::create_directories(config_file().parent_path());
  auto permissions = config::PermissionManager::instance();
  ASSERT_TRUE(permissions);
  ASSERT_TRUE((*permissions)->update_user_permission("everything__echo", config::StoredPermissionLevel::NeverAllow));
  ASSERT_TRUE((*permissions)->update_user_permission("other__run", config::StoredPermissionLevel::AlwaysAllow));

  for (const auto& e : config::extensions::get_all_extensions())
    ASSERT_TRUE(config::extensions::set_extension_enabled(e.config.key(), true).value());
  const std::string before = text_of(config_file());
  ScriptedPrompter refused;
  {
    auto r_ = remove_extension_dialog(refused);
    ASSERT_TRUE(r_) << r_.error().full_message();
  }
  EXPECT_EQ(refused.texts("outro"), std::vector<std::string>{"All extensions are currently enabled. You must first "
                                                             "disable extensions before removing them."});
  EXPECT_EQ(text_of(config_file()), before);

  ASSERT_TRUE(config::extensions::set_extension_enabled("everything", false).value());
  ScriptedPrompter prompter;
  prompter.then(
      "Select extensions to remove (note: you can only remove disabled extensions - use \"space\" to toggle and "
      "\"enter\" to submit)",
      std::vector<std::string>{"everything"});
  {
    auto r_ = remove_extension_dialog(prompter);
    ASSERT_TRUE(r_) << r_.error().full_message();
  }
  EXPECT_EQ(prompter.last("Select extensions to remove")->items,
            (std::vector<SelectItem>{{"everything", "everything", "<"}}));
  EXPECT_TRUE(prompter.last("Select extensions to remove")->multiselect.initial.empty());
  EXPECT_EQ(plain_outros(prompter), (std::vector<std::string>{"Removed everything extension", saved_line()}));
  EXPECT_EQ(entry("everything"), std::nullopt);
  EXPECT_TRUE(entry("other"));

  auto reread = config::PermissionManager::create(config::Paths::config_dir());
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->get_user_permission("everything__echo"), std::nullopt);
  EXPECT_EQ((*reread)->get_user_permission("other__run"), config::StoredPermissionLevel::AlwaysAllow);

  // Nothing selected removes nothing and still closes with the saved line.
  ASSERT_TRUE(config::extensions::set_extension_enabled("other", false).value());
  ScriptedPrompter nothing;
  nothing.then("Select extensions to remove", std::vector<std::string>{});
  {
    auto r_ = remove_extension_dialog(nothing);
    ASSERT_TRUE(r_) << r_.error().full_message();
  }
  EXPECT_EQ(plain_outros(nothing), std::vector<std::string>{saved_line()});
  EXPECT_TRUE(entry("other"));
}

TEST_F(ExtensionDialogsTest, WarningsArePrintedOnceBeforeTheList) {
  std::filesystem::create_directories(config_file().parent_path());
  fakes::write_file(config_file(),
                    "extensions:\n  old:\n    type: sse\n    name: old\n    enabled: false\n    uri: http://x\n");
  add("kept", false);
  for (auto* dialog : {toggle_extensions_dialog, remove_extension_dialog}) {
    ScriptedPrompter prompter;
    prompter.then("extensions", std::vector<std::string>{});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(dialog(prompter));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(term::strip_escapes(err), "Warning: 'old': SSE is unsupported, migrate to streamable_http\n");
  }
}

}  // namespace
}  // namespace nuvex::cli::configure
