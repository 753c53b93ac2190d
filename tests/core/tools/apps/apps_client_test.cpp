#include "core/tools/apps/apps_manager_client.hpp"

#include <gtest/gtest.h>

#include "core/prompt_template/prompt_template.hpp"
#include "core/session/session_manager.hpp"
#include "core/tools/pext_fixture.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::tools::apps {
namespace {

namespace fs = std::filesystem;
using base::Json;
using conversation::Usage;
using provider_types::Message;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderUsage;

Message tool_call(std::string name, Json arguments) {
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return Message::assistant().with_tool_request("call-1", call);
}

fakes::ScriptedProvider::Reply reply(Message message, std::optional<std::int32_t> output_tokens = 10) {
  Usage usage;
  usage.output_tokens = output_tokens;
  return std::vector<provider_types::MessageStreamItem>{
      provider_types::MessageStreamChunk{std::move(message), ProviderUsage("m", usage)}};
}

Json generated(std::string name = "todo-list") {
  return Json{{"name", std::move(name)},
              {"description", "Keeps todos"},
              {"html", "<!DOCTYPE html><html><head></head><body>todo</body></html>"}};
}

class AppsClientTest : public testing_support::PlatformExtensionTest {
 protected:
  AppsClientTest() {
    context.provider->set(provider);
    ModelConfig stored("m");
    stored.max_tokens = 100;
    EXPECT_TRUE(sessions->update(session_id).model_config(stored).apply({}));
    auto made = AppsManagerClient::create(context);
    if (!made) throw std::runtime_error(made.error().message());
    client = *made;
  }

  mcp::CallToolResult call(const std::string& name, std::optional<Json> arguments) {
    auto result = client->call_tool(call_context(), name, std::move(arguments), {});
    EXPECT_TRUE(result);
    return result ? *result : mcp::CallToolResult{};
  }

  fs::path page(const std::string& name) const { return client->store().dir() / (name + ".html"); }

  std::shared_ptr<fakes::ScriptedProvider> provider = std::make_shared<fakes::ScriptedProvider>();
  std::shared_ptr<AppsManagerClient> client;
};

TEST_F(AppsClientTest, ServerInformationAnnouncesToolsAndResources) {
  auto info = client->get_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->capabilities, (Json{{"tools", Json::object()}, {"resources", Json::object()}}));
  EXPECT_EQ(info->server_info, (Json{{"name", "apps"}, {"version", "1.0.0"}, {"title", "Apps Manager"}}));
  EXPECT_EQ(client->get_instructions("", ""),
            "Use this extension to create, manage, and iterate on custom HTML/CSS/JavaScript apps.");
  auto prompts = client->list_prompts("", std::nullopt, {});
  ASSERT_FALSE(prompts);
  EXPECT_EQ(prompts.error().display(), "Transport closed");
  EXPECT_EQ(client->get_moim("", {}), std::nullopt);
}

TEST_F(AppsClientTest, ListsFourToolsWithTheirSchemasAndVisibility) {
  auto listed = client->list_tools("", std::nullopt, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tools.size(), 4u);
  std::vector<std::string> names;
  for (const auto& t : listed->tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_apps", "create_app", "iterate_app", "delete_app"}));
  EXPECT_EQ(listed->next_cursor, std::nullopt);

  const auto& list = listed->tools[0];
  EXPECT_EQ(list.meta, std::nullopt);
  EXPECT_EQ(base::to_compact(list.input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"ListAppsParams",)"
            R"("description":"Parameters for list_apps tool","type":"object","properties":{}})");
  EXPECT_EQ(base::to_compact(listed->tools[1].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"CreateAppParams","type":"object",)"
            R"("properties":{"prd":{"description":"What the app should do - a description or PRD that will be used )"
            R"(to generate the app","type":"string"}},"required":["prd"]})");
  EXPECT_EQ(base::to_compact(listed->tools[2].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"IterateAppParams",)"
            R"("description":"Parameters for iterate_app tool","type":"object","properties":{"name":{"description":)"
            R"("Name of the app to iterate on","type":"string"},"feedback":{"description":"Feedback or requested )"
            R"(changes to improve the app","type":"string"}},"required":["name","feedback"]})");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(listed->tools[i].meta, (Json{{"ui", Json{{"visibility", Json::array({"model"})}}}})) << i;
    EXPECT_EQ(listed->tools[i].annotations, std::nullopt);
    EXPECT_EQ(listed->tools[i].title, std::nullopt);
  }
  EXPECT_EQ(listed->tools[3].description, "Delete an app permanently");
}

