#include "core/tools/summon/summon_client.hpp"

#include <algorithm>
#include <system_error>

#include "base/utf8.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/recipe/recipe_read.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/session/extension_data.hpp"
#include "core/tools/summon/delegate_recipe.hpp"
#include "core/tools/summon/task_config.hpp"
#include "core/turn/subagent_handler.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "providers/init/create.hpp"
#include "store/config/config.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::tools::summon {
namespace {

namespace fs = std::filesystem;
using base::Json;
using protocol_types::SourceEntry;
using protocol_types::SourceType;

constexpr std::string_view kLoadDescription =
    "Load knowledge into your current context or discover available sources.\n\n"
    "Call with no arguments to list all available sources (subrecipes, recipes, agents).\n"
    "Call with a source name to load its content into your context.\n"
    "For background tasks: load(source: \"task_id\") waits for the task and returns the result.\n"
    "To cancel a running task: load(source: \"task_id\", cancel: true) stops and returns output.\n"
    "To check progress: load(source: \"task_id\", peek: true) returns status without blocking.\n\n"
    "Examples:\n"
    "- load() \u2192 Lists available sources\n"
    "- load(source: \"deploy\") \u2192 Loads the deploy recipe\n"
    "- load(source: \"20260219_1\") \u2192 Waits for background task, then returns result\n"
    "- load(source: \"20260219_1\", peek: true) \u2192 Check task progress without waiting";

constexpr std::size_t kListedDescription = 160;
constexpr std::uint64_t kDefaultBackgroundLimit = 5;

mcp::Tool load_tool() {
  mcp::Tool tool;
  tool.name = "load";
  tool.description = std::string(kLoadDescription);
  Json properties = Json::object();
  properties["source"] = Json{
      {"type", "string"}, {"description", "Name of the source to load. If omitted, lists all available sources."}};
  properties["cancel"] = Json{{"type", "boolean"},
                              {"default", false},
                              {"description", "For running background tasks: cancel and return output."}};
  properties["peek"] =
      Json{{"type", "boolean"},
           {"default", false},
           {"description",
            "For running background tasks: check progress without blocking. Returns durable assistant-turn count, "
            "idle time, and recent tool activity."}};
  tool.input_schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  return tool;
}

mcp::CallToolResult text_with_meta(std::string text, Json meta, bool is_error = false) {
  mcp::CallToolResult result = is_error ? error_result(std::move(text)) : text_result(std::move(text));
  result.meta = std::move(meta);
  return result;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const char* kind_heading(SourceType type) {
  switch (type) {
    case SourceType::Recipe: return "Recipes";
    case SourceType::Subrecipe: return "Subrecipes";
    case SourceType::Agent: return "Agents";
    default: return "Other";
  }
}

// The recipe of the calling turn's session, when the call comes from one.
const std::optional<Json>* turn_recipe(const ToolCallContext& context) {
  return context.turn && context.turn->session_id == context.session_id ? &context.turn->recipe : nullptr;
}

fs::path call_working_dir(const ToolCallContext& context) {
  if (context.working_dir) return *context.working_dir;
  std::error_code ec;
  auto current = fs::current_path(ec);
  return ec ? fs::path() : current;
}

// The tool notices of one subagent message, as the parent's call shows them.
void route_tool_notices(NotificationSink& sink, const std::string& subagent_id, const conversation::Message& message) {
  for (const auto& block : message.content) {
    const auto* request = block.as<conversation::ToolRequest>();
    if (!request || !request->tool_call) continue;
    sink.route(turn::subagent_tool_request_notification(subagent_id, *request->tool_call));
  }
}

}  // namespace

SummonClient::SummonClient(const PlatformExtensionContext& context, SummonOptions options)
    : PlatformClient(ServerIdentity{"summon", "Summon"}),
      context_(context),
      catalog_(std::make_shared<SourceCatalog>(context.session_manager, options.tasks.steady)),
      tasks_(std::make_shared<BackgroundTasks>(context.session_manager, std::move(options.tasks))) {}

mcp_client::ServiceResult<mcp::ListToolsResult> SummonClient::list_tools(const std::string& session_id,
                                                                         std::optional<std::string>,
                                                                         const base::CancellationToken&) {
  return listing(is_subagent_session(session_id));
}

mcp_client::ServiceResult<mcp::ListToolsResult> SummonClient::list_tools_in_turn(const TurnFacts& turn,
                                                                                 std::optional<std::string>,
                                                                                 const base::CancellationToken&) {
  return listing(turn.subagent);
}

mcp::ListToolsResult SummonClient::listing(bool subagent) {
  tasks_->cleanup_completed_tasks();
  mcp::ListToolsResult result;
  result.tools.push_back(load_tool());
  if (!subagent) result.tools.push_back(create_delegate_tool());
  return result;
}

bool SummonClient::is_subagent_session(const std::string& session_id) {
  {
    std::lock_guard lock(types_mu_);
    if (auto it = subagent_sessions_.find(session_id); it != subagent_sessions_.end()) return it->second;
  }
  // A session that cannot be read is offered `delegate` (and not kept, so a
  // later read may still tell).
  auto session = context_.session_manager->get_session_record(session_id, {});
  if (!session) return false;
  const bool subagent = session->session_type == session::SessionType::SubAgent;
  std::lock_guard lock(types_mu_);
  subagent_sessions_.insert_or_assign(session_id, subagent);
  held_rows_.insert_or_assign(session_id, HeldRow{std::move(*session), std::chrono::steady_clock::now()});
  return subagent;
}

mcp_client::ServiceResult<mcp::CallToolResult> SummonClient::call_tool(const ToolCallContext& context,
                                                                       const std::string& name,
                                                                       std::optional<base::Json> arguments,
                                                                       const base::CancellationToken& token) {
  const fs::path working_dir = call_working_dir(context);
  const Json args = arguments.value_or(Json::object());
  Outcome outcome = std::unexpected(std::string());
  if (name == "delegate") outcome = handle_delegate(context.session_id, args, working_dir, context, token);
  else if (name == "load") outcome = handle_load(context.session_id, args, working_dir, context, token);
  else return error_result("Error: Unknown tool: " + name);
  if (!outcome) return error_result("Error: " + outcome.error());
  return std::move(*outcome);
}

std::optional<std::string> SummonClient::get_instructions(const std::string& session_id,
                                                          const std::string& working_dir) const {
  // One read of the row serves the sub-recipes and, for `list_tools`, the
  // session's type.
  std::optional<session::Session> session;
  {
    std::lock_guard lock(types_mu_);
    if (auto node = held_rows_.extract(session_id);
        node && std::chrono::steady_clock::now() - node.mapped().at < std::chrono::seconds(2))
      session = std::move(node.mapped().session);
  }
  if (!session)
    if (auto read = context_.session_manager->get_session_record(session_id, {})) session = std::move(*read);
  if (session) {
    std::lock_guard lock(types_mu_);
    subagent_sessions_.insert_or_assign(session_id, session->session_type == session::SessionType::SubAgent);
  }
  return instructions_for(catalog_->get_sources(session_id, working_dir, session ? &session->recipe : nullptr));
}

std::optional<std::string> SummonClient::get_instructions_in_turn(const TurnFacts& turn,
                                                                  const std::string& working_dir) const {
  return instructions_for(catalog_->get_sources(turn.session_id, working_dir, &turn.recipe));
}

std::optional<std::string> SummonClient::instructions_for(const std::vector<SourceEntry>& sources) {
  if (sources.empty()) return std::nullopt;
  std::string out =
      "\nThe following named subagents are available in this session and can be invoked through the `delegate` "
      "tool (run as a subagent) or the `load` tool (read their instructions into your own context):\n";
  std::optional<SourceType> previous;
  std::string names;
  for (const auto& source : sources) {
    if (!previous || *previous != source.type) out.append("\n").append(kind_heading(source.type)).append(":");
    previous = source.type;
    out += "\n• " + source.name + " — " + conversation::safe_truncate(source.description, kListedDescription);
    names += (names.empty() ? "" : ", ") + source.name;
  }
  out += "\n\nWhen to call a subagent (one of [" + names +
         "]):\n"
         "• `@<name>` in the user's message — always call that subagent.\n"
         "• The user mentions a subagent by name without `@` — infer from context whether they want it invoked, "
         "and if so, call it.\n"
         "• The user's request strongly matches a subagent's description — call it.\n\n"
         "Calling a subagent normally means calling `delegate` with the subagent's name as `source` and your "
         "instructions: it runs as an isolated subagent and returns its result. Call `load` with the name only to "
         "read its instructions into your own context instead. For long-running work, `async: true` on `delegate` "
         "returns a task id at once; collect the result later by calling `load` with the task id, which waits for "
         "completion.";
  return out;
}

std::optional<std::string> SummonClient::get_moim(const std::string&, std::span<const mcp::Tool>) {
  return tasks_->status_text();
}

// ---- load ----

SummonClient::Outcome SummonClient::handle_load(const std::string& session_id, const Json& arguments,
                                                const fs::path& working_dir, const ToolCallContext& context,
                                                const base::CancellationToken& token) {
  tasks_->cleanup_completed_tasks();
  std::optional<std::string> source;
  bool cancel = false;
  bool peek = false;
  if (arguments.is_object()) {
    if (auto it = arguments.find("source"); it != arguments.end() && it->is_string()) source = it->get<std::string>();
    if (auto it = arguments.find("cancel"); it != arguments.end() && it->is_boolean()) cancel = it->get<bool>();
    if (auto it = arguments.find("peek"); it != arguments.end() && it->is_boolean()) peek = it->get<bool>();
  }
  if (!source) return text_result(handle_load_discovery(session_id, working_dir, turn_recipe(context)));
  if (is_session_id(*source)) {
    auto answer = NUVEX_TRY(tasks_->handle_load_task_result(*source, cancel, peek, context.notification_emitter, token));
    return text_with_meta(std::move(answer.text), Json{{"subagent_session_id", *source},
                                                       {"task_status", answer.status},
                                                       {"turns_taken", answer.turns},
                                                       {"duration_secs", answer.duration_secs}});
  }
  return handle_load_source(session_id, working_dir, *source, turn_recipe(context));
}

std::string SummonClient::handle_load_discovery(const std::string& session_id, const fs::path& working_dir,
                                                HeldRecipe recipe) {
  catalog_->clear();
  const auto sources = catalog_->get_sources(session_id, working_dir, recipe);
  const auto finished = tasks_->completed();
  auto listed = [](const SourceEntry& s) {
    return s.type == SourceType::Subrecipe || s.type == SourceType::Recipe || s.type == SourceType::Agent;
  };
  const bool any_source = std::ranges::any_of(sources, listed);
  if (!any_source && finished.empty())
    return "No sources available for load/delegate.\n\nSources are discovered from:\n"
           "• Current recipe's sub_recipes\n"
           "• .agents/recipes/, .agents/agents/ (project-level)\n"
           "• ~/.agents/agents/ (global)\n"
           "• NUVEX_RECIPE_PATH directories";
  std::string out = "Available sources for load/delegate:\n";
  if (!finished.empty()) {
    out += "\nCompleted Tasks (awaiting retrieval):\n";
    for (const auto& task : finished)
      out += "• " + task.id + " - \"" + task.description + "\" (" + (task.failed ? "failed" : "completed") + ")\n";
  }
  for (const auto type : {SourceType::Subrecipe, SourceType::Recipe, SourceType::Agent}) {
    bool headed = false;
    for (const auto& source : sources) {
      if (source.type != type) continue;
      if (!headed) out.append("\n").append(kind_heading(type)).append(":\n");
      headed = true;
      out += "• " + source.name + " - " + conversation::safe_truncate(source.description, kListedDescription) + "\n";
    }
  }
  out += "\nUse load(source: \"name\") to load into context.\nUse delegate(source: \"name\") to run as subagent.";
  return out;
}

SummonClient::Outcome SummonClient::handle_load_source(const std::string& session_id, const fs::path& working_dir,
                                                       const std::string& name, HeldRecipe recipe) {
  auto found = catalog_->resolve_source(session_id, working_dir, name, recipe);
  if (!found) {
    const std::string wanted = lower(name);
    std::vector<std::string> near;
    for (const auto& source : catalog_->get_sources(session_id, working_dir, recipe)) {
      if (near.size() == 3) break;
      const std::string candidate = lower(source.name);
      if (candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos)
        near.push_back(source.name);
    }
    if (near.empty()) return std::unexpected("Source '" + name + "' not found. Use load() to see available sources.");
    std::string joined;
    for (const auto& n : near) joined += (joined.empty() ? "" : ", ") + n;
    return std::unexpected("Source '" + name + "' not found. Did you mean: " + joined + "?");
  }
  SourceEntry entry = std::move(*found);
  if (entry.type == SourceType::Subrecipe && entry.content.empty()) {
    std::optional<std::string> path;
    std::optional<Json> read;
    if (!recipe) {
      if (auto session = context_.session_manager->get_session(session_id, false, {})) read = std::move(session->recipe);
      recipe = &read;
    }
    if (*recipe)
      if (auto stored = base::read_json_value<recipe::Recipe>(**recipe); stored && stored->sub_recipes)
        for (const auto& sub : *stored->sub_recipes)
          if (sub.name == name) {
            path = sub.path;
            break;
          }
    if (path)
      if (auto file = recipe::load_local_recipe_file(*path))
        entry.content = NUVEX_TRY(format_subrecipe_content(name, file->content));
  }
  return text_result("# Loaded: " + entry.name + " (" + std::string(protocol_types::display_name(entry.type)) +
                     ")\n\n" + entry.to_load_text() + "\n\n---\nThis knowledge is now available in your context.");
}

// ---- delegate ----

SummonClient::Outcome SummonClient::handle_delegate(const std::string& session_id, const Json& arguments,
                                                    const fs::path& working_dir, const ToolCallContext& context,
                                                    const base::CancellationToken& token) {
  tasks_->cleanup_completed_tasks();
  Json copy = arguments;
  auto params = base::read_json_value<DelegateParams>(copy);
  if (!params) return std::unexpected("Invalid parameters: " + params.error().message());
  if (auto broken = validate_delegate_params(*params)) return std::unexpected(std::move(*broken));
  // The turn knows what its session is; only a call outside a turn asks
  // the row.
  if (context.turn && context.turn->subagent)
    return std::unexpected(std::string("Delegated tasks cannot spawn further delegations"));
  auto parent = context_.session_manager->get_session(session_id, false, {});
  if (!parent) return std::unexpected("Failed to get session: " + parent.error().message());
  parent->working_dir = working_dir;
  if (!context.turn && parent->session_type == session::SessionType::SubAgent)
    return std::unexpected(std::string("Delegated tasks cannot spawn further delegations"));
  if (context.foreground_subagents) return handle_foreground_delegate(*params, *parent);
  if (params->async) return start_in_background(*params, *parent);
  return run_synchronously(*params, *parent, context, token);
}

base::Expected<recipe::Recipe, std::string> SummonClient::delegate_recipe(const DelegateParams& params,
                                                                          const session::Session& parent) {
  const SourceResolver resolve = [&](std::string_view name) {
    return catalog_->resolve_source(parent.id, parent.working_dir, name, &parent.recipe);
  };
  return build_delegate_recipe(params, parent.id, resolve, *context_.session_manager);
}

base::Expected<session::Session, std::string> SummonClient::create_subagent_session(std::string_view name,
                                                                                    const turn::TaskConfig& task,
                                                                                    conversation::NuvexMode mode) {
  auto created = context_.session_manager->create_session(task.working_dir, name, session::SessionType::SubAgent,
                                                          mode, {});
  if (!created) return std::unexpected("Failed to create subagent session: " + created.error().message());
  if (!task.parent_session_id.empty()) {
    if (auto linked =
            context_.session_manager->update(created->id).parent_session_id(task.parent_session_id).apply({});
        !linked)
      return std::unexpected("Failed to link subagent to parent session: " + linked.error().message());
    created->parent_session_id = task.parent_session_id;
  }
  return std::move(*created);
}

namespace {

// The subagent's agent: the parent's session store, the process-wide
// permissions, the parent session's own mode (its approvals are refused,
// since nobody can answer them), no naming and no plugin hooks.
base::Result<agents::AgentConfig> subagent_agent_config(const PlatformExtensionContext& context,
                                                        conversation::NuvexMode mode) {
  agents::AgentConfig config;
  config.session_manager = context.session_manager;
  config.permission_manager = NUVEX_TRY(config::PermissionManager::instance());
  config.nuvex_mode = mode;
  config.disable_session_naming = true;
  config.disable_hooks = true;
  config.cli_host = true;
  return config;
}

}  // namespace

SummonClient::Outcome SummonClient::run_synchronously(const DelegateParams& params, const session::Session& parent,
                                                      const ToolCallContext& context,
                                                      const base::CancellationToken& token) {
  auto recipe = NUVEX_TRY(delegate_recipe(params, parent));
  auto task = build_task_config(params, recipe, parent, context_.provider.get());
  if (!task) return std::unexpected("Failed to build task config: " + task.error());
  auto agent_config = subagent_agent_config(context_, parent.nuvex_mode);
  if (!agent_config) return std::unexpected("Failed to build task config: " + agent_config.error().message());
  auto session = NUVEX_TRY(create_subagent_session("Delegated task", *task, parent.nuvex_mode));

  auto sink = std::make_shared<NotificationSink>(context.notification_emitter);
  turn::SubagentRunParams run;
  run.task_config = std::move(*task);
  run.recipe = recipe::to_json(recipe);
  run.session_id = session.id;
  run.agent_config = std::move(*agent_config);
  run.cancel_token = token;
  run.return_last_only = true;
  run.on_message = std::make_shared<std::function<void(const conversation::Message&)>>(
      [sink, id = session.id](const conversation::Message& message) { route_tool_notices(*sink, id, message); });
  auto outcome = turn::run_subagent_task(std::move(run));
  Json meta{{"subagent_session_id", session.id}};
  if (!outcome) return text_with_meta("Delegation failed: " + outcome.error().message, std::move(meta), true);
  return text_with_meta(std::move(*outcome), std::move(meta));
}

SummonClient::Outcome SummonClient::start_in_background(const DelegateParams& params, const session::Session& parent) {
  const std::uint64_t limit = config::Config::global()
                                  .get_param<std::uint64_t>("NUVEX_MAX_BACKGROUND_TASKS")
                                  .value_or(kDefaultBackgroundLimit);
  auto slot = NUVEX_TRY(tasks_->reserve(limit));
  auto recipe = NUVEX_TRY(delegate_recipe(params, parent));
  auto task_config = build_task_config(params, recipe, parent, context_.provider.get());
  if (!task_config) return std::unexpected("Failed to build task config: " + task_config.error());
  const std::string description = conversation::safe_truncate(get_task_description(params), 60);
  auto agent_config = subagent_agent_config(context_, parent.nuvex_mode);
  if (!agent_config) return std::unexpected("Failed to build task config: " + agent_config.error().message());
  auto session = NUVEX_TRY(create_subagent_session(description, *task_config, parent.nuvex_mode));

  BackgroundTask task;
  task.id = session.id;
  task.description = description;
  task.started_at = tasks_->clocks().steady();
  turn::SubagentRunParams run;
  run.task_config = std::move(*task_config);
  run.recipe = recipe::to_json(recipe);
  run.session_id = session.id;
  run.agent_config = std::move(*agent_config);
  run.cancel_token = task.cancel_token;
  run.return_last_only = true;
  run.on_message = std::make_shared<std::function<void(const conversation::Message&)>>(
      [sink = task.notifications, last = task.last_activity_ms, wall = tasks_->clocks().wall_ms,
       id = session.id](const conversation::Message& message) {
        last->store(wall());
        route_tool_notices(*sink, id, message);
      });
  tasks_->start(std::move(slot), std::move(task), [run = std::move(run)]() mutable {
    auto outcome = turn::run_subagent_task(std::move(run));
    if (!outcome) return TaskOutcome{TaskOutcome::Kind::Error, outcome.error().message};
    return TaskOutcome{TaskOutcome::Kind::Text, std::move(*outcome)};
  });
  return text_with_meta("Task " + session.id + " started in background: \"" + description +
                            "\"\nContinue with other work. When you need the result, use load(source: \"" +
                            session.id + "\").",
                        Json{{"subagent_session_id", session.id}});
}

SummonClient::Outcome SummonClient::handle_foreground_delegate(const DelegateParams& params,
                                                               const session::Session& parent) {
  auto recipe = NUVEX_TRY(delegate_recipe(params, parent));
  auto task = build_task_config(params, recipe, parent, context_.provider.get());
  if (!task) return std::unexpected("Failed to build task config: " + task.error());
  const std::string provider_name = task->provider ? task->provider->get_name() : std::string();
  if (!providers::init::get_from_registry(provider_name))
    return std::unexpected("Provider '" + provider_name + "' cannot be reconstructed for a foreground subagent");
  if (!recipe.settings) recipe.settings.emplace();
  recipe.settings->max_turns = task->max_turns;
  if (!recipe.response) {
    recipe::Response response;
    response.json_schema = Json{{"type", "object"},
                                {"properties", Json{{"summary", Json{{"type", "string"}}}}},
                                {"required", Json::array({"summary"})}};
    recipe.response = std::move(response);
  }
  if (auto tool = agents::FinalOutputTool::try_new(recipe.response->json_schema); !tool)
    return std::unexpected("Invalid delegate response schema: " + tool.error().message());
  session::ExtensionData extension_data;
  if (auto saved = session::EnabledExtensionsState(task->extensions).to_extension_data(extension_data); !saved)
    return std::unexpected("Failed to save delegate extensions: " + saved.error().message());
  auto session = NUVEX_TRY(create_subagent_session("Delegated task", *task, parent.nuvex_mode));
  if (auto stored = context_.session_manager->update(session.id)
                        .recipe(recipe::to_json(recipe::strip_unreferenced_parameters(recipe)))
                        .provider_name(provider_name)
                        .model_config(task->model_config)
                        .extension_data(std::move(extension_data))
                        .apply({});
      !stored)
    return std::unexpected("Failed to save delegate configuration: " + stored.error().message());
  const std::string first = "Subagent ID: " + session.id + "\n\n" + recipe.prompt.value_or("Begin.");
  if (auto added = context_.session_manager->add_message(session.id, conversation::Message::user().with_text(first),
                                                         {});
      !added)
    return std::unexpected("Failed to save delegate task: " + added.error().message());
  return text_with_meta("Delegated to foreground subagent " + session.id,
                        Json{{"subagent_session_id", session.id}, {"foreground_subagent", true}});
}

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  if (!context.session_manager) return nullptr;
  return std::make_shared<SummonClient>(context);
}

}  // namespace nuvex::tools::summon
