#pragma once

// A loaded skill as the model reads it: heading, description, the body with
// its argument placeholders ($ARGUMENTS, $ARGUMENTS[n], $n, $name) filled,
// and where its supporting files are.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::skills {

// The documentation that belongs to the program at `program`: the folder
// `cmake --install` puts beside it (<prefix>/share/doc/nuvex, holding
// README.md and docs/) when it is there, else, for a program in the build
// tree, the source tree, which holds the same two; otherwise still the
// installed folder.
std::filesystem::path docs_root_beside(const std::filesystem::path& program);

// Where the documentation guide points when NUVEX_DOCS_ROOT is unset: the
// documentation of the running program.
std::string default_docs_root();

// The body with its placeholders replaced; a body without any gets the
// argument text appended after an empty line. Fails only on an unclosed
// quote, and only when there are placeholders to fill.
base::Result<std::string> apply_skill_arguments(std::string_view content, std::string_view arguments,
                                                const std::vector<std::string>& declared_names);

base::Result<std::string> loaded_skill_context_with_args(const protocol_types::SourceEntry& skill,
                                                         const std::optional<std::string>& arguments);

}  // namespace nuvex::skills
