#pragma once

// Credentials taken from a command named in a provider definition instead of
// an API-key setting, for keys that live in a password manager or are minted
// by a CLI.

#include <chrono>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "providers/api_client.hpp"
#include "providers/declarative/declarative_config.hpp"

namespace nuvex::providers {

// Runs the command, takes its trimmed standard output as the credential and
// serves it from a cache until `refresh_interval` has passed (never, when the
// interval is zero). Concurrent first requests run the command once.
class CommandAuthProvider final : public AuthProvider {
 public:
  // A relative `cwd` is fixed against the current directory now, so a later
  // chdir by the program does not move where the command runs.
  CommandAuthProvider(const declarative::AuthConfig& config, std::string header_name, std::string value_prefix);

  // (header name, value prefix + credential).
  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) override;
  // Drops the cached credential; the next request runs the command again.
  base::Result<void> refresh_credentials(const base::CancellationToken& token) override;

 private:
  struct Cached {
    std::string credential;
    base::Clock::time_point fetched_at;
  };

  bool is_fresh(const Cached& cached) const;
  std::pair<std::string, std::string> header(const std::string& credential) const;
  base::Result<std::string> run_command(const base::CancellationToken& token) const;

  std::string command_;
  std::vector<std::string> args_;
  std::filesystem::path cwd_;
  std::string header_name_;
  std::string value_prefix_;
  std::chrono::seconds refresh_interval_;
  std::chrono::seconds timeout_;

  std::shared_mutex mutex_;
  std::optional<Cached> cache_;
};

}  // namespace nuvex::providers
