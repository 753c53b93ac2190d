#pragma once

// A set of AWS credentials as a signer uses them.

#include <chrono>
#include <optional>
#include <string>

namespace nuvex::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // Temporary credentials end here; long-term keys carry none.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

}  // namespace nuvex::aws
