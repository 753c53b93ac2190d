#pragma once

// The shell scripts of `nuvex term init`, compiled in from templates/: one
// script per shell and, for bash, zsh and nu, the handler of unknown
// commands ("<shell>_not_found.<ext>").

#include <span>
#include <string_view>

namespace nuvex::cli::term_command {

struct ShellTemplateFile {
  std::string_view name;
  std::string_view text;
};

// Every embedded file in ascending byte order of its name.
std::span<const ShellTemplateFile> shell_template_files();

}  // namespace nuvex::cli::term_command