TEST_F(AppsClientTest, CreateAsksTheModelOnceAndStoresTheApp) {
  provider->replies = {reply(tool_call("create_app_content", generated()))};
  auto result = call("create_app", Json{{"prd", "A todo list"}});
  EXPECT_EQ(result.is_error, false);
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(result),
            "Created app 'todo-list'! It should have automatically opened in a new window. You can always find it "
            "again in the [Apps] tab.");
  EXPECT_EQ(result.meta,
            (Json{{"platform_notification",
                   Json{{"method", "platform_event"},
                        {"params",
                         Json{{"app_name", "todo-list"}, {"extension", "apps"}, {"event_type", "app_created"}}}}}}));

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, prompt_template::render_template("apps_create.md", {}).value());
  EXPECT_TRUE(calls[0].system.starts_with("You are an expert HTML/CSS/JavaScript developer."));
  EXPECT_EQ(calls[0].session_id, session_id);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].messages[0].as_concat_text(),
            "REQUESTED APP:\nA todo list\n\nEXISTING APPS: clock\n\nGenerate a unique name (lowercase with hyphens, "
            "not in existing apps), a brief description, complete HTML, and appropriate window size for this app.");
  ASSERT_EQ(calls[0].tools.size(), 1u);
  EXPECT_EQ(calls[0].tools[0].name, "create_app_content");
  EXPECT_EQ(base::to_compact(calls[0].tools[0].input_schema["properties"]["width"]),
            R"x({"description":"Window width in pixels (recommended: 400-1600)","type":["integer","null"],)x"
            R"x("format":"uint32","minimum":0})x");
  EXPECT_EQ(calls[0].tools[0].input_schema["required"], (Json{"name", "description", "html"}));

  auto app = client->store().load_app("todo-list");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->resource.description, "Keeps todos");
  EXPECT_EQ(app->window, (nuvex_apps::WindowProps{800, 600, true}));
  EXPECT_EQ(app->mcp_servers, std::vector<std::string>{"apps"});
  EXPECT_EQ(app->prd, "A todo list");
}

TEST_F(AppsClientTest, UserCopyOfThePromptWins) {
  fs::create_directories(prompt_template::user_prompts_dir());
  fakes::write_file(prompt_template::user_prompts_dir() / "apps_create.md", "Write apps my way.");
  provider->replies = {reply(tool_call("create_app_content", generated()))};
  call("create_app", Json{{"prd", "x"}});
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(provider->calls()[0].system, "Write apps my way.");
}

