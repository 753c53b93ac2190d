#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "term/line_editor.hpp"

// File-name completion for a line editor: the path before the cursor (the
// text after the last unescaped blank, quote or shell operator) is completed
// from the entries of its folder, relative to `base_dir` unless it is
// absolute or starts with "~/". Directories get a "/" after their name;
// blanks and the other break characters in a replacement are escaped with a
// backslash, as a shell would read them. Candidates come in name order; a
// folder that cannot be read gives none.
namespace nuvex::term {

base::Result<Completion> complete_file_name(std::string_view line, std::size_t cursor,
                                            const std::filesystem::path& base_dir = {});

}  // namespace nuvex::term
