#include "core/tools/tom/tom_client.hpp"

#include <fcntl.h>

#include <vector>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/tools/context.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::tools::tom {

namespace {

// A text setting as the store holds it; an unreadable one counts as unset.
std::optional<std::string> text_setting(std::string_view key) {
  auto value = config::Config::global().get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// "~" alone or before a separator names the home directory.
std::filesystem::path expand_home(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = config::Paths::home_dir()) return path.size() == 1 ? *home : *home / path.substr(2);
  }
  return path;
}

}  // namespace

std::string truncate_to_limit(std::string_view text) {
  if (text.size() <= kMaxPartSize) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + base::decode_code_point(text, end).size;
    if (next > kMaxPartSize) break;
    end = next;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> read_bounded(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO without a writer reads as empty instead of
  // holding the turn.
  auto fd = base::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto bytes = base::read_to_end(fd->get(), kMaxPartSize);
  if (!bytes) return std::nullopt;
  return base::to_valid_utf8(*bytes);
}

// It serves no tools, so it announces no capability at all.
TomClient::TomClient(const PlatformExtensionContext&)
    : PlatformClient({.name = "tom", .title = "Top Of Mind", .capabilities = base::Json::object()}) {}

mcp_client::ServiceResult<mcp::ListToolsResult> TomClient::list_tools(const std::string&, std::optional<std::string>,
                                                                      const base::CancellationToken&) {
  return mcp::ListToolsResult{};
}

mcp_client::ServiceResult<mcp::CallToolResult> TomClient::call_tool(const ToolCallContext&, const std::string& name,
                                                                    std::optional<base::Json>,
                                                                    const base::CancellationToken&) {
  return error_result("tom has no tools (called: " + name + ")");
}

std::optional<std::string> TomClient::get_moim(const std::string&, std::span<const mcp::Tool>) {
  std::vector<std::string> parts;
  if (auto text = text_setting("NUVEX_MOIM_MESSAGE_TEXT"); text && !base::trim_white_space(*text).empty())
    parts.push_back(truncate_to_limit(*text));
  if (auto file = text_setting("NUVEX_MOIM_MESSAGE_FILE")) {
    if (auto content = read_bounded(expand_home(*file))) {
      auto part = truncate_to_limit(*content);
      if (!base::trim_white_space(part).empty()) parts.push_back(std::move(part));
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) out += "\n" + parts[i];
  return out;
}

}  // namespace nuvex::tools::tom
