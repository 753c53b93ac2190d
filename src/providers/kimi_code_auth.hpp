#pragma once

// The Kimi Code login: the token kept in "kimicode/token.json", its renewal
// shortly before it runs out, the device-code sign-in that first obtains it,
// and the installation's device id that every request to the vendor
// carries in three X-Msh- headers.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/oauth_device_flow.hpp"

namespace nuvex::providers::kimicode {

inline constexpr std::chrono::seconds kRefreshMargin{300};
// Lifetime given to a token whose answer had no expires_in.
inline constexpr std::chrono::seconds kDefaultLifetime{3600};

struct KimiToken {
  std::string access_token;
  std::string refresh_token;  // empty when the vendor never sent one
  std::chrono::system_clock::time_point expires_at;
  bool operator==(const KimiToken&) const = default;
};

// The file's form: compact JSON, members in the order of the struct, the
// instant in UTC with "Z".
std::string to_file_text(const KimiToken& token);
base::Result<KimiToken> from_file_text(std::string_view text);

// Whether a token with this expiry is renewed before use (300 s or less left).
bool needs_refresh(std::chrono::system_clock::time_point expires_at, std::chrono::system_clock::time_point now);

KimiToken tokens_to_kimi(const oauth_device_flow::DeviceFlowTokens& tokens,
                         const std::optional<std::string>& previous_refresh_token);

// A failed refresh as the error a request reports: a refused refresh token
// (invalid_grant) signs the user out, a 429 or 5xx is worth retrying.
provider_types::ProviderError kimi_refresh_error(const base::Error& error);

class TokenCache {
 public:
  TokenCache();  // the config directory's "kimicode/token.json"
  explicit TokenCache(std::filesystem::path path) : path_(std::move(path)) {}

  // None when the file is missing or does not parse (logged as corrupted).
  std::optional<KimiToken> load() const;
  // Owner-only, replaced whole.
  base::Result<void> save(const KimiToken& token) const;
  // No file is success.
  base::Result<void> clear() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the token file holds a token record, expired or not.
bool has_configured_token();

// The id in "kimicode/device_id", made (32 lower-case hex digits) when the
// file is missing, empty or holds a byte a header value may not carry.
base::Result<std::string> get_or_create_device_id(const std::filesystem::path& path);
std::filesystem::path device_id_path();

// X-Msh-Platform, X-Msh-Version and X-Msh-Device-Id (left out when the id
// cannot be a header value).
net::Headers kimi_headers(std::string_view device_id);

// The vendor's login addresses: KIMI_CODE_AUTH_HOST (plain http only to
// loopback) and KIMI_CODE_CLIENT_ID.
struct KimiLoginSettings {
  std::string auth_origin;
  std::string client_id;

  static base::Result<KimiLoginSettings> from_config();
  std::string device_authorization_url() const { return auth_origin + "/api/oauth/device_authorization"; }
  std::string token_url() const { return auth_origin + "/api/oauth/token"; }
};

// One provider instance's credentials: the token slot serialises lookups and
// refreshes of that instance; instances and processes share only the file.
class KimiCredentials {
 public:
  KimiCredentials(net::HttpClient client, TokenCache cache, std::string device_id, KimiLoginSettings settings)
      : client_(std::move(client)),
        cache_(std::move(cache)),
        device_id_(std::move(device_id)),
        settings_(std::move(settings)) {}

  provider_types::ProviderResult<std::string> get_access_token(const base::CancellationToken& token) const;
  provider_types::ProviderResult<KimiToken> ensure_token(const base::CancellationToken& token) const;
  // Signs in with a device code unless a usable (or renewable) token exists.
  provider_types::ProviderResult<void> device_flow_login(const base::CancellationToken& token) const;

  const std::string& device_id() const { return device_id_; }
  const net::HttpClient& http_client() const { return client_; }

 private:
  provider_types::ProviderResult<KimiToken> use_or_refresh(KimiToken current,
                                                           const base::CancellationToken& token) const;
  base::Result<KimiToken> do_refresh_token(const KimiToken& current, const base::CancellationToken& token) const;
  oauth_device_flow::DeviceFlowConfig flow_config(bool with_device_endpoint) const;

  net::HttpClient client_;
  TokenCache cache_;
  std::string device_id_;
  KimiLoginSettings settings_;
  mutable std::mutex mutex_;
  mutable std::optional<KimiToken> cached_;
};

}  // namespace nuvex::providers::kimicode
