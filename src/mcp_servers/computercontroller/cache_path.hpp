#pragma once

// Where the computer controller keeps its screenshots (and, below it, the
// images the PDF tool extracts).

#include <filesystem>
#include <string_view>

namespace nuvex::mcp_servers::computercontroller {

// "computer_controller" in the per-user cache folder; the system temporary
// folder itself when there is no home folder to put one in. Not created here.
std::filesystem::path default_cache_dir();

// `cache_dir`/<prefix>_<local time as %Y%m%d_%H%M%S>.<extension>. Two calls
// within the same second give the same path.
std::filesystem::path get_cache_path(const std::filesystem::path& cache_dir, std::string_view prefix,
                                     std::string_view extension);

}  // namespace nuvex::mcp_servers::computercontroller
