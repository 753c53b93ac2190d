#include "core/hints/subdirectory_hints.hpp"

#include <algorithm>
#include <system_error>

#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "core/hints/import_files.hpp"
#include "core/hints/load_hints.hpp"

namespace nuvex::hints {

namespace fs = std::filesystem;

SubdirectoryHintTracker::SubdirectoryHintTracker() : SubdirectoryHintTracker(load_hints::get_context_filenames()) {}

SubdirectoryHintTracker::SubdirectoryHintTracker(std::vector<std::string> hint_file_names)
    : hint_file_names_(std::move(hint_file_names)) {}

void SubdirectoryHintTracker::record_tool_arguments(const std::optional<base::Json>& arguments,
                                                    const fs::path& working_dir) {
  if (!arguments || !arguments->is_object()) return;
  auto note = [&](std::string_view text) {
    if (auto dir = load_hints::resolve_to_parent_dir(text, working_dir)) pending_.push_back(std::move(*dir));
  };
  if (auto path = arguments->find("path"); path != arguments->end() && path->is_string())
    note(path->get_ref<const std::string&>());
  auto command = arguments->find("command");
  if (command == arguments->end() || !command->is_string()) return;
  auto words = base::split_shell_words(command->get_ref<const std::string&>(), {.comments = true});
  if (!words) return;
  for (const auto& word : *words) {
    if (word.empty() || word.starts_with('-')) continue;
    if (word.find_first_of("/.") == std::string::npos) continue;
    note(word);
  }
}

std::vector<std::pair<std::string, std::string>> SubdirectoryHintTracker::load_new_hints(const fs::path& working_dir) {
  std::vector<fs::path> taken = std::exchange(pending_, {});
  if (taken.empty()) return {};
  std::error_code ec;
  fs::path cwd = fs::canonical(working_dir, ec);
  if (ec) return {};

  std::vector<std::pair<std::string, std::string>> sections;
  for (const auto& noted : taken) {
    fs::path dir = fs::canonical(noted, ec);
    if (ec || dir == cwd || !import_files::lies_within(dir, cwd) || loaded_.contains(dir)) continue;
    if (fs::is_directory(dir, ec)) {
      std::vector<fs::path> chain;
      for (fs::path d = dir; d != cwd && import_files::lies_within(d, cwd); d = d.parent_path()) chain.push_back(d);
      std::ranges::reverse(chain);
      fs::path boundary = load_hints::find_git_root(cwd).value_or(cwd);
      auto ignore = gitignore::Gitignore::empty(cwd);
      std::vector<std::string> texts;
      for (const auto& d : chain) {
        for (const auto& name : hint_file_names_) {
          fs::path file = d / name;
          if (!fs::is_regular_file(file, ec)) continue;
          import_files::VisitedSet visited;
          std::string text = import_files::read_referenced_files(file, boundary, visited, 0, ignore);
          if (!text.empty()) texts.push_back(std::move(text));
        }
      }
      if (!texts.empty()) {
        std::string shown = base::to_valid_utf8(dir.native());
        std::string text = "### Subdirectory Hints (" + shown + ")\n";
        for (const auto& t : texts) {
          if (&t != &texts.front()) text += '\n';
          text += t;
        }
        sections.emplace_back(std::string(SUBDIR_HINTS_KEY_PREFIX) + shown, std::move(text));
      }
    }
    loaded_.insert(std::move(dir));
  }
  return sections;
}

}  // namespace nuvex::hints
