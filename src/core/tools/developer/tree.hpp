#pragma once

// The developer extension's `tree` tool: a directory's folders and files
// down to a depth, indented by level, each with its line count (a folder's is
// the sum over what is listed beneath it). Hidden entries and what git's
// ignore files exclude are left out, in repositories or not.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/record.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::tools::developer {

inline constexpr std::uint32_t kDefaultTreeDepth = 2;

struct TreeParams {
  std::string path;
  // How deep to list; 0 is no limit.
  std::uint32_t depth = kDefaultTreeDepth;

  static base::Json schema();
  bool operator==(const TreeParams&) const = default;
};
// An absent `depth` is the default; null is refused like any other non-number.
base::Result<TreeParams> from_json(base::Json& value, base::Tag<TreeParams>);

struct DirectoryNode {
  // Both ordered by the bytes of the names.
  std::map<std::string, DirectoryNode> children;
  std::map<std::string, std::uint64_t> files;
  std::uint64_t total_lines = 0;

  // Fills `total_lines` here and below; returns this node's.
  std::uint64_t compute_total_lines();
  // At every level the folders, each followed by its subtree, then the files;
  // two spaces of indentation per level, no line for the node itself.
  void render_into(std::size_t level, std::string& out) const;
};

// "[n]" below 1000, else "[<n / 1000>K]".
std::string count_label(std::uint64_t count);

// The lines of a file by the edit tools' rules, counted as it streams in; 0
// when it cannot be read or is not UTF-8.
std::uint64_t count_file_lines(const std::filesystem::path& path);

class TreeTool {
 public:
  // The path resolved like the edit tools' paths.
  mcp::CallToolResult tree_with_cwd(const TreeParams& params,
                                    const std::optional<std::filesystem::path>& working_dir) const;
  mcp::CallToolResult tree_at(const std::filesystem::path& path, std::uint32_t depth) const;
};

}  // namespace nuvex::tools::developer
