#include "core/oauth/persist/credential_store.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "mcp_sdk/auth/error.hpp"
#include "store/config/config.hpp"

namespace nuvex::oauth::persist {
namespace {

using base::Json;
using mcp::auth::TokenResponse;

constexpr std::array<std::string_view, 5> kTokenMembers = {"access_token", "token_type", "expires_in", "refresh_token",
                                                           "scope"};

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

Json token_to_json(const TokenResponse& token) {
  Json out = Json::object();
  out["access_token"] = token.access_token;
  out["token_type"] = token.token_type;
  if (token.expires_in) out["expires_in"] = *token.expires_in;
  if (token.refresh_token) out["refresh_token"] = *token.refresh_token;
  if (token.scopes) out["scope"] = join_scopes(*token.scopes);
  // Whatever else the server sent (id_token, vendor members) goes back as
  // it came, after the members this program reads.
  if (token.raw.is_object()) {
    for (const auto& [member, value] : token.raw.items()) {
      bool known = false;
      for (auto name : kTokenMembers) known = known || member == name;
      if (!known) out[member] = value;
    }
  }
  return out;
}

// A member that may be missing or null.
const Json* optional_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

base::Result<std::optional<std::string>> optional_string(const Json& object, const char* name) {
  const Json* v = optional_member(object, name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(base::invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::optional<std::vector<std::string>>> optional_strings(const Json& object, const char* name) {
  const Json* v = optional_member(object, name);
  if (!v) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(NUVEX_TRY(base::read_json_value<std::vector<std::string>>(*v)));
}

base::Result<TokenResponse> token_from_json(Json& value) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "a map"));
  TokenResponse out;
  auto access = NUVEX_TRY(optional_string(value, "access_token"));
  if (!access) return std::unexpected(base::missing_field("access_token"));
  out.access_token = std::move(*access);
  out.token_type = NUVEX_TRY(optional_string(value, "token_type")).value_or("");
  if (const Json* v = optional_member(value, "expires_in"))
    out.expires_in = NUVEX_TRY(base::read_json_value<std::uint64_t>(*v));
  out.refresh_token = NUVEX_TRY(optional_string(value, "refresh_token"));
  if (auto scope = NUVEX_TRY(optional_string(value, "scope"))) out.scopes = mcp::auth::split_scopes(*scope);
  out.raw = std::move(value);
  return out;
}

std::optional<PersistedCredentials> read_record(const std::string& key) {
  // Every failure (absent, unreadable storage, a value of the wrong shape)
  // is the same as no record, and says nothing: the value is a token.
  auto record = config::Config::global().get_secret<PersistedCredentials>(key);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::unexpected<base::Error> internal_error(const char* what, const config::ConfigError& error) {
  return std::unexpected(mcp::auth::auth_error(mcp::auth::AuthError::Kind::Internal, what + error.display()));
}

}  // namespace

Json to_json(const PersistedCredentials& record) {
  const auto& c = record.credentials;
  Json out = Json::object();
  out["client_id"] = c.client_id;
  out["token_response"] = c.token_response ? token_to_json(*c.token_response) : Json(nullptr);
  out["granted_scopes"] = c.granted_scopes;
  out["token_received_at"] = c.token_received_at ? Json(*c.token_received_at) : Json(nullptr);
  out["issuer"] = c.issuer ? Json(*c.issuer) : Json(nullptr);
  if (record.requested_scopes) out["requested_scopes"] = *record.requested_scopes;
  return out;
}

base::Result<PersistedCredentials> from_json(Json& value, base::Tag<PersistedCredentials>) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "a map"));
  PersistedCredentials out;
  auto& c = out.credentials;
  auto client_id = NUVEX_TRY(optional_string(value, "client_id"));
  if (!client_id) return std::unexpected(base::missing_field("client_id"));
  c.client_id = std::move(*client_id);
  if (auto it = value.find("token_response"); it != value.end() && !it->is_null())
    c.token_response = NUVEX_TRY(token_from_json(*it));
  c.granted_scopes = NUVEX_TRY(optional_strings(value, "granted_scopes")).value_or(std::vector<std::string>{});
  if (const Json* v = optional_member(value, "token_received_at")) c.token_received_at = NUVEX_TRY(base::read_i64(*v));
  c.issuer = NUVEX_TRY(optional_string(value, "issuer"));
  out.requested_scopes = NUVEX_TRY(optional_strings(value, "requested_scopes"));
  return out;
}

std::string NuvexCredentialStore::key() const { return "oauth_creds_" + name_; }

std::optional<PersistedCredentials> NuvexCredentialStore::load_persisted() const { return read_record(key()); }

std::optional<std::vector<std::string>> NuvexCredentialStore::load_requested_scopes() const {
  auto record = load_persisted();
  if (!record) return std::nullopt;
  return std::move(record->requested_scopes);
}

base::Result<void> NuvexCredentialStore::save_with_requested_scopes(
    const mcp::auth::StoredCredentials& credentials,
    const std::optional<std::vector<std::string>>& requested_scopes) const {
  const PersistedCredentials record{credentials, requested_scopes};
  if (auto saved = config::Config::global().set_secret(key(), record); !saved)
    return internal_error("Failed to save credentials: ", saved.error());
  return {};
}

std::optional<mcp::auth::StoredCredentials> NuvexCredentialStore::load() {
  auto record = load_persisted();
  if (!record) return std::nullopt;
  return std::move(record->credentials);
}

base::Result<void> NuvexCredentialStore::save(const mcp::auth::StoredCredentials& credentials) {
  // The read of the recorded scopes and the write happen under one lock of
  // the secret map, so a sign-in saving new scopes at the same moment as a
  // refresh is never undone by the refresh's older copy.
  const std::string name = key();
  auto saved = config::Config::global().mutate_secrets([&](config::SecretMap& secrets) -> base::Result<bool> {
    PersistedCredentials record{credentials, std::nullopt};
    if (auto it = secrets.find(name); it != secrets.end()) {
      // An unreadable record has no scopes to keep; it is simply replaced.
      if (auto previous = base::read_json_value<PersistedCredentials>(it->second))
        record.requested_scopes = std::move(previous->requested_scopes);
    }
    secrets.insert_or_assign(name, to_json(record));
    return true;
  });
  if (!saved) return internal_error("Failed to save credentials: ", saved.error());
  return {};
}

base::Result<void> NuvexCredentialStore::clear() {
  if (auto cleared = config::Config::global().delete_secret(key()); !cleared)
    return internal_error("Failed to clear credentials: ", cleared.error());
  return {};
}

}  // namespace nuvex::oauth::persist
