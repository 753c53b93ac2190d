#pragma once

// The credential chain: environment keys (unless the profile chosen by
// AWS_PROFILE or the caller assumes a role), then the selected profile (a role
// assumed through the security token service with the credentials of its
// source_profile, its credential_source or its web identity token file;
// static keys; an SSO role through the SSO token cache; a
// credential_process), then a web identity from AWS_WEB_IDENTITY_TOKEN_FILE
// and AWS_ROLE_ARN, and last the container credentials endpoint (where the
// container names one) or instance metadata (IMDSv2). The metadata services
// are off with NUVEX_AWS_INSTANCE_METADATA=false, instance metadata alone
// with AWS_EC2_METADATA_DISABLED=true. Temporary credentials are cached until
// five minutes before they expire and resolved again then, so a long session
// keeps signing after its first credentials lapse.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aws/config_files.hpp"
#include "aws/credentials_types.hpp"
#include "aws/environment.hpp"
#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"

namespace nuvex::aws {

using Clock = std::chrono::system_clock;

inline constexpr std::chrono::minutes kRefreshMargin{5};
inline constexpr std::chrono::seconds kCredentialProcessTimeout{30};
inline constexpr std::chrono::seconds kMetadataConnectTimeout{1};
inline constexpr std::chrono::seconds kMetadataTotalTimeout{3};

struct ChainOptions {
  Environment env = Environment::process();
  // The profile to read; none: AWS_PROFILE, else "default".
  std::optional<std::string> profile{};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// One resolution of the whole chain, no cache.
base::Result<Credentials> resolve_credentials(const ChainOptions& options, const net::HttpClient& http,
                                              const base::CancellationToken& token = {});

// The version-1 JSON a credential_process prints.
base::Result<Credentials> parse_process_output(std::string_view json);

// The SSO cache file of a session name or, for the legacy form, a start URL:
// ~/.aws/sso/cache/<sha1 hex>.json.
std::string sso_cache_file_name(std::string_view session_or_start_url);

class CredentialsProvider {
 public:
  explicit CredentialsProvider(ChainOptions options, net::HttpClient http = net::HttpClient());

  // Cached credentials while they have more than five minutes left; else a
  // fresh resolution, which one caller makes while the others wait.
  base::Result<Credentials> credentials(const base::CancellationToken& token = {});
  // Drops the cache, so the next call resolves again.
  void invalidate();

 private:
  ChainOptions options_;
  net::HttpClient http_;
  std::mutex mutex_;
  std::optional<Credentials> cached_;
};

// AWS_REGION, AWS_DEFAULT_REGION, then the profile's "region"; a value that
// is not a region name (letters, digits, "-") is refused, since it becomes
// part of host names.
base::Result<std::optional<std::string>> resolve_region(const Environment& env, std::string_view profile);
base::Result<void> check_region(std::string_view region);

}  // namespace nuvex::aws
