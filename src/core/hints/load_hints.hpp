#pragma once

// Finds the hint files that users keep beside their projects and in two
// global places, and puts their texts together for the system prompt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gitignore/gitignore.hpp"

namespace nuvex::hints::load_hints {

inline constexpr std::string_view GLOBAL_HINTS_HEADING = "\n### Global Hints\nThese are my global nuvex hints.\n";
inline constexpr std::string_view PROJECT_HINTS_HEADING =
    "### Project Hints\nThese are hints for working on the project in this directory.\n";
inline constexpr std::string_view AGENTS_MD = "AGENTS.md";

// The setting CONTEXT_FILE_NAMES, or ".nuvexhints" and "AGENTS.md" when it is
// unset or not a list of texts.
std::vector<std::string> get_context_filenames();

// `path` or its nearest ancestor holding an entry ".git" (links followed).
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& path);

// The directories from the git root down to the working directory; the
// working directory alone without a git root.
std::vector<std::filesystem::path> get_local_directories(const std::optional<std::filesystem::path>& git_root,
                                                         const std::filesystem::path& working_dir);

// The ".gitignore" files of the local directories, outermost first, every
// pattern taken relative to the working directory. Unreadable files and
// files with a bad line are left out.
gitignore::Gitignore build_gitignore(const std::filesystem::path& working_dir);
// The same with the git root already looked up (`find_git_root(working_dir)`).
gitignore::Gitignore build_gitignore(const std::filesystem::path& working_dir,
                                     const std::optional<std::filesystem::path>& git_root);

// The global and project hint text; empty when there is none.
std::string load_hint_files(const std::filesystem::path& working_dir, const std::vector<std::string>& names,
                            const gitignore::Gitignore& ignore);
std::string load_hint_files(const std::filesystem::path& working_dir, const std::vector<std::string>& names,
                            const gitignore::Gitignore& ignore, const std::optional<std::filesystem::path>& git_root);

// The hint text of `working_dir` as the system prompt takes it: the context
// file names from the settings, the ".gitignore" files and the hint files,
// with one look for the git root.
std::string load_hints(const std::filesystem::path& working_dir);

// The parent of `path_text` taken from the working directory when relative;
// a path naming a directory gives that directory's parent too.
std::optional<std::filesystem::path> resolve_to_parent_dir(std::string_view path_text,
                                                           const std::filesystem::path& working_dir);

}  // namespace nuvex::hints::load_hints
