#pragma once

// Where a device-code sign-in shows its code. By default the flow prints the
// code and the address on the terminal; a caller that can show them better
// (an ACP client, which has no terminal) installs an announcer for the extent
// of the sign-in, and the flow hands the code to it instead.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/task_local.hpp"

namespace nuvex::providers::oauth_device_flow {

// (user code, verification address, seconds the code stays valid).
using DeviceCodeAnnouncer =
    std::function<void(const std::string& user_code, const std::string& verification_uri, std::uint64_t expires_in)>;

namespace detail {
const base::TaskLocal<DeviceCodeAnnouncer>& announcer_slot();
}  // namespace detail

// Runs `body` on this thread with `announce` installed; an outer announcer
// comes back when it returns. Work `body` hands to other threads carries no
// announcer unless it takes `current_device_code_announcer` along.
template <class F>
decltype(auto) with_device_code_announce(DeviceCodeAnnouncer announce, F&& body) {
  base::TaskLocal<DeviceCodeAnnouncer>::Scope scope(detail::announcer_slot(), std::move(announce));
  return std::forward<F>(body)();
}

// The announcer in scope on this thread, if any.
const DeviceCodeAnnouncer* current_device_code_announcer();

// For the device flows: hands the code to the announcer in scope and returns
// true, or returns false when there is none (the flow then shows the code its
// own way).
bool announce_device_code(const std::string& user_code, const std::string& verification_uri, std::uint64_t expires_in);

}  // namespace nuvex::providers::oauth_device_flow
