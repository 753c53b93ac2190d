#pragma once

// The approval mode each session last gave a command-line provider, for
// choosing the program's permission flags. A session the provider was never
// told about runs in the configured mode, which an unreadable setting makes
// approve rather than auto: a program never gets looser permissions than
// the user chose.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "provider_types/conversation/permission.hpp"

namespace nuvex::providers {

class SessionModes {
 public:
  // Replaces what the session had. Safe from any thread.
  void record(std::string_view session_id, conversation::NuvexMode mode) const;
  // For the running task's session (the empty id outside one).
  conversation::NuvexMode current() const;

 private:
  mutable std::shared_mutex lock_;
  mutable std::map<std::string, conversation::NuvexMode, std::less<>> modes_;
};

}  // namespace nuvex::providers
