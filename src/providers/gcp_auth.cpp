#include "providers/gcp_auth.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "jose/sign.hpp"
#include "net/form_query.hpp"
#include "net/http_status.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"
#include "providers/host_rule.hpp"

namespace nuvex::providers::gcp {

namespace {

using base::Json;
namespace codec = base::codec;

std::unexpected<AuthError> credentials_error(std::string text) {
  return std::unexpected(AuthError{AuthError::Kind::Credentials, std::move(text)});
}
std::unexpected<AuthError> creation_error(std::string text) {
  return std::unexpected(AuthError{AuthError::Kind::TokenCreation, std::move(text)});
}
std::unexpected<AuthError> exchange_error(std::string text) {
  return std::unexpected(AuthError{AuthError::Kind::TokenExchange, std::move(text)});
}

std::string status_text(int status) {
  const auto reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The credential files and the token reply are read in table order, so the
// first member in that order that is missing or not a string is the one named.
struct CredentialKind {
  std::string type;
};
constexpr auto kCredentialKind =
    codec::record<CredentialKind>("CredentialKind", codec::required("type", &CredentialKind::type)).in_table_order();

// "token_uri" may be left out (the reader fills in the default), not nulled.
constexpr auto kAuthorizedUser =
    codec::record<AuthorizedUserCredentials>("AuthorizedUserCredentials",
                                             codec::required("client_id", &AuthorizedUserCredentials::client_id),
                                             codec::required("client_secret", &AuthorizedUserCredentials::client_secret),
                                             codec::required("refresh_token", &AuthorizedUserCredentials::refresh_token),
                                             codec::defaulted("token_uri", &AuthorizedUserCredentials::token_uri))
        .in_table_order();

constexpr auto kServiceAccount =
    codec::record<ServiceAccountCredentials>("ServiceAccountCredentials",
                                             codec::required("client_email", &ServiceAccountCredentials::client_email),
                                             codec::required("private_key", &ServiceAccountCredentials::private_key),
                                             codec::required("token_uri", &ServiceAccountCredentials::token_uri))
        .in_table_order();

base::Result<std::uint64_t> read_unsigned(Json& v) {
  if (!v.is_number_unsigned()) return std::unexpected(base::invalid_type(v, "an unsigned integer"));
  return v.get<std::uint64_t>();
}

constexpr auto kTokenResponse =
    codec::record<TokenResponse>("TokenResponse", codec::required("access_token", &TokenResponse::access_token),
                                 codec::defaulted("token_type", &TokenResponse::token_type),
                                 codec::required("expires_in", &TokenResponse::expires_in).via(read_unsigned))
        .in_table_order();

base::Result<AdcCredentials> parse_credentials(std::string_view text) {
  Json json = NUVEX_TRY(base::parse_json(text));
  if (!json.is_object()) return std::unexpected(base::invalid_type(json, "a credentials object"));
  const std::string type = NUVEX_TRY(codec::read(kCredentialKind, json)).type;
  if (type == "authorized_user") {
    AuthorizedUserCredentials user;
    user.token_uri = default_token_uri();
    NUVEX_TRY(codec::read_into(kAuthorizedUser, json, user));
    NUVEX_TRY(require_https_unless_loopback(user.token_uri, "token_uri"));
    return AdcCredentials{std::move(user)};
  }
  if (type == "service_account") {
    auto account = NUVEX_TRY(codec::read(kServiceAccount, json));
    NUVEX_TRY(require_https_unless_loopback(account.token_uri, "token_uri"));
    return AdcCredentials{std::move(account)};
  }
  return std::unexpected(base::unknown_variant(type, {"authorized_user", "service_account"}));
}

AuthResult<AdcCredentials> load_from_file(const FilesystemOps& fs, const std::string& path) {
  auto text = fs.read_to_string(path);
  if (!text)
    return credentials_error(fmt::format("Failed to read credentials from {}: {}", path, text.error().message()));
  return AdcCredentials::parse_file_contents(*text);
}

net::HttpRequest metadata_token_request(const std::string& base, std::chrono::milliseconds timeout) {
  return net::HttpRequest{.method = "GET",
                          .url = base + kMetadataTokenPath,
                          .headers = {{"Metadata-Flavor", "Google"}},
                          .timeout = timeout,
                          .connect_timeout = kMetadataConnectTimeout,
                          .follow_redirects = false};
}

AuthResult<AdcCredentials> load_from_metadata_server(const std::string& base, const base::CancellationToken& token) {
  const net::HttpClient client;
  auto reply = client.send(metadata_token_request(base, kMetadataTimeout), token);
  if (!reply) return credentials_error("Metadata server request failed: " + reply.error().message());
  if (reply->status < 200 || reply->status > 299)
    return credentials_error("Not running on GCP or metadata server unavailable");
  return AdcCredentials{MetadataServerCredentials{base}};
}

}  // namespace

std::string default_token_uri() { return kDefaultTokenUri; }

base::Result<std::string> metadata_base_for_host(std::string_view host) {
  const std::string base = "http://" + std::string(host);
  auto refuse = [&] {
    return base::fail(fmt::format(
        "GCE_METADATA_HOST must name the metadata server ({}, 169.254.169.254) or a loopback address, with an "
        "optional port: {}",
        kDefaultMetadataHost, host));
  };
  auto url = net::Url::parse(base);
  if (!url || url->user() || url->path() != "/" || url->query() || url->fragment()) return refuse();
  std::string name = url->host().value_or("");
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  for (const std::string_view allowed : {std::string_view(kDefaultMetadataHost), std::string_view("metadata.google.internal."),
                                         std::string_view("169.254.169.254"), std::string_view("fd20:ce::254")})
    if (base::equal_ignoring_ascii_case(name, allowed)) return base;
  if (net::is_loopback_host(name)) return base;
  return refuse();
}

std::string AuthError::display() const {
  switch (kind) {
    case Kind::Credentials: return "Failed to load credentials: " + text;
    case Kind::TokenCreation: return "Token creation failed: " + text;
    case Kind::TokenExchange: return "Token exchange failed: " + text;
  }
  return text;
}

std::expected<std::string, std::error_code> RealFilesystemOps::read_to_string(const std::string& path) const {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return text;
}

std::expected<std::string, EnvOps::Missing> RealEnvOps::var(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(Missing::NotPresent);
  if (!base::is_valid_utf8(value)) return std::unexpected(Missing::NotUnicode);
  return std::string(value);
}

AuthResult<AdcCredentials> AdcCredentials::parse_file_contents(std::string_view text) {
  auto parsed = parse_credentials(text);
  if (!parsed) return credentials_error("Invalid credentials format: " + parsed.error().message());
  return std::move(*parsed);
}

AuthResult<std::string> AdcCredentials::get_default_credentials_path(const EnvOps& env) {
  auto home = env.var("HOME");
  if (!home) return credentials_error("Could not determine user home directory");
  return (std::filesystem::path(*home) / ".config/gcloud/application_default_credentials.json").string();
}

AuthResult<AdcCredentials> AdcCredentials::load(const std::optional<std::string>& metadata_base,
                                                const base::CancellationToken& token) {
  return load_impl(RealFilesystemOps(), RealEnvOps(), metadata_base, token);
}

AuthResult<AdcCredentials> load_impl(const FilesystemOps& fs, const EnvOps& env,
                                     const std::optional<std::string>& metadata_base,
                                     const base::CancellationToken& token) {
  auto named = env.var("GOOGLE_APPLICATION_CREDENTIALS");
  if (named) return load_from_file(fs, *named);
  if (named.error() == EnvOps::Missing::NotUnicode)
    return credentials_error(
        "Failed to read GOOGLE_APPLICATION_CREDENTIALS: environment variable was not valid unicode");

  if (auto path = AdcCredentials::get_default_credentials_path(env)) {
    auto text = fs.read_to_string(*path);
    if (text) return AdcCredentials::parse_file_contents(*text);
    if (text.error() != std::errc::no_such_file_or_directory)
      return credentials_error(fmt::format("Failed to read credentials from {}: {}", *path, text.error().message()));
  }

  // Either failure of the probe only means there is no metadata server here.
  if (metadata_base) {
    if (auto found = load_from_metadata_server(*metadata_base, token)) return found;
  }
  return credentials_error("No valid credentials found in any location");
}

AuthResult<TokenResponse> parse_token_response(std::string_view body) {
  auto read = [&]() -> base::Result<TokenResponse> {
    Json json = NUVEX_TRY(base::parse_json(body));
    if (!json.is_object()) return std::unexpected(base::invalid_type(json, "a token response object"));
    return codec::read(kTokenResponse, json);
  };
  auto parsed = read();
  if (!parsed) return exchange_error("Invalid response: " + parsed.error().message());
  return std::move(*parsed);
}

AuthResult<std::shared_ptr<GcpAuth>> GcpAuth::create(Options options, const base::CancellationToken& token) {
  auto credentials = AdcCredentials::load(options.metadata_base, token);
  if (!credentials) return std::unexpected(std::move(credentials).error());
  return std::make_shared<GcpAuth>(std::move(options), std::move(*credentials));
}

GcpAuth::GcpAuth(Options options, AdcCredentials credentials)
    : options_(std::move(options)), credentials_(std::move(credentials)) {}

AuthResult<std::string> GcpAuth::create_jwt_token(const ServiceAccountCredentials& credentials,
                                                  std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return creation_error("second time provided was later than self");
  const auto iat = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  Json claims = Json::object();
  claims["iss"] = credentials.client_email;
  claims["sub"] = credentials.client_email;
  claims["scope"] = kCloudPlatformScope;
  claims["aud"] = credentials.token_uri;
  claims["iat"] = iat;
  claims["exp"] = iat + 3600;
  Json header = Json::object();
  header["alg"] = "RS256";
  header["typ"] = "JWT";
  auto signed_token = jose::sign_rs256(header, claims, credentials.private_key);
  if (!signed_token) {
    const auto* kind = signed_token.error().find<jose::SignFailure>();
    if (kind != nullptr && *kind == jose::SignFailure::InvalidKey)
      return creation_error("Invalid private key: " + signed_token.error().message());
    return creation_error("Failed to create JWT: " + signed_token.error().message());
  }
  return std::move(*signed_token);
}

AuthResult<TokenResponse> GcpAuth::exchange_token(const std::string& uri,
                                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                                  const base::CancellationToken& token) const {
  net::HttpRequest request{.method = "POST",
                           .url = uri,
                           .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                           .body = net::form_query(fields),
                           .timeout = kTokenRequestTimeout,
                           // The body holds the refresh token or the signed
                           // assertion, which a redirect would carry along.
                           .follow_redirects = false};
  auto reply = client_.send(request, token);
  if (!reply) return exchange_error(reply.error().message());
  if (reply->status < 200 || reply->status > 299)
    return exchange_error(fmt::format("Status {}: {}", status_text(reply->status), base::to_valid_utf8(reply->body)));
  return parse_token_response(reply->body);
}

AuthResult<TokenResponse> GcpAuth::fetch(const AdcCredentials& credentials,
                                         const base::CancellationToken& token) const {
  if (const auto* account = std::get_if<ServiceAccountCredentials>(&credentials.value)) {
    auto jwt = create_jwt_token(*account, std::chrono::system_clock::now());
    if (!jwt) return std::unexpected(std::move(jwt).error());
    return exchange_token(account->token_uri,
                          {{"grant_type", kJwtBearerGrant}, {"assertion", *jwt}, {"scope", kCloudPlatformScope}},
                          token);
  }
  if (const auto* user = std::get_if<AuthorizedUserCredentials>(&credentials.value)) {
    return exchange_token(user->token_uri,
                          {{"client_id", user->client_id},
                           {"client_secret", user->client_secret},
                           {"refresh_token", user->refresh_token},
                           {"grant_type", "refresh_token"},
                           {"scope", kCloudPlatformScope}},
                          token);
  }
  const auto& server = std::get<MetadataServerCredentials>(credentials.value);
  auto reply = client_.send(metadata_token_request(server.base, kTokenRequestTimeout), token);
  if (!reply) return exchange_error(reply.error().message());
  if (reply->status < 200 || reply->status > 299)
    return exchange_error(fmt::format("Status {}: {}", status_text(reply->status), base::to_valid_utf8(reply->body)));
  return parse_token_response(reply->body);
}

AuthResult<AccessToken> GcpAuth::get_token(const base::CancellationToken& token) {
  {
    std::shared_lock read(cache_mutex_);
    if (cache_ && cache_->expires_at > std::chrono::steady_clock::now())
      return AccessToken{cache_->token_type, cache_->access_token};
  }
  std::unique_lock write(cache_mutex_);
  if (cache_ && cache_->expires_at > std::chrono::steady_clock::now())
    return AccessToken{cache_->token_type, cache_->access_token};
  std::shared_lock credentials(credentials_mutex_);
  auto fetched = fetch(credentials_, token);
  if (!fetched) return std::unexpected(std::move(fetched).error());
  const auto now = std::chrono::steady_clock::now();
  const auto lifetime = fetched->expires_in < 30 ? std::chrono::seconds(0)
                                                 : std::chrono::seconds(static_cast<std::int64_t>(
                                                       std::min<std::uint64_t>(fetched->expires_in - 30, 1u << 30)));
  CachedToken cached{fetched->token_type.empty() ? "Bearer" : fetched->token_type, fetched->access_token,
                     now + lifetime};
  cache_ = cached;
  return AccessToken{std::move(cached.token_type), std::move(cached.access_token)};
}

AuthResult<void> GcpAuth::refresh_credentials(const base::CancellationToken& token) {
  auto loaded = AdcCredentials::load(options_.metadata_base, token);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  {
    std::unique_lock write(credentials_mutex_);
    credentials_ = std::move(*loaded);
  }
  std::unique_lock write(cache_mutex_);
  cache_.reset();
  return {};
}

}  // namespace nuvex::providers::gcp
