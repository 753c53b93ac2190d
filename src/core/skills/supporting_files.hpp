#pragma once

// A skill's supporting file loaded into the conversation: read through the
// contained file access (no link followed below the skill folder) and cut
// to the tool-response limit, header and footer included.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::skills {

// The setting that bounds one tool response, in characters.
inline constexpr std::string_view kMaxToolResponseSizeKey = "NUVEX_MAX_TOOL_RESPONSE_SIZE";
inline constexpr std::uint64_t kDefaultMaxToolResponseSize = 200000;
// The setting's value, or the default when it is unset or unreadable. Tool
// results over it are saved to a file instead of passed on whole.
std::uint64_t max_tool_response_size();

// "# Loaded: <display name>", an empty line, the file's text, and a footer
// saying it was loaded. `display_name` is what was asked for, such as
// "skill-name/path". Fails when the whole would exceed the limit.
base::Result<std::string> load_supporting_file(const std::filesystem::path& skill_folder,
                                               const std::filesystem::path& relative, std::string_view display_name);

}  // namespace nuvex::skills
