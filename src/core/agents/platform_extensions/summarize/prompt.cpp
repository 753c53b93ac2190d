#include "core/agents/platform_extensions/summarize/prompt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace nuvex::agents::platform_extensions::summarize {

namespace fs = std::filesystem;

namespace {

fs::path shown_path(const fs::path& path, const fs::path& working_dir) {
  auto [base_end, path_it] = std::mismatch(working_dir.begin(), working_dir.end(), path.begin(), path.end());
  if (base_end != working_dir.end()) return path;
  fs::path rest;
  for (; path_it != path.end(); ++path_it) rest /= *path_it;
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

}  // namespace nuvex::agents::platform_extensions::summarize