TEST_F(AppsClientTest, RepliesThatCannotBecomeAnApp) {
  Json numeric_width = generated();
  numeric_width["width"] = "800";
  Json negative = generated();
  negative["width"] = -1;
  Json no_html = generated();
  no_html.erase("html");
  Json extra = generated();
  extra["colour"] = "blue";
  extra["resizable"] = "false";
  Message other_tool_first = tool_call("something_else", Json::object()).with_tool_request("call-2", [] {
    mcp::CallToolRequestParams c;
    c.name = "create_app_content";
    c.arguments = generated("second");
    return conversation::ToolCall(c);
  }());

  struct Case {
    std::string label;
    fakes::ScriptedProvider::Reply reply;
    std::string outcome;  // the result text, or the app that must exist afterwards
  };
  std::vector<Case> cases;
  cases.push_back({"text only", reply(Message::assistant().with_text("Here is your app")),
                   "Error: LLM did not call the required tool: create_app_content"});
  cases.push_back({"cut at the limit", reply(tool_call("create_app_content", generated()), 100),
                   "Error: App content generation was truncated because the response hit the token limit. Try "
                   "simplifying your app description."});
  cases.push_back({"no arguments",
                   reply(Message::assistant().with_tool_request("c",
                                                                [] {
                                                                  mcp::CallToolRequestParams c;
                                                                  c.name = "create_app_content";
                                                                  return conversation::ToolCall(c);
                                                                }())),
                   "Error: Missing tool call parameters"});
  cases.push_back(
      {"negative width", reply(tool_call("create_app_content", negative)), "Error: Failed to parse tool response: "});
  cases.push_back({"no html", reply(tool_call("create_app_content", no_html)),
                   "Error: Failed to parse tool response: missing field `html`"});
  cases.push_back({"provider error", std::unexpected(ProviderError::server_error("boom")), "Error: LLM call failed: "});
  cases.push_back({"other tool first", reply(other_tool_first), "=second"});
  cases.push_back(
      {"no output count", reply(tool_call("create_app_content", generated("uncounted")), std::nullopt), "=uncounted"});
  cases.push_back({"width as text", reply(tool_call("create_app_content", numeric_width)), "=todo-list"});
  cases.push_back({"extra keys", reply(tool_call("create_app_content", extra)), "=todo-list"});

  for (auto& c : cases) {
    fs::remove(page("todo-list"));
    provider->replies = {c.reply};
    auto result = call("create_app", Json{{"prd", "x"}});
    if (c.outcome.starts_with("=")) {
      EXPECT_EQ(result.is_error, false) << c.label << ": " << testing_support::PlatformExtensionTest::text_of(result);
      EXPECT_TRUE(fs::exists(page(c.outcome.substr(1)))) << c.label;
    } else {
      EXPECT_EQ(result.is_error, true) << c.label;
      EXPECT_TRUE(testing_support::PlatformExtensionTest::text_of(result).starts_with(c.outcome))
          << c.label << ": " << testing_support::PlatformExtensionTest::text_of(result);
      EXPECT_FALSE(fs::exists(page("todo-list"))) << c.label;
      EXPECT_EQ(result.meta, std::nullopt) << c.label;
    }
  }
  EXPECT_EQ(client->store().load_app("todo-list")->window, (nuvex_apps::WindowProps{800, 600, false}));
}

TEST_F(AppsClientTest, NewAppMessageNamesTheExistingApps) {
  const auto existing_line = [&] {
    provider->replies = {reply(Message::assistant().with_text("no call"))};
    call("create_app", Json{{"prd", "x"}});
    const std::string text = provider->calls().back().messages.at(0).as_concat_text();
    const auto at = text.find("EXISTING APPS: ");
    return text.substr(at, text.find('\n', at) - at);
  };
  fakes::write_file(page("b-app"), "unreadable pages count as names");
  EXPECT_EQ(existing_line(), "EXISTING APPS: b-app, clock");
  fs::remove_all(client->store().dir());
  EXPECT_EQ(existing_line(), "EXISTING APPS: none");
}

TEST_F(AppsClientTest, WithoutATokenLimitNothingIsTruncated) {
  ASSERT_TRUE(sessions->update(session_id).model_config(ModelConfig("m")).apply({}));
  provider->replies = {reply(tool_call("create_app_content", generated()), 1'000'000)};
  EXPECT_EQ(call("create_app", Json{{"prd", "x"}}).is_error, false);
}

TEST_F(AppsClientTest, TextWidthIsCoercedToANumber) {
  Json args = generated();
  args["width"] = "800";
  args["height"] = "450";
  provider->replies = {reply(tool_call("create_app_content", args))};
  ASSERT_EQ(call("create_app", Json{{"prd", "x"}}).is_error, false);
  EXPECT_EQ(client->store().load_app("todo-list")->window, (nuvex_apps::WindowProps{800, 450, true}));
}

TEST_F(AppsClientTest, CreationNeedsAProviderAndAFreeName) {
  context.provider->set(nullptr);
  client = *AppsManagerClient::create(context);
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(call("create_app", Json{{"prd", "x"}})),
            "Error: Provider not available");

  context.provider->set(provider);
  for (const char* name : {"clock", "todo-list"}) {
    if (std::string(name) == "todo-list") {
      provider->replies = {reply(tool_call("create_app_content", generated()))};
      call("create_app", Json{{"prd", "first"}});
    }
    provider->replies = {reply(tool_call("create_app_content", generated(name)))};
    auto result = call("create_app", Json{{"prd", "second"}});
    EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(result),
              "Error: App '" + std::string(name) + "' already exists (generated name conflicts with existing app).");
  }
  EXPECT_EQ(client->store().load_app("todo-list")->prd, "first");

  provider->replies = {reply(tool_call("create_app_content", generated("../escape")))};
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(call("create_app", Json{{"prd", "x"}})),
            "Error: Invalid app name: expected a single file name");
}

