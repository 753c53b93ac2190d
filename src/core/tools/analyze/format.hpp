#pragma once

// The three views of the code-analysis tool as compact text for the model:
// the directory overview, the details of one file and the call graph around
// one symbol. "L" lines, "F" functions, "C" classes, "•N" called N times,
// "→" a call step; every line ends with a line feed. Paths are shown
// relative to the view's root (whole when outside it), invalid UTF-8
// replaced.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/tools/analyze/graph.hpp"
#include "core/tools/analyze/types.hpp"

namespace nuvex::tools::analyze {

struct TreeNode;

struct TreeDir {
  std::string name;
  std::vector<TreeNode> children;
};

struct TreeFile {
  std::string name;
  std::uint64_t lines = 0;
  std::uint64_t functions = 0;
  std::uint64_t classes = 0;
};

struct TreeNode {
  std::variant<TreeDir, TreeFile> entry;
};

// One file of the tree: the components of its path below the root and its
// analysis.
using TreeEntry = std::pair<std::vector<std::string>, const FileAnalysis*>;

// `max_depth` is the depth used for collecting (0: unlimited), `collected`
// the number of files collected, of which `files` could be analysed.
std::string format_structure(std::span<const FileAnalysis> files, const std::filesystem::path& root,
                             std::uint32_t max_depth, std::size_t collected);
std::string format_semantic(const FileAnalysis& file, const std::filesystem::path& root);
std::string format_focused(std::string_view symbol, const CallGraph& graph, std::uint32_t follow_depth,
                           std::size_t analyzed, const std::filesystem::path& root);

// Up to 10 items on the label's line, more one per line.
void format_symbol_list(std::string& out, std::string_view label, const std::vector<std::string>& items);
void format_chain_group(std::string& out, std::string_view label, const std::vector<Chain>& chains,
                        const std::filesystem::path& root);
// (production chains, test chains), each in the order given.
std::pair<std::vector<Chain>, std::vector<Chain>> partition_test_chains(std::vector<Chain> chains);
bool is_test_link(const ChainLink& link);

// `entries` sorted by their components.
std::vector<TreeNode> build_subtree(std::span<const TreeEntry> entries, std::size_t depth);
void render_tree(std::string& out, const std::vector<TreeNode>& nodes, std::size_t depth);

// `path` without `root` in front, compared component by component; `path`
// whole when it does not begin with `root`.
std::string relative_path(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace nuvex::tools::analyze
