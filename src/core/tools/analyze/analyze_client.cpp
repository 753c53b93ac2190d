#include "core/tools/analyze/analyze_client.hpp"

#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "base/utf8.hpp"
#include "core/tools/analyze/format.hpp"
#include "core/tools/analyze/graph.hpp"
#include "core/tools/analyze/parser.hpp"
#include "core/tools/context.hpp"
#include "gitignore/walker.hpp"

namespace nuvex::tools::analyze {

namespace {

using base::Json;
namespace fs = std::filesystem;

constexpr std::string_view kInstructions =
    "Index code structure via tree-sitter. Use to navigate or summarize an unfamiliar\n"
    "and large codebase. Returns one of three views:\n"
    "\n"
    "  1) Directory path \u2192 file tree with LOC, function, and class counts\n"
    "     (depth-limited).\n"
    "  2) File path \u2192 list of functions (with signatures), classes, imports,\n"
    "     and call counts. Functions called >3x are marked \u2022N.\n"
    "  3) Any path + `focus` \u2192 incoming/outgoing call graph for a symbol\n"
    "     (case-sensitive).\n"
    "\n"
    "For large codebases, delegate analysis to a subagent and retain only the summary.\n";

constexpr std::string_view kDescription =
    "Analyze code structure in 3 modes: 1) Directory overview - file tree with LOC/function/class counts to "
    "max_depth. 2) File details - functions, classes, imports. 3) Symbol focus - call graphs across directory to "
    "max_depth (requires file or directory path, case-sensitive). Typical flow: directory \u2192 files \u2192 "
    "symbols. Functions called >3x show \u2022N.";

// The folder a file's paths are shown relative to.
fs::path parent_or_self(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : path; }

}  // namespace

AnalyzeClient::AnalyzeClient(const PlatformExtensionContext&)
    : PlatformClient({.name = "analyze", .title = "Analyze", .instructions = std::string(kInstructions)}) {}

mcp::Tool AnalyzeClient::tool() {
  mcp::Tool tool;
  tool.name = std::string(kAnalyzeTool);
  tool.description = std::string(kDescription);
  tool.input_schema = analyze_params_schema();
  tool.annotations = tool_annotations({.title = "Analyze", .read_only = true, .idempotent = true});
  return tool;
}

mcp_client::ServiceResult<mcp::ListToolsResult> AnalyzeClient::list_tools(const std::string&,
                                                                          std::optional<std::string>,
                                                                          const base::CancellationToken&) {
  mcp::ListToolsResult result;
  result.tools.push_back(tool());
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> AnalyzeClient::call_tool(const ToolCallContext& context,
                                                                        const std::string& name,
                                                                        std::optional<Json> arguments,
                                                                        const base::CancellationToken&) {
  if (name != kAnalyzeTool) return error_result("Error: Unknown tool: " + name);
  if (!arguments) return error_result("Error: Missing arguments");
  auto params = read_analyze_params(std::move(*arguments));
  if (!params) return error_result("Error: Failed to parse arguments: " + params.error().full_message());

  fs::path path(params->path);
  if (path.is_relative() && context.working_dir) path = *context.working_dir / path;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return error_result("Error: path not found: " + base::to_valid_utf8(path.string()));
  const bool is_file = fs::is_regular_file(status);

  if (params->focus) return finish(focused_mode(path, is_file, *params), params->force);
  if (!is_file) return finish(structure_mode(path, *params), params->force);
  auto analysis = analyze_path(path);
  if (!analysis)
    return error_result("Error: could not analyze " + base::to_valid_utf8(path.string()) +
                        " (unsupported language or binary file)");
  return finish(format_semantic(*analysis, parent_or_self(path)), params->force);
}

namespace {

// The files below `root` that the analysis reads, in walk order.
void walk_files(const fs::path& root, std::uint32_t max_depth, const std::function<void(fs::path)>& add) {
  gitignore::WalkOptions options;
  if (max_depth != 0) options.max_depth = max_depth;
  options.skip_hidden = true;
  options.git_ignore_outside_repository = false;
  gitignore::walk(root, options, [&](const gitignore::WalkEntry& entry) {
    if (entry.kind == gitignore::EntryKind::File) add(entry.path);
  });
}

// Those files, parsed while the walk goes on.
SourceAnalysis analyze_tree(const fs::path& root, std::uint32_t max_depth, Extract extract) {
  return analyze_source([&](const std::function<void(fs::path)>& add) { walk_files(root, max_depth, add); }, extract);
}

}  // namespace

std::vector<fs::path> AnalyzeClient::collect_files(const fs::path& root, std::uint32_t max_depth) {
  std::vector<fs::path> files;
  walk_files(root, max_depth, [&](fs::path path) { files.push_back(std::move(path)); });
  return files;
}

std::string AnalyzeClient::structure_mode(const fs::path& root, const AnalyzeParams& params) {
  const auto analysis = analyze_tree(root, params.max_depth, Extract::outline);
  return format_structure(analysis.files, root, params.max_depth, analysis.collected);
}

std::string AnalyzeClient::focused_mode(const fs::path& path, bool is_file, const AnalyzeParams& params) {
  const auto analysis =
      is_file ? SourceAnalysis{.files = analyze_paths(std::vector<fs::path>{path}, Extract::graph), .collected = 1}
              : analyze_tree(path, params.max_depth, Extract::graph);
  const auto graph = CallGraph::build(analysis.files);
  return format_focused(*params.focus, graph, params.follow_depth, analysis.files.size(),
                        is_file ? parent_or_self(path) : path);
}

mcp::CallToolResult AnalyzeClient::finish(std::string text, bool force) {
  if (text.size() > kOutputLimit && !force)
    return error_result(fmt::format(
        "Output too large ({} chars, limit {}). Use `force: true` to override, or narrow scope with max_depth/focus.",
        text.size(), kOutputLimit));
  return text_result(std::move(text));
}

}  // namespace nuvex::tools::analyze
