#pragma once

// The credential side of the GitHub Copilot provider: the long-lived GitHub
// token from a device-code sign-in (the secret GITHUB_COPILOT_TOKEN), its
// exchange at the code host for a short-lived Copilot API token that also
// names the API's base URL, and the two caches of that token (in memory, and
// "githubcopilot/info.json" so a new process need not exchange again).
//
// The GitHub token travels to the code host and the Copilot token to the API
// only over HTTPS, or plain HTTP to this machine's loopback; neither token,
// nor the exchange reply that holds one, is ever logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider_error.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::github_copilot {

using provider_types::ProviderResult;

inline constexpr std::string_view kDefaultHost = "github.com";
// The public OAuth client id of the Copilot editor integration.
inline constexpr std::string_view kDefaultClientId = "Iv1.b507a08c87ecfe98";
inline constexpr std::chrono::seconds kExchangeTimeout{600};
// Longest a cached token is trusted, whatever the server says.
inline constexpr std::int64_t kLongestRefreshIn = 86400;

// Trailing "/" removed, then one leading "https://".
std::string normalize_host(std::string_view host);

struct GithubCopilotUrls {
  std::string device_code_url;
  std::string access_token_url;
  std::string copilot_token_url;

  // A host written "http://" must name the loopback interface, and so must
  // an "http://" token URL, which counts only for a host other than the
  // public one. An address gets no "api." in front of it.
  static base::Result<GithubCopilotUrls> create(std::string_view normalized_host,
                                                std::optional<std::string> token_url);
};

struct CopilotTokenEndpoints {
  std::string api;
  base::Json extra = base::Json::object();
};

// The exchange reply; members beyond the named ones are kept, and written
// back after them.
struct CopilotTokenInfo {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds, as the server sent it
  std::int64_t refresh_in = 0;  // seconds until it should be renewed
  CopilotTokenEndpoints endpoints;
  base::Json extra = base::Json::object();
};

struct CopilotState {
  // After this the cached token is not used.
  std::chrono::system_clock::time_point expires_at;
  CopilotTokenInfo info;
};

base::Result<CopilotTokenInfo> read_token_info(std::string_view text);
base::Json to_json(const CopilotTokenInfo& info);
base::Result<CopilotState> read_state(std::string_view text);
base::Json to_json(const CopilotState& state);

// The local clock now plus refresh_in, bounded to a day (negative is now).
CopilotState state_from_reply(CopilotTokenInfo info, std::chrono::system_clock::time_point now);

// The cache file of the token exchanged for one code host.
class DiskCache {
 public:
  explicit DiskCache(std::string_view normalized_host);

  const std::filesystem::path& path() const { return path_; }
  // None when missing, unreadable or not a state.
  std::optional<CopilotState> load() const;
  // Compact JSON, owner-only, replaced whole.
  base::Result<void> save(const CopilotState& state) const;
  // No file is success.
  base::Result<void> clear() const;

 private:
  std::filesystem::path path_;
};

// True for HTTPS, false for plain HTTP to a loopback host; anything else is
// refused.
ProviderResult<bool> validate_copilot_api_endpoint(std::string_view url);

// accept, content-type, user-agent, editor-version, editor-plugin-version.
net::Headers get_github_headers();

// The settings one provider reads at creation.
struct CopilotSettings {
  GithubCopilotUrls urls;
  std::string normalized_host;
  std::string client_id;

  static base::Result<CopilotSettings> from_config(const config::Config& config);
};

using ApiOperation = std::function<base::Result<net::StreamingResponse>(const ApiClient& client)>;

// One provider's Copilot token, shared by its concurrent requests: one lock
// spans the look at the caches, the exchange and the disk write, so that
// they never exchange twice.
class CopilotCredentials {
 public:
  CopilotCredentials(CopilotSettings settings, std::optional<provider_types::TlsConfig> tls,
                     const config::Config& config = config::Config::global());

  const CopilotSettings& settings() const { return settings_; }
  const DiskCache& disk_cache() const { return cache_; }

  // The GitHub token for a Copilot token.
  ProviderResult<CopilotTokenInfo> refresh_api_info(const std::string& github_token,
                                                    const base::CancellationToken& token) const;
  // (Copilot token, API base URL), from memory, disk or a fresh exchange.
  ProviderResult<std::pair<std::string, std::string>> get_api_info(const base::CancellationToken& token) const;
  // Forgets `rejected` unless a newer token already took its place.
  ProviderResult<void> invalidate_token(const std::string& rejected) const;
  ProviderResult<ApiClient> authenticated_api_client(const std::string& copilot_token, const std::string& api_url,
                                                     HeaderMap headers) const;
  // Runs `operation` with an authenticated client; a 401 or 403 forgets the
  // token and runs it once more with a fresh one.
  ProviderResult<net::StreamingResponse> request_with_token_retry(const HeaderMap& headers,
                                                                  const ApiOperation& operation,
                                                                  const base::CancellationToken& token) const;
  // Keeps a GitHub token the exchange still takes; otherwise signs in.
  ProviderResult<void> configure_oauth(const base::CancellationToken& token) const;
  // The device-code sign-in; stores the GitHub token.
  ProviderResult<void> login(const base::CancellationToken& token) const;

 private:
  ProviderResult<std::string> github_token() const;

  CopilotSettings settings_;
  DiskCache cache_;
  std::optional<provider_types::TlsConfig> tls_;
  net::HttpClient http_;
  const config::Config* config_;
  mutable std::mutex mu_;
  mutable std::optional<CopilotState> state_;
};

}  // namespace nuvex::providers::github_copilot
