#pragma once

// What the in-process turn benches share: a failure ends the run at once
// with its message, everything runs in a settings root of its own, so
// nothing of the user's is read or written, and the scripted model answers
// in the same pieces with the same usage.

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "core/session/session_manager.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/provider.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::bench {

void check(const auto& result, std::string_view what) {
  if (!result) {
    if constexpr (requires { result.error().full_message(); })
      fmt::print(stderr, "{}: {}\n", what, result.error().full_message());
    else
      fmt::print(stderr, "{}: {}\n", what, result.error().display());
    std::exit(1);
  }
}

// The settings, data and home folders all below `root`, the keyring off, the
// settings that would steer a turn from outside cleared, and `cleared` too;
// call before anything reads a setting.
inline void use_temp_root(const std::filesystem::path& root, std::initializer_list<const char*> cleared = {}) {
  std::filesystem::create_directories(root / "home");
  ::setenv("NUVEX_PATH_ROOT", root.c_str(), 1);
  ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
  ::setenv("NUVEX_GLOBAL_CONFIG_PATH", (root / "etc" / "config.yaml").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  for (const char* name : {"NUVEX_ADDITIONAL_CONFIG_FILES", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "NUVEX_MODE", "NUVEX_PROVIDER", "NUVEX_MODEL"})
    ::unsetenv(name);
  for (const char* name : cleared) ::unsetenv(name);
}

// The session store and the permission file an agent of the benches uses,
// both below `root`.
struct Stores {
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<config::PermissionManager> permissions;
};
inline Stores open_stores(const std::filesystem::path& root) {
  auto created = session::SessionManager::create(root / "data");
  check(created, "session store");
  auto permissions = config::PermissionManager::create(root / "permissions");
  check(permissions, "permission store");
  return {std::make_shared<session::SessionManager>(std::move(*created)), std::move(*permissions)};
}

// The token counts every scripted model call reports.
inline constexpr std::int32_t kCallInputTokens = 40;
inline constexpr std::int32_t kCallOutputTokens = 12;

inline conversation::ProviderUsage call_usage() {
  conversation::Usage u;
  u.input_tokens = kCallInputTokens;
  u.output_tokens = kCallOutputTokens;
  u.total_tokens = kCallInputTokens + kCallOutputTokens;
  return conversation::ProviderUsage("m", u);
}

// One streamed piece of an answer, and the usage that ends a call.
inline provider_types::MessageStreamItem chunk(conversation::Message m) {
  return provider_types::MessageStreamItem({std::move(m), std::nullopt});
}
inline provider_types::MessageStreamItem usage_item() {
  return provider_types::MessageStreamItem({std::nullopt, call_usage()});
}

}  // namespace nuvex::bench
