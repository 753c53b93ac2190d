#pragma once

// The top-of-mind extension: a text of the user's choosing, and the content
// of a file of theirs, put into the model's context on every turn. Both
// settings and the file are read anew each turn.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::tom {

// The most bytes each part of the text keeps; also the most bytes read of
// the file.
inline constexpr std::size_t kMaxPartSize = 65536;

// The text itself when it fits in `kMaxPartSize` bytes; else its longest
// beginning of whole characters that fits (an ill-formed sequence counts as
// characters the way `base::decode_code_point` reads it).
std::string truncate_to_limit(std::string_view text);
// At most `kMaxPartSize` bytes from the file's start, as UTF-8 text with each
// ill-formed sequence (a character the bound cuts among them) replaced by
// one U+FFFD; nothing when the file cannot be read.
std::optional<std::string> read_bounded(const std::filesystem::path& path);

class TomClient : public PlatformClient {
 public:
  // Keeps nothing of the context.
  explicit TomClient(const PlatformExtensionContext& context);

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;
  std::optional<std::string> get_moim(const std::string& session_id, std::span<const mcp::Tool> tools) override;
};

}  // namespace nuvex::tools::tom
