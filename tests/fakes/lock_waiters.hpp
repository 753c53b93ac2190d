#pragma once

// Whether some process (or thread) is blocked waiting for an flock on a file,
// read from /proc/locks: lets a test see that a second holder really waits
// instead of guessing with a sleep.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace nuvex::fakes {

// True while someone waits for an flock on the file with this inode.
inline bool someone_waits_for_flock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace nuvex::fakes
