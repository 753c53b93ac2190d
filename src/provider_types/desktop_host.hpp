#pragma once

#include <cstdlib>
#include <string_view>

namespace nuvex::provider_types {

// True when VELMORA_VODEVER_ONLY holds exactly "1": the desktop host owns the
// model connection (its bridge serves "custom_velmora"), the request log is
// off and custom providers cannot be changed.
inline bool vodever_only_mode() {
  const char* v = std::getenv("VELMORA_VODEVER_ONLY");
  return v && std::string_view(v) == "1";
}

}  // namespace nuvex::provider_types
