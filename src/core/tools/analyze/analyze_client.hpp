#pragma once

// The code-analysis extension: one read-only tool, "analyze", that indexes
// source code with tree-sitter and answers with a directory overview, the
// details of one file or the call graph around one symbol. Every call stands
// alone: collect, parse in parallel, link, render, and refuse a view past
// the output limit unless forced. The client holds no state between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/analyze/analyze_params.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::analyze {

inline constexpr std::string_view kAnalyzeTool = "analyze";
// Bytes of view text returned without `force`.
inline constexpr std::size_t kOutputLimit = 50000;

class AnalyzeClient : public PlatformClient {
 public:
  explicit AnalyzeClient(const PlatformExtensionContext& context);

  static mcp::Tool tool();

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  // Never fails: every failure is an in-band error result.
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

  // The regular files below `root` that the ignore rules keep (hidden
  // entries skipped, .gitignore only inside a repository, links not
  // followed), at most `max_depth` levels down (0: no limit), in walk order.
  static std::vector<std::filesystem::path> collect_files(const std::filesystem::path& root, std::uint32_t max_depth);
  // The view text as a result: refused when longer than the limit unless
  // `force` is set.
  static mcp::CallToolResult finish(std::string text, bool force);

 private:
  static std::string structure_mode(const std::filesystem::path& root, const AnalyzeParams& params);
  static std::string focused_mode(const std::filesystem::path& path, bool is_file, const AnalyzeParams& params);
};

}  // namespace nuvex::tools::analyze
