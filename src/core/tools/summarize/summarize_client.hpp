#pragma once

// The summarize extension: one tool, "summarize", that reads chosen files
// and folders below the working directory and has the session's model
// answer a question about them in one call, so that only the answer enters
// the conversation.

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::summarize {

inline constexpr std::string_view kExtensionName = "summarize";

struct SummarizeParams {
  std::vector<std::string> paths;
  std::string question;
  std::optional<std::vector<std::string>> extensions;
};

// A missing or ill-typed member fails with the record reader's text.
base::Result<SummarizeParams> read_summarize_params(base::Json arguments);

class SummarizeClient : public PlatformClient {
 public:
  explicit SummarizeClient(PlatformExtensionContext context);

  static mcp::Tool tool();

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

  // The answer with its footer, or the failure text (without "Error: ").
  base::Expected<std::string, std::string> execute_summarize(const SummarizeParams& params,
                                                             const std::string& working_dir,
                                                             const ToolCallContext& call,
                                                             const base::CancellationToken& token) const;

 private:
  PlatformExtensionContext context_;
};

}  // namespace nuvex::tools::summarize
