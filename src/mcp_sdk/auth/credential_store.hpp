#pragma once

// Where an authorization manager keeps the credentials of one server across
// runs. The manager loads them when it starts, saves them after a code
// exchange or a refresh and clears them when they stop working; what backs
// the store (the configuration's secret map, a test's memory) is the
// caller's.
//
// Thread-safe: implementations are called from any thread, also at once for
// one store; each operation does its work at once and waits on no other
// task.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mcp_sdk/auth/oauth_client.hpp"

namespace nuvex::mcp::auth {

// The credentials of one server: the client the tokens were issued to, the
// last token answer and when it arrived.
struct StoredCredentials {
  std::string client_id;
  std::optional<TokenResponse> token_response{};
  std::vector<std::string> granted_scopes{};
  // Whole seconds since the Unix epoch.
  std::optional<std::int64_t> token_received_at{};
  std::optional<std::string> issuer{};
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // None when nothing usable is stored; never fails.
  virtual std::optional<StoredCredentials> load() = 0;
  // Replaces what is stored. Failures are AuthError::Internal.
  virtual base::Result<void> save(const StoredCredentials& credentials) = 0;
  // Clearing what is not there succeeds. Failures are AuthError::Internal.
  virtual base::Result<void> clear() = 0;
};

}  // namespace nuvex::mcp::auth
