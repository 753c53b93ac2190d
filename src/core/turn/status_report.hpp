#pragma once

// The `/status` report, worded once for every engine that answers the
// command.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "provider_types/conversation/permission.hpp"

namespace nuvex::turn {

struct StatusFacts {
  std::string_view model;
  std::string_view provider;
  conversation::NuvexMode mode = conversation::NuvexMode::Auto;
  std::int64_t lifetime_tokens = 0;  // the session's accumulated total
  std::int64_t current_tokens = 0;   // the session's current total
  std::size_t context_limit = 0;
};

// "**Session status**" and one line each for the model, the provider, the
// mode, the lifetime tokens and the context in use.
std::string status_report(const StatusFacts& facts);

// `current` as a whole percentage of `limit`, halves away from zero, at most
// "100%"; "N/A" for a limit of 0.
std::string context_share(std::int64_t current, std::size_t limit);

}  // namespace nuvex::turn
