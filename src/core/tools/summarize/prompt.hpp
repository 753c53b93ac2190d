#pragma once

// The user message of a summary: the question, then each collected file in
// a fenced block under its path.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/tools/summarize/collect.hpp"

namespace nuvex::tools::summarize {

inline constexpr std::string_view kSystemPrompt =
    "You are an assistant that analyzes content and provides clear, concise summaries focused on answering the "
    "user's specific question. Be specific and reference relevant parts of the content when helpful.";

// Paths are shown relative to `working_dir` as the caller gave it, or whole
// when they do not lie under it.
std::string build_prompt(std::span<const CollectedFile> files, std::string_view question,
                         const std::filesystem::path& working_dir);

}  // namespace nuvex::tools::summarize
