#include "cmdline/parse.hpp"

#include <cstdio>

namespace nuvex::cmdline {

ParseResult parse(const Command& root, const std::vector<std::string>& argv, const ParseOptions& options) {
  (void)argv;
  (void)options;
  Matches m;
  m.set_command_name(root.name);
  return m;
}

ParseResult parse(const Command& root, int argc, const char* const* argv, const ParseOptions& options) {
  std::vector<std::string> args(argv, argv + argc);
  return parse(root, args, options);
}

Outcome error_outcome(const Command& root, std::string_view message, const ParseOptions& options) {
  (void)root;
  (void)options;
  return Outcome{.status = 2, .text = "error: " + std::string(message) + "\n", .stream = OutputStream::Stderr};
}

void print_outcome(const Outcome& outcome) {
  std::FILE* f = outcome.stream == OutputStream::Stdout ? stdout : stderr;
  std::fwrite(outcome.text.data(), 1, outcome.text.size(), f);
  std::fflush(f);
}

}  // namespace nuvex::cmdline
