#include "platform/clipboard.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace nuvex::platform {

namespace {

struct Helper {
  const char* display_variable;
  std::vector<std::string> command;
};

bool has_display(const char* name) {
  auto value = base::env_utf8(name);
  return value && !value->empty();
}

// The helpers stay behind to serve the selection, so their output goes to
// /dev/null: a captured stream would keep the run open until they quit.
base::Result<void> run_helper(const std::vector<std::string>& command, std::string_view text) {
  base::ProcessSpec spec{.program = command.front(),
                         .args = std::vector<std::string>(command.begin() + 1, command.end()),
                         .stdout_mode = base::OutputMode::Discard,
                         .stderr_mode = base::OutputMode::Discard,
                         .stdin_data = std::string(text),
                         .timeout = std::chrono::seconds(5)};
  auto ran = base::run_process(spec);
  if (!ran) return std::unexpected(std::move(ran).error());
  if (!ran->status.success()) return base::fail(fmt::format("{} failed", command.front()));
  return {};
}

}  // namespace

base::Result<void> copy_to_clipboard(std::string_view text) {
  const std::vector<Helper> helpers = {
      {"WAYLAND_DISPLAY", {"wl-copy"}},
      {"DISPLAY", {"xclip", "-selection", "clipboard"}},
  };
  std::string last_error = "no display to hold a clipboard";
  for (const auto& helper : helpers) {
    if (!has_display(helper.display_variable)) continue;
    if (!base::find_executable(helper.command.front())) {
      last_error = fmt::format("{} is not installed", helper.command.front());
      continue;
    }
    auto copied = run_helper(helper.command, text);
    if (copied) return {};
    last_error = copied.error().message();
  }
  return base::fail(std::move(last_error));
}

}  // namespace nuvex::platform
