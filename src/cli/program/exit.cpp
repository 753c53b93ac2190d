#include "cli/program/exit.hpp"

#include <string>

namespace nuvex::cli {

base::Error exit_with(int status) {
  return base::Error::of(ExitRequest{status}, "exit status " + std::to_string(status));
}

std::optional<int> requested_exit_status(const base::Error& error) {
  if (const auto* request = error.find<ExitRequest>()) return request->status;
  return std::nullopt;
}

}  // namespace nuvex::cli
