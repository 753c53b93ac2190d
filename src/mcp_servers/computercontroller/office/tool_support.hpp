#pragma once

// What the document tools share: their error answers, their one-text
// results, reading their arguments, and reading and replacing the files they
// work on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "jsonrpc/peer.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

using ToolAnswer = base::Expected<mcp::CallToolResult, mcp::ErrorData>;

inline std::unexpected<mcp::ErrorData> invalid_params(std::string message) {
  return std::unexpected(mcp::ErrorData{jsonrpc::kInvalidParams, std::move(message), {}});
}
inline std::unexpected<mcp::ErrorData> internal_error(std::string message) {
  return std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, std::move(message), {}});
}

inline mcp::CallToolResult text_result(std::string text) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{std::move(text), {}, {}});
  return result;
}

// The tool's parameter record read from the call's arguments; a value that
// does not fit is refused as invalid parameters, as the decoder words it.
template <class T>
base::Expected<T, mcp::ErrorData> read_arguments(const base::Json& arguments) {
  base::Json copy = arguments.is_null() ? base::Json::object() : arguments;
  using base::from_json;
  auto read = from_json(copy, base::Tag<T>{});
  if (!read) return invalid_params(read.error().message());
  return std::move(*read);
}

// The bytes of the file at `path`, or nullopt when it holds more than
// `limit`. The error of a failed read is the system's reason alone ("No such
// file or directory"); anything but a regular file or a link to one is
// refused at once ("Not a regular file").
base::Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

// Replaces the file at `path` (a link: the file it leads to) with `bytes`
// through a temporary file renamed over it, keeping its permission bits; a
// failure leaves the old file as it was. The folder must exist. The error
// is the system's reason alone.
base::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Whether anything exists at `path`; a failed look-up counts as nothing.
bool exists(const std::filesystem::path& path);

}  // namespace nuvex::mcp_servers::computercontroller::office
