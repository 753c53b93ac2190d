#include "render_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace nuvex::cli::output::render_testing {
namespace {

// Before any test asks for the colour decision: plain output everywhere in
// this process, unless it is a child run that sets its own colour variables.
const bool kPlainOutput = [] {
  if (std::getenv("NUVEX_RENDER_CHILD") == nullptr) {
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("CLICOLOR_FORCE");
  }
  return true;
}();

}  // namespace

const char* child_scenario() { return std::getenv("NUVEX_RENDER_CHILD"); }

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NUVEX_FIXTURES_DIR) + "/render/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace nuvex::cli::output::render_testing
