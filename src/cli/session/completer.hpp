#pragma once

// The prompt's Tab completion and its hint. Completion covers the slash
// commands, their flags and arguments, prompt names and argument keys,
// providers and models, modes, skills, and file names in plain text. It
// answers from the session's completion cache alone (never a provider, an
// extension or the network); only the installed skills are listed afresh.
// The hint on an empty line follows the cache's hint state, and typing
// resets that state.
//
// Threading: called on the input thread; the cache's lock is held only while
// one completion or hint reads (or resets) it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/session/completion_cache.hpp"
#include "term/line_editor.hpp"

namespace nuvex::cli {

// The names of the skills installed for a working directory (an empty path
// when the current one cannot be read).
using SkillLister = std::function<std::vector<std::string>(const std::filesystem::path& working_dir)>;
// Installs the lister "/skills " completes from; returns the previous one.
// Until one is installed the names come from skill discovery.
SkillLister set_skill_lister(SkillLister lister);

class NuvexCompleter {
 public:
  NuvexCompleter(CompletionCacheHandle cache, char newline_key);

  base::Result<term::Completion> complete(std::string_view line, std::size_t cursor) const;
  std::optional<std::string> hint(std::string_view line, std::size_t cursor) const;
  // The hint dimmed where the terminal shows styles.
  std::string highlight_hint(std::string_view hint) const;

  // Makes this the editor's completer, hinter and hint style.
  void attach(term::LineEditor& editor) const;

  const CompletionCacheHandle& cache() const { return cache_; }

 private:
  term::Completion complete_slash_commands(std::string_view line) const;
  term::Completion complete_prompt_names(std::string_view line) const;
  term::Completion complete_argument_keys(std::string_view line) const;
  term::Completion complete_model_line(std::string_view line) const;
  term::Completion models_completion_from_cache(std::string_view provider, std::string_view prefix,
                                                std::size_t line_length) const;
  term::Completion complete_skill_names(std::string_view line) const;

  CompletionCacheHandle cache_;
  char newline_key_;
};

// The hint on an empty line for a hint state.
std::string empty_line_hint(HintState state, char newline_key);

}  // namespace nuvex::cli
