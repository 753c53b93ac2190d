#include "core/tools/apps/apps_manager_client.hpp"

#include <fmt/format.h>

#include "core/tools/context.hpp"
#include "json_schema/builder.hpp"
#include "store/config/paths.hpp"

namespace nuvex::tools::apps {

namespace {

using base::Json;

constexpr std::string_view kExtensionName = "apps";
constexpr std::string_view kInstructions =
    "Use this extension to create, manage, and iterate on custom HTML/CSS/JavaScript apps.";

ServerIdentity identity() {
  ServerIdentity id{"apps", "Apps Manager", std::string(kInstructions)};
  id.capabilities = Json{{"tools", Json::object()}, {"resources", Json::object()}};
  return id;
}

Json model_only() { return Json{{"ui", Json{{"visibility", Json::array({"model"})}}}}; }

mcp::Tool declare(std::string_view name, std::string_view description, Json schema, bool only_model) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  tool.input_schema = std::move(schema);
  if (only_model) tool.meta = model_only();
  return tool;
}

json_schema::ValueSchema text(std::string description) {
  return json_schema::string().describe(std::move(description));
}

std::vector<mcp::Tool> declarations() {
  return {
      declare("list_apps",
              "List all available Nuvex apps with their names and descriptions. Use this to see what apps exist "
              "before creating or modifying apps.",
              json_schema::RecordSchema("ListAppsParams").describe("Parameters for list_apps tool").json(), false),
      declare("create_app",
              "Create a new Nuvex app based on a description or PRD. The extension will use an LLM to generate the "
              "HTML/CSS/JavaScript. Apps are sandboxed and run in standalone windows.",
              json_schema::RecordSchema("CreateAppParams")
                  .field("prd", text("What the app should do - a description or PRD that will be used to generate "
                                     "the app"))
                  .json(),
              true),
      declare("iterate_app",
              "Improve an existing app based on feedback. The extension will use an LLM to update the HTML while "
              "preserving the app's intent.",
              json_schema::RecordSchema("IterateAppParams")
                  .describe("Parameters for iterate_app tool")
                  .field("name", text("Name of the app to iterate on"))
                  .field("feedback", text("Feedback or requested changes to improve the app"))
                  .json(),
              true),
      declare("delete_app", "Delete an app permanently",
              json_schema::RecordSchema("DeleteAppParams")
                  .describe("Parameters for delete_app tool")
                  .field("name", text("Name of the app to delete"))
                  .json(),
              true),
  };
}

base::Result<const Json*> arguments_of(const std::optional<Json>& arguments) {
  if (!arguments) return base::fail("Missing arguments");
  return &*arguments;
}

base::Result<std::string> extract_string(const Json& arguments, std::string_view key) {
  if (arguments.is_object())
    if (auto it = arguments.find(key); it != arguments.end() && it->is_string()) return it->get<std::string>();
  return base::fail(fmt::format("Missing or invalid '{}'", key));
}

mcp::CallToolResult with_platform_notification(mcp::CallToolResult result, std::string_view event_type,
                                               const std::string& app_name) {
  return PlatformExtensionContext::result_with_platform_notification(std::move(result), kExtensionName, event_type,
                                                                     Json{{"app_name", app_name}});
}

}  // namespace

base::Result<std::shared_ptr<AppsManagerClient>> AppsManagerClient::create(PlatformExtensionContext context) {
  return create(std::move(context), config::Paths::data_dir() / "apps");
}

base::Result<std::shared_ptr<AppsManagerClient>> AppsManagerClient::create(PlatformExtensionContext context,
                                                                           std::filesystem::path apps_dir) {
  AppStore store = NUVEX_TRY(AppStore::open(std::move(apps_dir)));
  return std::make_shared<AppsManagerClient>(std::move(context), std::move(store));
}

AppsManagerClient::AppsManagerClient(PlatformExtensionContext context, AppStore store)
    : PlatformClient(identity()), context_(std::move(context)), store_(std::move(store)) {}

AppGenerationSource AppsManagerClient::generation_source(const ToolCallContext& call) const {
  return AppGenerationSource{
      [slot = context_.provider]() -> std::shared_ptr<provider_types::Provider> {
        return slot ? slot->get() : nullptr;
      },
      [this, turn = call.turn](const std::string& session_id) -> base::Result<provider_types::ModelConfig> {
        ToolCallContext asked{.session_id = session_id};
        asked.turn = turn;
        auto config = context_.model_config_for_call(asked);
        if (!config) return base::fail(std::move(config).error());
        return std::move(*config);
      },
  };
}

mcp_client::ServiceResult<mcp::ListToolsResult> AppsManagerClient::list_tools(const std::string&,
                                                                              std::optional<std::string>,
                                                                              const base::CancellationToken&) {
  return mcp::ListToolsResult{declarations(), std::nullopt, std::nullopt};
}

mcp_client::ServiceResult<mcp::CallToolResult> AppsManagerClient::call_tool(const ToolCallContext& context,
                                                                            const std::string& name,
                                                                            std::optional<Json> arguments,
                                                                            const base::CancellationToken& token) {
  base::Result<mcp::CallToolResult> outcome = base::fail("Unknown tool: " + name);
  if (name == "list_apps") outcome = list_apps();
  else if (name == "create_app") outcome = create_app(context, arguments, token);
  else if (name == "iterate_app") outcome = iterate_app(context, arguments, token);
  else if (name == "delete_app") outcome = delete_app(arguments);
  if (!outcome) return error_result("Error: " + outcome.error().full_message());
  return std::move(*outcome);
}

