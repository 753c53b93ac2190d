#include "core/tools/summarize/summarize_client.hpp"

#include <fmt/format.h>

#include "base/record_codec.hpp"
#include "core/tools/context.hpp"
#include "core/tools/summarize/collect.hpp"
#include "core/tools/summarize/prompt.hpp"
#include "json_schema/builder.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::tools::summarize {

namespace {

namespace codec = base::codec;

using base::Json;

constexpr std::string_view kDescription =
    "Load files/directories deterministically and get an LLM summary in a single call. More efficient than "
    "subagent when you know what to analyze. Specify paths (files or dirs that will be recursively expanded, "
    "respecting top-level .gitignore), a question to focus the summary, and optionally filter by file extensions.";

Json input_schema() {
  namespace js = json_schema;
  return js::RecordSchema("SummarizeParams")
      .field("paths",
             js::array(js::string()).describe("Files or directories to include. Directories are expanded recursively."))
      .field("question", js::string().describe("What to focus on or ask about the content. This guides the summary."))
      .optional_field(
          "extensions",
          js::array(js::string())
              .nullable()
              .describe("File extensions to include (e.g., [\"rs\", \"py\"]). If not specified, includes all "
                        "files."))
      .json();
}

// A null list of paths counts as no list at all.
base::Result<std::vector<std::string>> paths_or_missing(Json& v) {
  if (v.is_null()) return std::unexpected(base::missing_field("paths"));
  return base::from_json(v, base::Tag<std::vector<std::string>>{});
}

constexpr auto kParamsFields =
    codec::record<SummarizeParams>("SummarizeParams",
                                   codec::required("paths", &SummarizeParams::paths).via(paths_or_missing),
                                   codec::required("question", &SummarizeParams::question),
                                   codec::optional("extensions", &SummarizeParams::extensions))
        .objects_only()
        .in_table_order();

}  // namespace

base::Result<SummarizeParams> read_summarize_params(Json arguments) { return codec::read(kParamsFields, arguments); }

SummarizeClient::SummarizeClient(PlatformExtensionContext context)
    : PlatformClient(ServerIdentity{.name = std::string(kExtensionName), .title = "Summarize"}),
      context_(std::move(context)) {}

mcp::Tool SummarizeClient::tool() {
  mcp::Tool tool;
  tool.name = std::string(kExtensionName);
  tool.description = std::string(kDescription);
  tool.input_schema = input_schema();
  return tool;
}

mcp_client::ServiceResult<mcp::ListToolsResult> SummarizeClient::list_tools(const std::string&,
                                                                            std::optional<std::string>,
                                                                            const base::CancellationToken&) {
  mcp::ListToolsResult result;
  result.tools.push_back(tool());
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> SummarizeClient::call_tool(const ToolCallContext& context,
                                                                          const std::string& name,
                                                                          std::optional<base::Json> arguments,
                                                                          const base::CancellationToken& token) {
  if (name != kExtensionName) return error_result("Error: Unknown tool: " + name);
  auto working_dir = context.working_dir_str();
  if (!working_dir) return error_result("Error: working_dir is required for summarize");
  auto params = read_summarize_params(arguments.value_or(Json(nullptr)));
  if (!params) return error_result("Error: Invalid parameters: " + params.error().full_message());
  if (params->paths.empty()) return error_result("Error: Must provide at least one path");
  auto answer = execute_summarize(*params, *working_dir, context, token);
  if (!answer) return error_result("Error: " + answer.error());
  return text_result(std::move(*answer));
}

base::Expected<std::string, std::string> SummarizeClient::execute_summarize(
    const SummarizeParams& params, const std::string& working_dir, const ToolCallContext& call,
    const base::CancellationToken& token) const {
  auto provider = context_.provider ? context_.provider->get() : nullptr;
  if (!provider) return std::unexpected("Provider not available");
  auto model_config = context_.model_config_for_call(call);
  if (!model_config) return std::unexpected(std::move(model_config.error()));

  const auto ignore = build_gitignore(working_dir);
  auto files = collect_files(params.paths, params.extensions, working_dir, ignore);
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->empty()) return std::unexpected("No files found matching the specified paths and extensions.");

  const auto prompt = build_prompt(*files, params.question, working_dir);
  std::size_t total_lines = 0;
  for (const auto& file : *files) total_lines += file.lines;

  const std::vector<conversation::Message> messages{conversation::Message::user().with_text(prompt)};
  auto reply = session_context::with_session_id(
      call.session_id, [&] { return provider->complete(*model_config, kSystemPrompt, messages, {}, token); });
  if (!reply) return std::unexpected("LLM call failed: " + reply.error().display());

  std::string answer;
  bool first = true;
  for (const auto& block : reply->first.content) {
    if (const auto* text = block.as<mcp::TextContent>()) {
      if (!first) answer += '\n';
      first = false;
      answer += text->text;
    }
  }
  answer += fmt::format("\n\n---\n*Analyzed {} files ({} lines)*", files->size(), total_lines);
  return answer;
}

}  // namespace nuvex::tools::summarize
