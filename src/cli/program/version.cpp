#include "cli/program/version.hpp"

namespace nuvex::cli {

std::string_view version() { return NUVEX_VERSION; }

}  // namespace nuvex::cli
