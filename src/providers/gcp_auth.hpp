#pragma once

// Google Application Default Credentials and the OAuth 2.0 access tokens
// made from them: a credential file (a user's refresh token, or a service
// account's RSA key signing a JWT assertion), else the Compute Engine
// metadata server where the caller names one. One token is kept until 30 s
// before its expiry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "net/http_client.hpp"

namespace nuvex::providers::gcp {

// The token endpoint of an authorized-user file that names none.
inline constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr const char* kDefaultMetadataHost = "metadata.google.internal";
inline constexpr const char* kMetadataTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";
inline constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// The metadata server is link-local and absent on most machines, so its
// probe gives up quickly.
inline constexpr std::chrono::milliseconds kMetadataConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kMetadataTimeout{3000};
inline constexpr std::chrono::milliseconds kTokenRequestTimeout{60000};

std::string default_token_uri();

// "http://" + `host` (GCE_METADATA_HOST's form: a host, maybe with a port).
// The server is reached over plain http, so only its own name and
// link-local addresses and this machine are taken.
base::Result<std::string> metadata_base_for_host(std::string_view host);

struct AuthError {
  enum class Kind { Credentials, TokenCreation, TokenExchange };
  Kind kind;
  std::string text;

  // "Failed to load credentials: ", "Token creation failed: " or "Token
  // exchange failed: " and the text.
  std::string display() const;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

struct AuthorizedUserCredentials {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::string token_uri;
};

struct ServiceAccountCredentials {
  std::string client_email;
  std::string private_key;
  std::string token_uri;
};

// The base address ("http://<host>") at which the metadata server answered.
struct MetadataServerCredentials {
  std::string base;
};

// Where the search reads files and variables; tests hand in their own.
class FilesystemOps {
 public:
  virtual ~FilesystemOps() = default;
  // The whole file; the error keeps its kind (not found, permission denied).
  virtual std::expected<std::string, std::error_code> read_to_string(const std::string& path) const = 0;
};

class EnvOps {
 public:
  enum class Missing { NotPresent, NotUnicode };
  virtual ~EnvOps() = default;
  virtual std::expected<std::string, Missing> var(std::string_view name) const = 0;
};

class RealFilesystemOps final : public FilesystemOps {
 public:
  std::expected<std::string, std::error_code> read_to_string(const std::string& path) const override;
};

class RealEnvOps final : public EnvOps {
 public:
  std::expected<std::string, Missing> var(std::string_view name) const override;
};

struct AdcCredentials {
  std::variant<AuthorizedUserCredentials, ServiceAccountCredentials, MetadataServerCredentials> value;

  // GOOGLE_APPLICATION_CREDENTIALS, else the command-line tool's file under
  // HOME, else the metadata server at `metadata_base` when one is given.
  static AuthResult<AdcCredentials> load(const std::optional<std::string>& metadata_base,
                                         const base::CancellationToken& token = {});
  // A credential file. Its token endpoint must be https unless it is on
  // this machine, since the refresh token or the signed assertion goes there.
  static AuthResult<AdcCredentials> parse_file_contents(std::string_view text);
  static AuthResult<std::string> get_default_credentials_path(const EnvOps& env);
};

AuthResult<AdcCredentials> load_impl(const FilesystemOps& fs, const EnvOps& env,
                                     const std::optional<std::string>& metadata_base,
                                     const base::CancellationToken& token = {});

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
};

struct AccessToken {
  std::string token_type;
  std::string access_token;
};

// Shared by every request of one provider; any method may run on many
// threads at once. At most one token fetch runs at a time, and those who
// waited for it take its token.
class GcpAuth {
 public:
  struct Options {
    // None: the metadata server is never asked.
    std::optional<std::string> metadata_base;
  };

  // Loads the credentials; their error is the creation's.
  static AuthResult<std::shared_ptr<GcpAuth>> create(Options options, const base::CancellationToken& token = {});
  GcpAuth(Options options, AdcCredentials credentials);

  AuthResult<AccessToken> get_token(const base::CancellationToken& token = {});
  // Loads the credentials again and empties the cache; a failed load keeps
  // both as they were.
  AuthResult<void> refresh_credentials(const base::CancellationToken& token = {});

  // The signed assertion for `now`, valid one hour.
  static AuthResult<std::string> create_jwt_token(const ServiceAccountCredentials& credentials,
                                                  std::chrono::system_clock::time_point now);
  AuthResult<TokenResponse> exchange_token(const std::string& uri,
                                           const std::vector<std::pair<std::string, std::string>>& fields,
                                           const base::CancellationToken& token) const;

 private:
  struct CachedToken {
    std::string token_type;
    std::string access_token;
    std::chrono::steady_clock::time_point expires_at;
  };

  AuthResult<TokenResponse> fetch(const AdcCredentials& credentials, const base::CancellationToken& token) const;

  Options options_;
  net::HttpClient client_;
  // Lock order: the cache before the credentials.
  mutable std::shared_mutex cache_mutex_;
  std::optional<CachedToken> cache_;
  mutable std::shared_mutex credentials_mutex_;
  AdcCredentials credentials_;
};

// A token reply as read: "access_token" and "expires_in" required.
AuthResult<TokenResponse> parse_token_response(std::string_view body);

}  // namespace nuvex::providers::gcp
