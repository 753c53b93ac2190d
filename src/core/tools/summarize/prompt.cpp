#include "core/tools/summarize/prompt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/utf8.hpp"

namespace nuvex::tools::summarize {

namespace fs = std::filesystem;

namespace {

// The path's parts as a prefix compares them: an empty part (a trailing
// "/") and "." parts say nothing.
std::vector<fs::path> parts(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

fs::path shown_path(const fs::path& path, const fs::path& working_dir) {
  const auto base = parts(working_dir);
  const auto full = parts(path);
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return path;
  fs::path rest;
  for (auto it = full.begin() + static_cast<std::ptrdiff_t>(base.size()); it != full.end(); ++it) rest /= *it;
  return rest;
}

}  // namespace

std::string build_prompt(std::span<const CollectedFile> files, std::string_view question, const fs::path& working_dir) {
  std::size_t total_lines = 0;
  for (const auto& file : files) total_lines += file.lines;
  std::string out = fmt::format("Answer this question: {}\n\n**Files** ({} files, {} total lines):\n\n", question,
                                files.size(), total_lines);
  for (const auto& file : files) {
    auto extension = file_extension(file.path);
    if (extension && !base::is_valid_utf8(*extension)) extension.reset();
    out += fmt::format("### {} ({} lines)\n~~~{}\n{}\n~~~\n\n", shown_path(file.path, working_dir).string(), file.lines,
                       extension.value_or(""), file.content);
  }
  return out;
}

}  // namespace nuvex::tools::summarize
