#include "store/config/user_notice.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace nuvex::config {

void tell_user(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void tell_user_once(std::string_view key, std::string_view line) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>>* const told = new std::set<std::string, std::less<>>();
  {
    std::lock_guard lock(mutex);
    if (!told->emplace(key).second) return;
  }
  tell_user(line);
}

}  // namespace nuvex::config
