#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "cmdline/command.hpp"
#include "cmdline/matches.hpp"

// Parsing a command line against a command tree. Parsing never prints and
// never ends the process: it returns the matches, or an outcome telling the
// caller what to print where and with which exit status (help and version:
// standard output, status 0; usage errors and a required subcommand's help:
// standard error, status 2).
namespace nuvex::cmdline {

enum class OutputStream { Stdout, Stderr };

struct Outcome {
  int status = 0;
  std::string text{};
  OutputStream stream = OutputStream::Stdout;
};

struct ParseOptions {
  // The name shown in usage lines. When absent, the file-name part of the
  // program path (argv[0]) when it is valid UTF-8, else the root's name.
  std::optional<std::string> bin_name{};
  // Add terminal styles (bold headings, red "error:") to text bound for
  // each stream; the caller knows whether that stream is a terminal.
  bool style_stdout = false;
  bool style_stderr = false;
};

using ParseResult = base::Expected<Matches, Outcome>;

// `argv` as the process got it: argv[0] is the program path.
ParseResult parse(const Command& root, const std::vector<std::string>& argv, const ParseOptions& options = {});
ParseResult parse(const Command& root, int argc, const char* const* argv, const ParseOptions& options = {});

// A usage error raised after parsing (for example by a reader that finds the
// matches lacking a value): "error: <message>", the root's usage line and the
// hint, on standard error with status 2.
Outcome error_outcome(const Command& root, std::string_view message, const ParseOptions& options = {});

}  // namespace nuvex::cmdline