TEST_F(AppsClientTest, IterateSendsThePageAndMergesTheWindow) {
  NuvexApp app;
  app.resource.uri = "ui://apps/notes";
  app.resource.name = "notes";
  app.resource.mime_type = std::string(nuvex_apps::kAppMimeType);
  app.resource.text = "<html><head></head><body>v1</body></html>";
  ASSERT_TRUE(client->store().save_app(app));
  const std::string stored_page = client->store().load_app("notes")->resource.text.value();

  Json update{{"description", "Better notes"},
              {"html", "<html><head></head><body>v2</body></html>"},
              {"prd", "# Notes v2"},
              {"height", 900}};
  provider->replies = {reply(tool_call("update_app_content", update))};
  auto result = call("iterate_app", Json{{"name", "notes"}, {"feedback", "Make it taller"}});
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(result), "Updated app 'notes' based on your feedback");
  EXPECT_EQ(result.meta.value()["platform_notification"]["params"],
            (Json{{"app_name", "notes"}, {"extension", "apps"}, {"event_type", "app_updated"}}));

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, prompt_template::render_template("apps_iterate.md", {}).value());
  EXPECT_EQ(calls[0].messages[0].as_concat_text(),
            "ORIGINAL PRD:\n\n\nCURRENT APP:\n```html\n" + stored_page +
                "\n```\n\nFEEDBACK: Make it taller\n\nImplement the requested changes and return:\n1. Updated "
                "description\n2. Updated HTML implementing the feedback\n3. Updated PRD reflecting the current state "
                "of the app\n4. Optionally updated window size if appropriate");
  EXPECT_EQ(calls[0].tools.at(0).name, "update_app_content");

  auto updated = client->store().load_app("notes");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->resource.description, "Better notes");
  EXPECT_EQ(updated->prd, "# Notes v2");
  EXPECT_EQ(updated->window, (nuvex_apps::WindowProps{800, 900, true}));

  // A reply without sizes keeps the window as it is.
  update.erase("height");
  provider->replies = {reply(tool_call("update_app_content", update))};
  call("iterate_app", Json{{"name", "notes"}, {"feedback", "Again"}});
  EXPECT_EQ(client->store().load_app("notes")->window, (nuvex_apps::WindowProps{800, 900, true}));
}

