#include "base/path_lock.hpp"

#include <array>
#include <functional>
#include <string>

namespace nuvex::base {

std::mutex& path_lock(const std::filesystem::path& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path.native()) % locks.size()];
}

}  // namespace nuvex::base
