#include "core/gateway/gateway.hpp"

#include <functional>

namespace nuvex::gateway {

std::size_t PlatformUserHash::operator()(const PlatformUser& user) const noexcept {
  const std::size_t platform = std::hash<std::string>{}(user.platform);
  const std::size_t id = std::hash<std::string>{}(user.user_id);
  return platform ^ (id + 0x9e3779b97f4a7c15ULL + (platform << 6) + (platform >> 2));
}

}  // namespace nuvex::gateway
