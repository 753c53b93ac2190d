#pragma once

// A CredentialStore in memory, for tests of what an authorization manager
// loads, saves and clears; saves and clears can be made to fail.

#include <mutex>
#include <optional>
#include <utility>

#include "mcp_sdk/auth/credential_store.hpp"
#include "mcp_sdk/auth/error.hpp"

namespace nuvex::fakes {

class MemoryCredentialStore : public mcp::auth::CredentialStore {
 public:
  explicit MemoryCredentialStore(std::optional<mcp::auth::StoredCredentials> initial = std::nullopt)
      : stored_(std::move(initial)) {}

  std::optional<mcp::auth::StoredCredentials> load() override {
    std::lock_guard lk(mu_);
    return stored_;
  }
  base::Result<void> save(const mcp::auth::StoredCredentials& credentials) override {
    std::lock_guard lk(mu_);
    ++saves_;
    if (fail_)
      return std::unexpected(
          mcp::auth::auth_error(mcp::auth::AuthError::Kind::Internal, "Failed to save credentials: scripted failure"));
    stored_ = credentials;
    return {};
  }
  base::Result<void> clear() override {
    std::lock_guard lk(mu_);
    if (fail_)
      return std::unexpected(
          mcp::auth::auth_error(mcp::auth::AuthError::Kind::Internal, "Failed to clear credentials: scripted failure"));
    stored_.reset();
    return {};
  }

  std::optional<mcp::auth::StoredCredentials> stored() {
    std::lock_guard lk(mu_);
    return stored_;
  }
  int saves() {
    std::lock_guard lk(mu_);
    return saves_;
  }
  void fail(bool on) {
    std::lock_guard lk(mu_);
    fail_ = on;
  }

 private:
  std::mutex mu_;
  std::optional<mcp::auth::StoredCredentials> stored_;
  int saves_ = 0;
  bool fail_ = false;
};

}  // namespace nuvex::fakes
