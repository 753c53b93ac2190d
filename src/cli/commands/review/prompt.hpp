#pragma once

// The three prompts of a review, assembled from fixed texts: the review
// prompt (shown by a dry run, sent to the single agent of the legacy mode),
// one check prompt per check child and one main-pass prompt per changed
// file. The child prompts end in the JSON contract that `parse_findings`
// reads back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/checks/checks.hpp"

namespace nuvex::cli::review {

struct EmbeddedPromptFile {
  std::string_view name;
  std::string_view text;
};

// The files compiled in from prompts/, in ascending byte order of their name.
std::span<const EmbeddedPromptFile> embedded_prompt_files();

// The base prompt used when no --prompt file is given.
std::string_view default_base_prompt();

// "## Reviewer instructions" and the trimmed instructions in front of
// `base`; `base` unchanged when they are absent or blank.
std::string prepend_instructions(std::string_view base, const std::optional<std::string>& instructions);

// Every "|" written as "\|", so a cell cannot end early in a Markdown table.
std::string escape_pipe(std::string_view text);

// The base prompt, the table and bodies of `checks` when there are any, and
// the fenced diff.
std::string build_review_prompt(std::string_view base, const std::vector<checks::Check>& checks, std::string_view diff,
                                const std::optional<std::string>& model,
                                const std::optional<std::string>& override_model,
                                std::optional<std::uint64_t> turn_limit);

std::string build_check_prompt(const checks::Check& check, std::string_view diff,
                               const std::optional<std::string>& instructions, std::uint64_t turn_limit);

std::string build_main_pass_prompt(std::string_view path, std::string_view file_diff, std::string_view base,
                                   const std::optional<std::string>& instructions, std::uint64_t turn_limit);

}  // namespace nuvex::cli::review
