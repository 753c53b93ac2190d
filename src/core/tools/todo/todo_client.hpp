#pragma once

// The to-do extension: one tool that replaces the session's planning pad,
// and the pad handed back as per-turn text. The pad lives in the session's
// extension data, so every agent serving the session shares it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::todo {

inline constexpr std::string_view kTodoWrite = "todo_write";
inline constexpr std::uint64_t kDefaultMaxChars = 50000;

// NUVEX_TODO_MAX_CHARS from the environment as it is now: an unsigned
// decimal (a leading "+" allowed), else the default; 0 is no limit.
std::uint64_t max_chars();

class TodoClient : public PlatformClient {
 public:
  explicit TodoClient(PlatformExtensionContext context);

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;
  // The pad for this turn; nothing when the session cannot be read.
  std::optional<std::string> get_moim(const std::string& session_id, std::span<const mcp::Tool> tools) override;

 private:
  // "Updated (<n> chars)", or the failure text after "Error: ".
  base::Expected<std::string, std::string> handle_write_todo(const ToolCallContext& context,
                                                             const std::optional<base::Json>& arguments);

  PlatformExtensionContext context_;
};

}  // namespace nuvex::tools::todo
