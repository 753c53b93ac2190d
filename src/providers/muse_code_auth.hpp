#pragma once

// The Muse Code credential: the Meta session token and the short-lived API
// key the vendor mints for it, kept in "muse_code/token.json" (or read from
// the muse command-line tool's own credential), renewed shortly before the
// key runs out, and handed to the API client as a bearer header.
//
// Nothing is held in memory between calls: every request reads the file, so
// a sign-in, renewal or sign-out of another session or process counts at the
// next call. Within the process one mutex and a removal counter keep a
// renewal or sign-in from writing back a credential the user removed
// meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/api_client.hpp"
#include "providers/oauth_device_flow.hpp"

namespace nuvex::providers::muse_code_def {

inline constexpr std::chrono::seconds kRenewalMargin{300};
inline constexpr std::chrono::seconds kMintedKeyLifetime{86400};

struct MuseToken {
  std::string access_token;   // the Meta session token; may be empty for a tool credential
  std::string refresh_token;  // carried along, never used
  std::string api_key;        // empty while none was minted
  std::chrono::system_clock::time_point expires_at;  // of api_key
  bool operator==(const MuseToken&) const = default;
};

std::string to_file_text(const MuseToken& token);
base::Result<MuseToken> from_file_text(std::string_view text);

// Advanced by every successful removal of the token file.
std::atomic<std::uint64_t>& muse_token_generation();
// Held around every check-and-write or check-and-remove of the token file.
std::mutex& global_muse_refresh_mutex();

class TokenCache {
 public:
  TokenCache();  // the config directory's "muse_code/token.json"
  std::optional<MuseToken> load() const;
  base::Result<void> save(const MuseToken& token) const;
  // No file is success; either way the generation advances.
  base::Result<void> clear() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The muse tool's auth file read as a credential; none unless its
// providers.meta slot has the "oauth" mechanism and a token or a key. An
// expiry is whole seconds since the epoch; none (or one the clock cannot
// hold) is a day after `now`.
std::optional<MuseToken> read_muse_auth_file(std::string_view text, std::chrono::system_clock::time_point now);

// The muse tool's credential (its keychain item unless MUSE_AUTH_PATH is
// set, then its auth file); read only.
std::optional<MuseToken> muse_cli_token();

// Whether a credential is usable without a login: the own token file (any
// expiry), else the muse tool's credential. Nothing is sent or written.
bool has_configured_token();

// A refused mint request of `status`.
provider_types::ProviderError mint_error(int status, std::string_view body);

struct MuseSettings {
  std::string host;       // MUSE_CODE_HOST
  std::string auth_host;  // MUSE_CODE_AUTH_HOST
  std::string client_id;  // MUSE_CODE_CLIENT_ID

  // Plain http only to loopback: the session token and the key travel there.
  static base::Result<MuseSettings> from_config();
};

class MuseCodeAuth {
 public:
  MuseCodeAuth(MuseSettings settings, net::HttpClient client)
      : settings_(std::move(settings)), client_(std::move(client)) {}

  // A token with a key, renewed when 300 s or less are left.
  provider_types::ProviderResult<MuseToken> get_valid_token(const base::CancellationToken& token) const;
  // The device-code sign-in and the first key; the caller saves it.
  base::Result<MuseToken> device_flow_login(const base::CancellationToken& token) const;
  provider_types::ProviderResult<void> save_unless_cleaned(const MuseToken& token, std::uint64_t generation) const;
  // The minted key; a refused request is an error carrying its ProviderError.
  base::Result<std::string> mint_api_key(const std::string& session_token, const base::CancellationToken& token) const;

  const MuseSettings& settings() const { return settings_; }

 private:
  provider_types::ProviderResult<MuseToken> use_or_refresh(MuseToken current, std::uint64_t generation,
                                                           const base::CancellationToken& token) const;
  provider_types::ProviderResult<MuseToken> ensure_api_key(MuseToken current, std::uint64_t generation,
                                                           const base::CancellationToken& token) const;

  MuseSettings settings_;
  net::HttpClient client_;
  TokenCache cache_;
};

// The bearer header of each model request.
class SharedAuthProvider final : public AuthProvider {
 public:
  explicit SharedAuthProvider(std::shared_ptr<const MuseCodeAuth> auth) : auth_(std::move(auth)) {}
  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) override;

 private:
  std::shared_ptr<const MuseCodeAuth> auth_;
};

}  // namespace nuvex::providers::muse_code_def
