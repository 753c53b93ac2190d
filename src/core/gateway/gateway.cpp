#include "core/gateway/gateway.hpp"

#include <functional>
#include <utility>

namespace nuvex::gateway {

namespace {
// The innermost listener of this thread; a plain thread-local pointer, as
// nothing needs destroying with the thread.
thread_local std::function<void()>* placed_listener = nullptr;
}  // namespace

void message_placed() {
  if (!placed_listener || !*placed_listener) return;
  auto heard = std::exchange(*placed_listener, nullptr);
  heard();
}

PlacedListener::PlacedListener(std::function<void()> on_placed)
    : on_placed_(std::move(on_placed)), previous_(placed_listener) {
  placed_listener = &on_placed_;
}

PlacedListener::~PlacedListener() { placed_listener = previous_; }

std::size_t PlatformUserHash::operator()(const PlatformUser& user) const noexcept {
  const std::size_t platform = std::hash<std::string>{}(user.platform);
  const std::size_t id = std::hash<std::string>{}(user.user_id);
  return platform ^ (id + 0x9e3779b97f4a7c15ULL + (platform << 6) + (platform >> 2));
}

std::optional<std::vector<std::string>> allowed_user_ids_from_platform_config(const base::Json& platform_config) {
  if (!platform_config.is_object()) return std::nullopt;
  auto it = platform_config.find("allowed_user_ids");
  if (it == platform_config.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& element : *it) {
    if (element.is_string())
      ids.push_back(element.get<std::string>());
    else if (element.is_number_unsigned())
      ids.push_back(std::to_string(element.get<std::uint64_t>()));
    else if (element.is_number_integer() && element.get<std::int64_t>() >= 0)
      ids.push_back(std::to_string(element.get<std::int64_t>()));
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace nuvex::gateway
