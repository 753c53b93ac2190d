#include "cli/session/output/render_support.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace nuvex::cli::output {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::size_t> stdout_terminal_width() {
  if (!stdout_is_terminal()) return std::nullopt;
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

}  // namespace nuvex::cli::output