TEST_F(AppsClientTest, ArgumentAndNameFailures) {
  struct Case {
    std::string tool;
    std::optional<Json> arguments;
    std::string text;
  };
  const Case cases[] = {
      {"create_app", std::nullopt, "Error: Missing arguments"},
      {"iterate_app", std::nullopt, "Error: Missing arguments"},
      {"delete_app", std::nullopt, "Error: Missing arguments"},
      {"create_app", Json::object(), "Error: Missing or invalid 'prd'"},
      {"iterate_app", Json::object(), "Error: Missing or invalid 'name'"},
      {"iterate_app", Json{{"name", "x"}}, "Error: Missing or invalid 'feedback'"},
      {"delete_app", Json{{"name", 5}}, "Error: Missing or invalid 'name'"},
      {"iterate_app", Json{{"name", "clock"}, {"feedback", "f"}}, "Error: Cannot modify bundled default app 'clock'"},
      {"delete_app", Json{{"name", "clock"}}, "Error: Cannot modify bundled default app 'clock'"},
      {"delete_app", Json{{"name", "absent"}},
       "Error: Failed to read app file: No such file or directory (os error 2)"},
      {"List_Apps", std::nullopt, "Error: Unknown tool: List_Apps"},
      {"apps__list_apps", std::nullopt, "Error: Unknown tool: apps__list_apps"},
  };
  for (const auto& c : cases) {
    auto result = call(c.tool, c.arguments);
    EXPECT_EQ(result.is_error, true) << c.tool;
    EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(result), c.text) << c.tool;
  }
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(AppsClientTest, ListAndDelete) {
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(call("list_apps", std::nullopt)),
            "Found 1 app(s):\n\n- clock (300x300): Swiss Railway Clock");

  fakes::write_file(page("broken"), "<p>no metadata</p>");
  NuvexApp plain;
  plain.resource = {"ui://apps/plain", "plain",      std::nullopt, std::string(nuvex_apps::kAppMimeType),
                    "<p>p</p>",        std::nullopt, std::nullopt};
  ASSERT_TRUE(client->store().save_app(plain));
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(call("list_apps", Json::object())),
            "Found 3 app(s):\n\n- broken: (error loading: No NuvexApp JSON-LD metadata found in HTML)\n"
            "- clock (300x300): Swiss Railway Clock\n- plain: No description");

  auto deleted = call("delete_app", Json{{"name", "plain"}});
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(deleted), "Deleted app 'plain'");
  EXPECT_EQ(deleted.meta.value()["platform_notification"]["params"]["event_type"], "app_deleted");
  EXPECT_FALSE(fs::exists(page("plain")));

  fs::remove(page("broken"));
  fs::remove(page("clock"));
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(call("list_apps", std::nullopt)),
            "No apps found. Create your first app with the create_app tool!");
}

TEST_F(AppsClientTest, ResourcesComeFromTheAppsMetadata) {
  NuvexApp inner;
  inner.resource = {"ui://apps/inner", "inner",      "Inner app", std::string(nuvex_apps::kAppMimeType),
                    "<p>i</p>",        std::nullopt, std::nullopt};
  fakes::write_file(page("outer"), inner.to_html().value());
  fakes::write_file(page("broken"), "nothing");

  auto listed = client->list_resources("", std::nullopt, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->resources.size(), 2u);
  EXPECT_EQ(listed->resources[0].raw,
            (Json{{"uri", "ui://apps/clock"},
                  {"name", "clock"},
                  {"description", "Swiss Railway Clock"},
                  {"mimeType", "text/html;profile=mcp-app"},
                  {"_meta", Json{{"window", Json{{"width", 300}, {"height", 300}, {"resizable", false}}}}}}));
  EXPECT_EQ(listed->resources[1].uri, "ui://apps/inner");
  EXPECT_EQ(listed->resources[1].raw, (Json{{"uri", "ui://apps/inner"},
                                            {"name", "inner"},
                                            {"description", "Inner app"},
                                            {"mimeType", "text/html;profile=mcp-app"}}));

  auto clock = client->read_resource("", "ui://apps/clock", {});
  ASSERT_TRUE(clock);
  ASSERT_EQ(clock->contents.size(), 1u);
  const auto& text = std::get<mcp::TextResourceContents>(clock->contents[0]);
  EXPECT_EQ(text.uri, "ui://apps/clock");
  EXPECT_EQ(text.mime_type, "text/plain");
  EXPECT_TRUE(text.text.find("NUVEX CLOCK") != std::string::npos);

  for (const char* uri : {"ui://apps/", "file:///etc/passwd", "ui://apps/absent", "ui://apps/../x", "ui://apps"}) {
    auto read = client->read_resource("", uri, {});
    ASSERT_FALSE(read) << uri;
    EXPECT_EQ(read.error().display(), "Transport closed") << uri;
  }
}

TEST_F(AppsClientTest, ToolShimModelsGetNoNativeTools) {
  ModelConfig shim("m");
  shim.toolshim = true;
  ASSERT_TRUE(sessions->update(session_id).model_config(shim).apply({}));
  provider->replies = {reply(Message::assistant().with_text("no call"))};
  auto result = call("create_app", Json{{"prd", "x"}});
  EXPECT_EQ(testing_support::PlatformExtensionTest::text_of(result),
            "Error: LLM did not call the required tool: create_app_content");
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_TRUE(provider->calls()[0].tools.empty());
  EXPECT_NE(provider->calls()[0].system.find("create_app_content"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::tools::apps
