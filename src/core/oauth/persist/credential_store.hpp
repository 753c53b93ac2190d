#pragma once

// The OAuth credentials of one MCP server, kept across runs in the
// configuration store's secret map under "oauth_creds_<name>" (the
// extension's name as configured, unchanged). Beside the credentials the
// record keeps the scopes the configuration asked for at the last sign-in,
// so that a changed configuration is noticed before the tokens are used.
//
// The stored object, members in this order: "client_id", "token_response"
// (access_token, token_type, expires_in, refresh_token, scope joined by
// blanks, then the server's other members as received; null without one),
// "granted_scopes", "token_received_at", "issuer", and "requested_scopes"
// only when the record has them. A record that cannot be read counts as
// none; the next save replaces it. The record holds tokens: nothing here
// logs it.
//
// Thread-safe: no state beyond the name; every read and write goes through
// the process-wide configuration store, which serialises writers.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "mcp_sdk/auth/credential_store.hpp"

namespace nuvex::oauth::persist {

struct PersistedCredentials {
  mcp::auth::StoredCredentials credentials;
  // nullopt: the member is left out, not written as null.
  std::optional<std::vector<std::string>> requested_scopes{};
};

base::Json to_json(const PersistedCredentials& record);
base::Result<PersistedCredentials> from_json(base::Json& value, base::Tag<PersistedCredentials>);

class NuvexCredentialStore final : public mcp::auth::CredentialStore {
 public:
  explicit NuvexCredentialStore(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // "oauth_creds_" + name.
  std::string key() const;

  // None for a missing, unreadable or undecodable record; never fails.
  std::optional<PersistedCredentials> load_persisted() const;
  std::optional<std::vector<std::string>> load_requested_scopes() const;
  // Replaces the record. AuthError::Internal "Failed to save credentials: "
  // and the configuration store's error.
  base::Result<void> save_with_requested_scopes(const mcp::auth::StoredCredentials& credentials,
                                                const std::optional<std::vector<std::string>>& requested_scopes) const;

  // The credentials without the requested scopes.
  std::optional<mcp::auth::StoredCredentials> load() override;
  // Keeps the requested scopes already stored, so a refresh by the
  // authorization manager does not forget what the configuration asked for;
  // the read and the write hold the secret map's lock together. (A record
  // given in the environment is not the stored one: its scopes are not
  // copied into the map.)
  base::Result<void> save(const mcp::auth::StoredCredentials& credentials) override;
  // AuthError::Internal "Failed to clear credentials: " and the
  // configuration store's error; an absent record is no error.
  base::Result<void> clear() override;

 private:
  std::string name_;
};

}  // namespace nuvex::oauth::persist
