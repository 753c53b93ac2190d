#pragma once

// How long the client waits for an answer to "server/discover" before it
// falls back to "initialize". Only tests change it, to keep a silent server
// from costing them the full wait.

#include <chrono>

namespace nuvex::mcp::detail {

inline constexpr std::chrono::milliseconds kDiscoverTimeout{10'000};

std::chrono::milliseconds discover_timeout();
void set_discover_timeout(std::chrono::milliseconds timeout);

}  // namespace nuvex::mcp::detail
