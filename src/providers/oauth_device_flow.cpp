#include "providers/oauth_device_flow.hpp"

namespace nuvex::providers::oauth_device_flow {

namespace detail {
const base::TaskLocal<DeviceCodeAnnouncer>& announcer_slot() {
  static const base::TaskLocal<DeviceCodeAnnouncer> slot;
  return slot;
}
}  // namespace detail

const DeviceCodeAnnouncer* current_device_code_announcer() {
  const DeviceCodeAnnouncer* announce = detail::announcer_slot().get();
  return announce && *announce ? announce : nullptr;
}

bool announce_device_code(const std::string& user_code, const std::string& verification_uri, std::uint64_t expires_in) {
  const DeviceCodeAnnouncer* announce = current_device_code_announcer();
  if (!announce) return false;
  (*announce)(user_code, verification_uri, expires_in);
  return true;
}

}  // namespace nuvex::providers::oauth_device_flow
