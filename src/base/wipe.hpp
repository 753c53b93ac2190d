#pragma once

#include <string.h>

#include <string>

// Secrets a user types or pastes are overwritten where this process held
// them once they have been handed on, so that no copy lingers in memory the
// allocator gives out again.
namespace nuvex::base {

// Overwrites the string's storage, its spare capacity included, with zeros
// and empties it.
inline void wipe(std::string& text) {
  text.resize(text.capacity());
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace nuvex::base
