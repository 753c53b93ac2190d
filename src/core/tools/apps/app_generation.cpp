#include "core/tools/apps/app_generation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/record_codec.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "core/tools/apps/app_store.hpp"
#include "core/turn/reply_parts/coerce_arguments.hpp"
#include "core/turn/reply_parts/provider_tools.hpp"
#include "core/turn/reply_parts/toolshim_postprocess.hpp"
#include "json_schema/builder.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/create.hpp"

namespace nuvex::tools::apps {

namespace {

using base::Json;
using provider_types::Message;
using provider_types::ModelConfig;
using provider_types::Provider;

constexpr std::string_view kCreateTool = "create_app_content";
constexpr std::string_view kUpdateTool = "update_app_content";

json_schema::ValueSchema text(std::string description) {
  return json_schema::string().describe(std::move(description));
}
json_schema::ValueSchema size(std::string description) {
  return json_schema::integer().nullable().format("uint32").minimum(0).describe(std::move(description));
}
json_schema::ValueSchema flag(std::string description) {
  return json_schema::boolean().nullable().describe(std::move(description));
}

namespace codec = base::codec;

// The model writes the arguments, so each reply reports the first failing
// member of its table whatever the order it chose.
constexpr auto kCreateFields = codec::record<CreateAppContentResponse>(
                                   "CreateAppContentResponse", codec::required("name", &CreateAppContentResponse::name),
                                   codec::required("description", &CreateAppContentResponse::description),
                                   codec::required("html", &CreateAppContentResponse::html),
                                   codec::optional("width", &CreateAppContentResponse::width),
                                   codec::optional("height", &CreateAppContentResponse::height),
                                   codec::optional("resizable", &CreateAppContentResponse::resizable))
                                   .objects_only()
                                   .in_table_order();

constexpr auto kUpdateFields =
    codec::record<UpdateAppContentResponse>("UpdateAppContentResponse",
                                            codec::required("description", &UpdateAppContentResponse::description),
                                            codec::required("html", &UpdateAppContentResponse::html),
                                            codec::required("prd", &UpdateAppContentResponse::prd),
                                            codec::optional("width", &UpdateAppContentResponse::width),
                                            codec::optional("height", &UpdateAppContentResponse::height),
                                            codec::optional("resizable", &UpdateAppContentResponse::resizable))
        .objects_only()
        .in_table_order();

std::shared_ptr<Provider> current_provider(const AppGenerationSource& source) {
  return source.provider ? source.provider() : nullptr;
}

// The session's settings, normalised by the provider's registry entry when
// the registry knows the provider; kept as they are otherwise.
base::Result<ModelConfig> effective_model_config(const AppGenerationSource& source, const std::string& session_id,
                                                 const std::string& provider_name) {
  ModelConfig config = NUVEX_TRY(source.model_config_for_session(session_id));
  auto entry = providers::init::get_from_registry(provider_name);
  if (!entry) return config;
  auto normalized = entry->normalize_model_config(config);
  return normalized ? std::move(*normalized) : config;
}

struct Completion {
  Message reply;
  provider_types::ProviderUsage usage;
};

base::Result<Completion> complete_app_content(const Provider& provider, const ModelConfig& config,
                                              const std::string& session_id, std::string system,
                                              const std::vector<Message>& messages, std::vector<mcp::Tool> tools,
                                              const base::CancellationToken& token) {
  auto split = turn::reply_parts::prepare_tools_for_provider(std::move(tools), std::move(system), config);
  auto answer = session_context::with_session_id(session_id, [&] {
    return provider.complete(config, split.system_prompt, messages, split.provider_tools, token);
  });
  if (!answer) return base::fail("LLM call failed: " + answer.error().display());
  Completion done{std::move(answer->first), std::move(answer->second)};
  if (config.toolshim)
    done.reply = turn::reply_parts::toolshim_postprocess(std::move(done.reply), split.toolshim_tools, token);
  return done;
}

// The arguments of the first well-formed call of `tool_name`, coerced by the
// tool's schema and read as T.
template <class T>
base::Result<T> read_reply(const Completion& done, const ModelConfig& config, std::string_view tool_name,
                           const Json& schema, std::string_view truncated) {
  const auto out = done.usage.usage.output_tokens;
  if (out && config.max_tokens && *out >= *config.max_tokens) return base::fail(std::string(truncated));

  const mcp::CallToolRequestParams* call = nullptr;
  for (const auto& block : done.reply.content) {
    const auto* request = block.as<conversation::ToolRequest>();
    if (request && request->tool_call && request->tool_call->name == tool_name) {
      call = &*request->tool_call;
      break;
    }
  }
  if (!call) return base::fail(fmt::format("LLM did not call the required tool: {}", tool_name));
  if (!call->arguments) return base::fail("Missing tool call parameters");

  auto coerced = turn::reply_parts::coerce_tool_arguments(call->arguments, schema);
  Json arguments = coerced ? std::move(*coerced) : *call->arguments;
  auto record = base::read_json_value<T>(arguments);
  if (!record) return std::unexpected(std::move(record).error().context("Failed to parse tool response"));
  return std::move(*record);
}

base::Result<std::string> system_prompt(std::string_view template_name) {
  auto rendered = prompt_template::render_template(template_name, {});
  if (!rendered) return std::unexpected(std::move(rendered).error().context("Failed to render template"));
  return std::move(*rendered);
}

// One model call that must answer through `tool`: the system prompt rendered
// from `template_name`, `request` as the only user message, and the tool's
// arguments read as T. `truncated` is the error when the answer hit the
// token limit.
template <class T>
base::Result<T> generate_with_tool(const AppGenerationSource& source, const Provider& provider,
                                   const std::string& session_id, std::string_view template_name, std::string request,
                                   const mcp::Tool& tool, std::string_view truncated,
                                   const base::CancellationToken& token) {
  std::string system = NUVEX_TRY(system_prompt(template_name));
  const std::vector<Message> messages{Message::user().with_text(std::move(request))};
  const ModelConfig config = NUVEX_TRY(effective_model_config(source, session_id, provider.get_name()));
  const Completion done =
      NUVEX_TRY(complete_app_content(provider, config, session_id, std::move(system), messages, {tool}, token));
  return read_reply<T>(done, config, tool.name, tool.input_schema, truncated);
}

}  // namespace

base::Result<CreateAppContentResponse> from_json(Json& v, base::Tag<CreateAppContentResponse>) {
  return codec::read(kCreateFields, v);
}

base::Result<UpdateAppContentResponse> from_json(Json& v, base::Tag<UpdateAppContentResponse>) {
  return codec::read(kUpdateFields, v);
}

Json create_app_content_schema() {
  return json_schema::RecordSchema("CreateAppContentResponse")
      .describe("Response from create_app_content tool")
      .field("name", text("App name (lowercase, hyphens allowed, no spaces)"))
      .field("description", text("Brief description of what the app does (1-2 sentences, max 100 chars)"))
      .field("html", text("Complete HTML code for the app, from <!DOCTYPE html> to </html>"))
      .optional_field("width", size("Window width in pixels (recommended: 400-1600)"))
      .optional_field("height", size("Window height in pixels (recommended: 300-1200)"))
      .optional_field("resizable", flag("Whether the window should be resizable"))
      .json();
}

Json update_app_content_schema() {
  return json_schema::RecordSchema("UpdateAppContentResponse")
      .describe("Response from update_app_content tool")
      .field("description", text("Updated description of what the app does (1-2 sentences, max 100 chars)"))
      .field("html", text("Complete updated HTML code for the app, from <!DOCTYPE html> to </html>"))
      .field("prd", text("Updated PRD reflecting the current state of the app after this iteration"))
      .optional_field("width", size("Updated window width in pixels (optional - only if size should change)"))
      .optional_field("height", size("Updated window height in pixels (optional - only if size should change)"))
      .optional_field("resizable", flag("Updated resizable property (optional - only if it should change)"))
      .json();
}

mcp::Tool create_app_content_tool() {
  mcp::Tool tool;
  tool.name = std::string(kCreateTool);
  tool.description =
      "Generate content for a new Nuvex app. Returns the HTML code, app name, description, and window properties.";
  tool.input_schema = create_app_content_schema();
  return tool;
}

mcp::Tool update_app_content_tool() {
  mcp::Tool tool;
  tool.name = std::string(kUpdateTool);
  tool.description =
      "Generate updated content for an existing Nuvex app. Returns the improved HTML code, updated description, "
      "and optionally updated window properties.";
  tool.input_schema = update_app_content_schema();
  return tool;
}

base::Result<CreateAppContentResponse> generate_new_app_content(const AppGenerationSource& source,
                                                                const AppStore& store, const std::string& session_id,
                                                                const std::string& prd,
                                                                const base::CancellationToken& token) {
  auto provider = current_provider(source);
  if (!provider) return base::fail("Provider not available");

  std::string existing;
  if (auto names = store.list_stored_apps()) existing = fmt::format("{}", fmt::join(*names, ", "));
  if (existing.empty()) existing = "none";

  return generate_with_tool<CreateAppContentResponse>(
      source, *provider, session_id, "apps_create.md",
      fmt::format("REQUESTED APP:\n{}\n\nEXISTING APPS: {}\n\nGenerate a unique name (lowercase with hyphens, not in "
                  "existing apps), a brief description, complete HTML, and appropriate window size for this app.",
                  prd, existing),
      create_app_content_tool(),
      "App content generation was truncated because the response hit the token limit. Try simplifying your app "
      "description.",
      token);
}

base::Result<UpdateAppContentResponse> generate_updated_app_content(const AppGenerationSource& source,
                                                                    const std::string& session_id,
                                                                    const std::string& prd, const std::string& html,
                                                                    const std::string& feedback,
                                                                    const base::CancellationToken& token) {
  auto provider = current_provider(source);
  if (!provider) return base::fail("Provider not available");

  return generate_with_tool<UpdateAppContentResponse>(
      source, *provider, session_id, "apps_iterate.md",
      fmt::format("ORIGINAL PRD:\n{}\n\nCURRENT APP:\n```html\n{}\n```\n\nFEEDBACK: {}\n\nImplement the requested "
                  "changes and return:\n1. Updated description\n2. Updated HTML implementing the feedback\n3. Updated "
                  "PRD reflecting the current state of the app\n4. Optionally updated window size if appropriate",
                  prd, html, feedback),
      update_app_content_tool(),
      "App content update was truncated because the response hit the token limit. Try requesting smaller changes.",
      token);
}

}  // namespace nuvex::tools::apps
