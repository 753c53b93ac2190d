#pragma once

// The shell tool's names for the shell choice and the login-shell PATH probe,
// which hooks share and which therefore live with the child-process helpers.

#include "core/subprocess/login_shell.hpp"

namespace nuvex::tools::developer {

using subprocess::last_non_empty_line;
using subprocess::login_path_command;
using subprocess::login_probe_argv;
using subprocess::resolve_login_shell_path;
using subprocess::shell_display_name;
using subprocess::ShellHost;
using subprocess::unix_shell;

}  // namespace nuvex::tools::developer