base::Result<mcp::CallToolResult> AppsManagerClient::list_apps() const {
  const auto names = NUVEX_TRY(store_.list_stored_apps());
  if (names.empty()) return text_result("No apps found. Create your first app with the create_app tool!");
  std::vector<std::string> entries{fmt::format("Found {} app(s):\n", names.size())};
  for (const auto& name : names) {
    auto app = store_.load_app(name);
    if (!app) {
      entries.push_back(fmt::format("- {}: (error loading: {})", name, app.error().full_message()));
      continue;
    }
    const std::string size = app->window ? fmt::format(" ({}x{})", app->window->width, app->window->height) : "";
    entries.push_back(fmt::format("- {}{}: {}", name, size, app->resource.description.value_or("No description")));
  }
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "\n" : "") + entries[i];
  return text_result(std::move(text));
}

base::Result<mcp::CallToolResult> AppsManagerClient::create_app(const ToolCallContext& call,
                                                                const std::optional<Json>& arguments,
                                                                const base::CancellationToken& token) const {
  const Json& args = *NUVEX_TRY(arguments_of(arguments));
  std::string prd = NUVEX_TRY(extract_string(args, "prd"));
  CreateAppContentResponse content =
      NUVEX_TRY(generate_new_app_content(generation_source(call), store_, call.session_id, prd, token));

  NuvexApp app;
  app.resource.uri = std::string(nuvex_apps::kAppUriPrefix) + content.name;
  app.resource.name = content.name;
  app.resource.description = std::move(content.description);
  app.resource.mime_type = std::string(nuvex_apps::kAppMimeType);
  app.resource.text = std::move(content.html);
  app.mcp_servers = {std::string(kExtensionName)};
  app.prd = std::move(prd);
  app.window = nuvex_apps::WindowProps{content.width.value_or(800), content.height.value_or(600),
                                       content.resizable.value_or(true)};
  NUVEX_TRY(store_.create_app(app));

  auto result = text_result(fmt::format(
      "Created app '{}'! It should have automatically opened in a new window. You can always find it again in the "
      "[Apps] tab.",
      content.name));
  return with_platform_notification(std::move(result), "app_created", content.name);
}

base::Result<mcp::CallToolResult> AppsManagerClient::iterate_app(const ToolCallContext& call,
                                                                 const std::optional<Json>& arguments,
                                                                 const base::CancellationToken& token) const {
  const Json& args = *NUVEX_TRY(arguments_of(arguments));
  const std::string name = NUVEX_TRY(extract_string(args, "name"));
  const std::string feedback = NUVEX_TRY(extract_string(args, "feedback"));
  NuvexApp app = NUVEX_TRY(store_.load_editable_app(name));
  if (!app.resource.text) return base::fail("App has no HTML content");

  UpdateAppContentResponse content = NUVEX_TRY(generate_updated_app_content(
      generation_source(call), call.session_id, app.prd.value_or(""), *app.resource.text, feedback, token));
  app.resource.description = std::move(content.description);
  app.resource.text = std::move(content.html);
  app.prd = std::move(content.prd);
  if (content.width || content.height || content.resizable) {
    nuvex_apps::WindowProps window = app.window.value_or(nuvex_apps::WindowProps{800, 600, true});
    if (content.width) window.width = *content.width;
    if (content.height) window.height = *content.height;
    if (content.resizable) window.resizable = *content.resizable;
    app.window = window;
  }
  NUVEX_TRY(store_.save_app(app));

  auto result = text_result(fmt::format("Updated app '{}' based on your feedback", name));
  return with_platform_notification(std::move(result), "app_updated", name);
}

base::Result<mcp::CallToolResult> AppsManagerClient::delete_app(const std::optional<Json>& arguments) const {
  const Json& args = *NUVEX_TRY(arguments_of(arguments));
  const std::string name = NUVEX_TRY(extract_string(args, "name"));
  NUVEX_TRY(store_.delete_app(name));
  return with_platform_notification(text_result(fmt::format("Deleted app '{}'", name)), "app_deleted", name);
}

mcp_client::ServiceResult<mcp::ListResourcesResult> AppsManagerClient::list_resources(const std::string&,
                                                                                      std::optional<std::string>,
                                                                                      const base::CancellationToken&) {
  auto names = store_.list_stored_apps();
  if (!names) return std::unexpected(mcp::ServiceError::closed());
  mcp::ListResourcesResult out;
  for (const auto& name : *names) {
    auto app = store_.load_app(name);
    if (!app) continue;
    mcp::Resource resource;
    resource.uri = app->resource.uri;
    resource.name = app->resource.name;
    resource.description = app->resource.description;
    resource.mime_type = app->resource.mime_type;
    resource.raw["uri"] = resource.uri;
    resource.raw["name"] = resource.name;
    if (resource.description) resource.raw["description"] = *resource.description;
    resource.raw["mimeType"] = app->resource.mime_type;
    if (app->window)
      resource.raw["_meta"] = Json{{"window", Json{{"width", app->window->width},
                                                   {"height", app->window->height},
                                                   {"resizable", app->window->resizable}}}};
    out.resources.push_back(std::move(resource));
  }
  return out;
}

mcp_client::ServiceResult<mcp::ReadResourceResult> AppsManagerClient::read_resource(const std::string&,
                                                                                    const std::string& uri,
                                                                                    const base::CancellationToken&) {
  if (uri.size() <= 9 || !uri.starts_with(nuvex_apps::kAppUriPrefix))
    return std::unexpected(mcp::ServiceError::closed());
  auto app = store_.load_app(std::string_view(uri).substr(nuvex_apps::kAppUriPrefix.size()));
  if (!app) return std::unexpected(mcp::ServiceError::closed());
  mcp::ReadResourceResult out;
  out.contents.emplace_back(
      mcp::TextResourceContents{uri, "text/plain", app->resource.text.value_or("No content"), std::nullopt});
  return out;
}

}  // namespace nuvex::tools::apps
