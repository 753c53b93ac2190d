#include "cli/session/output/status_hook.hpp"

#include <thread>

#include "base/process.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli::output {

void run_status_hook(std::string_view status) {
  auto command = config::Config::global().get_param<std::string>("NUVEX_STATUS_HOOK");
  if (!command || command->empty()) return;
  start_status_hook(std::move(*command), std::string(status));
}

void start_status_hook(std::string command, std::string status) {
  // The thread owns its two strings and shares nothing else with the session.
  std::thread([command = std::move(command), status = std::move(status)] {
    base::ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", command + " " + status};
    spec.stdout_mode = base::OutputMode::Discard;
    spec.stderr_mode = base::OutputMode::Discard;
    (void)base::run_process(spec);
  }).detach();
}

}  // namespace nuvex::cli::output
