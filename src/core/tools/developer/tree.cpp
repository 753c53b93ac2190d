#include "core/tools/developer/tree.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "core/tools/developer/edit.hpp"
#include "core/tools/platform_client.hpp"
#include "gitignore/walker.hpp"
#include "json_schema/builder.hpp"

namespace nuvex::tools::developer {

namespace fs = std::filesystem;
using base::Json;
using base::Result;

namespace {

// Where the last character of `bytes` begins when it is cut off by the end
// of the buffer; `bytes.size()` when the buffer ends on a whole character.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t end = bytes.size();
  for (std::size_t i = end; i > 0 && end - i < 4; --i) {
    const auto b = static_cast<unsigned char>(bytes[i - 1]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return i - 1 + length > end ? i - 1 : end;
  }
  return end;
}

DirectoryNode& node_at(DirectoryNode& root, const fs::path& relative) {
  DirectoryNode* node = &root;
  for (const fs::path& part : relative) node = &node->children[base::to_valid_utf8(part.native())];
  return *node;
}

}  // namespace

Json TreeParams::schema() {
  return json_schema::RecordSchema("TreeParams")
      .field("path", json_schema::string())
      .optional_field("depth", json_schema::integer().format("uint32").default_value(kDefaultTreeDepth).minimum(0))
      .json();
}

namespace {

constexpr auto kTreeParamsFields =
    base::codec::record<TreeParams>("TreeParams", base::codec::required("path", &TreeParams::path),
                                    base::codec::defaulted("depth", &TreeParams::depth))
        .objects_only()
        .in_table_order();

}  // namespace

Result<TreeParams> from_json(Json& value, base::Tag<TreeParams>) { return base::codec::read(kTreeParamsFields, value); }

std::uint64_t DirectoryNode::compute_total_lines() {
  std::uint64_t total = 0;
  for (auto& [name, child] : children) total += child.compute_total_lines();
  for (const auto& [name, lines] : files) total += lines;
  total_lines = total;
  return total;
}

void DirectoryNode::render_into(std::size_t level, std::string& out) const {
  const std::string indent(level * 2, ' ');
  for (const auto& [name, child] : children) {
    out += fmt::format("{}{}/  {}\n", indent, name, count_label(child.total_lines));
    child.render_into(level + 1, out);
  }
  for (const auto& [name, lines] : files) out += fmt::format("{}{}  {}\n", indent, name, count_label(lines));
}

std::string count_label(std::uint64_t count) {
  return count < 1000 ? fmt::format("[{}]", count) : fmt::format("[{}K]", count / 1000);
}

std::uint64_t count_file_lines(const fs::path& path) {
  auto opened = base::open_file(path, O_RDONLY);
  if (!opened) return 0;
  const int fd = opened->get();
  // Room for a cut-off character carried over from the read before.
  std::vector<char> buffer(std::size_t{1} << 16);
  std::size_t carried = 0;
  std::uint64_t feeds = 0;
  char last = '\n';
  bool empty = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data() + carried, buffer.size() - carried);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    const std::string_view fresh(buffer.data() + carried, static_cast<std::size_t>(n));
    feeds += static_cast<std::uint64_t>(std::count(fresh.begin(), fresh.end(), '\n'));
    last = fresh.back();
    empty = false;
    const std::string_view bytes(buffer.data(), carried + fresh.size());
    const std::size_t whole = incomplete_tail(bytes);
    if (!base::is_valid_utf8(bytes.substr(0, whole))) return 0;
    carried = bytes.size() - whole;
    std::memmove(buffer.data(), buffer.data() + whole, carried);
  }
  if (carried > 0) return 0;  // the file ends inside a character
  if (empty) return 0;
  return feeds + (last == '\n' ? 0 : 1);
}

mcp::CallToolResult TreeTool::tree_with_cwd(const TreeParams& params,
                                            const std::optional<fs::path>& working_dir) const {
  return tree_at(resolve_path(params.path, working_dir), params.depth);
}

mcp::CallToolResult TreeTool::tree_at(const fs::path& path, std::uint32_t depth) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return error_result("Path does not exist: " + path.string());
  if (!S_ISDIR(st.st_mode)) return error_result("Path is not a directory: " + path.string());

  gitignore::WalkOptions options{
      .max_depth = depth == 0 ? std::nullopt : std::optional<std::size_t>(std::size_t{depth} + 1),
      .skip_hidden = true,
      .git_ignore_outside_repository = true,
  };
  DirectoryNode root;
  gitignore::walk(path, options, [&](const gitignore::WalkEntry& entry) {
    if (entry.kind == gitignore::EntryKind::Directory) {
      node_at(root, entry.relative);
    } else if (entry.kind == gitignore::EntryKind::File) {
      node_at(root, entry.relative.parent_path()).files[base::to_valid_utf8(entry.relative.filename().native())] =
          count_file_lines(entry.path);
    }
  });
  root.compute_total_lines();
  std::string text;
  root.render_into(0, text);
  if (text.empty()) text = "(empty directory)";
  return text_result(std::move(text));
}

}  // namespace nuvex::tools::developer
