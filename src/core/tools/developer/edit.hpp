#pragma once

// The developer extension's `write` and `edit` tools, and the path and text
// rules they share with the ACP server's file tools.
//
// Both replace the file whole and safely: the new bytes go to a temporary
// file in the target's folder, which is synced and renamed over the target
// with the target's mode (a new file gets 0666 less the umask). A symbolic
// link is followed, and its target replaced, not the link. A file with
// several hard links, or in a folder that refuses the temporary file, is
// rewritten in place instead, the only way to keep the links or write at
// all. Writes and edits of one file in this process take turns, so an edit
// never loses another's change made between its read and its write.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::tools::developer {

struct FileWriteParams {
  std::string path;
  std::string content;

  static base::Json schema();
  bool operator==(const FileWriteParams&) const = default;
};
base::Result<FileWriteParams> from_json(base::Json& value, base::Tag<FileWriteParams>);

struct FileEditParams {
  std::string path;
  std::string before;
  std::string after;

  static base::Json schema();
  bool operator==(const FileEditParams&) const = default;
};
base::Result<FileEditParams> from_json(base::Json& value, base::Tag<FileEditParams>);

// The arguments of a read tool (the ACP server's; this extension has none).
struct FileReadParams {
  std::string path;
  std::optional<std::uint32_t> line{};  // 1-based
  std::optional<std::uint32_t> limit{};

  static base::Json schema();
  bool operator==(const FileReadParams&) const = default;
};
base::Result<FileReadParams> from_json(base::Json& value, base::Tag<FileReadParams>);

// Absolute paths as they are; others joined onto the working directory, else
// the current directory, else ".". Nothing else: no "~", no normalising, no
// confinement, no link resolution.
std::filesystem::path resolve_path(std::string_view path, const std::optional<std::filesystem::path>& working_dir);

// Lines are separated by "\n"; a "\r" before it belongs to the line ending;
// a final "\n" starts no further line. "" has 0 lines, "a\n" 1, "\n\n" 2.
std::size_t count_lines(std::string_view text);
std::vector<std::string_view> split_lines(std::string_view text);

// The lines around the 1-based `line`: `context` before and after, where
// they exist, joined by "\n".
std::string get_line_context(std::string_view content, std::size_t line, std::size_t context);

// `content` with the one occurrence of `before` replaced by `after`, or the
// message that helps to try again: where the several occurrences are, or the
// closest line and a numbered preview of the file when there is none.
base::Expected<std::string, std::string> string_replace(std::string_view content, std::string_view before,
                                                        std::string_view after);

class EditTools {
 public:
  // "Created <path> (<n> lines)" or "Wrote ...", or a failure result.
  mcp::CallToolResult file_write_with_cwd(const FileWriteParams& params,
                                          const std::optional<std::filesystem::path>& working_dir) const;
  // "Edited <path> (<n> lines -> <m> lines)", or a failure result; a failed
  // edit leaves the file as it was.
  mcp::CallToolResult file_edit_with_cwd(const FileEditParams& params,
                                         const std::optional<std::filesystem::path>& working_dir) const;
};

}  // namespace nuvex::tools::developer
