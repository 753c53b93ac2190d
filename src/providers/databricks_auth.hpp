#pragma once

// What the two Databricks providers share: the workspace host, the retry
// settings, the per-installation client request id, and the bearer token of
// every request, from a personal access token or the workspace sign-in.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "provider_types/retry_policy.hpp"
#include "providers/api_client.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

struct DatabricksAuth {
  struct Token {
    std::string token;
  };
  struct OAuth {
    std::string host;
    std::string client_id;
    std::string redirect_url;
    std::vector<std::string> scopes;
  };
  std::variant<Token, OAuth> mode;

  // The public client of the workspace CLI, which every workspace accepts.
  static DatabricksAuth oauth(std::string host);
  bool is_oauth() const { return std::holds_alternative<OAuth>(mode); }
};

// The bearer token last handed out in token mode, shared by a provider and
// its auth provider; the lock is never held while a token is fetched.
struct DatabricksTokenCache {
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

using DatabricksOAuthTokenProvider = std::function<base::Result<std::string>(
    const std::string& host, const std::string& client_id, const std::string& redirect_url,
    const std::vector<std::string>& scopes, const base::CancellationToken& token)>;
using DatabricksTokenResolver = std::function<std::optional<std::string>()>;

class DatabricksAuthProvider final : public AuthProvider {
 public:
  DatabricksAuthProvider(DatabricksAuth auth, std::shared_ptr<DatabricksTokenCache> cache,
                         DatabricksOAuthTokenProvider oauth_token_provider, DatabricksTokenResolver token_resolver)
      : auth_(std::move(auth)),
        cache_(std::move(cache)),
        oauth_token_provider_(std::move(oauth_token_provider)),
        token_resolver_(std::move(token_resolver)) {}

  // ("Authorization", "Bearer <token>"). Token mode: the cached token, else
  // the resolver's, else the one given at creation, cached again.
  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) override;
  // The providers refresh by emptying the cache themselves.
  base::Result<void> refresh_credentials(const base::CancellationToken& token) override;

 private:
  DatabricksAuth auth_;
  std::shared_ptr<DatabricksTokenCache> cache_;
  DatabricksOAuthTokenProvider oauth_token_provider_;
  DatabricksTokenResolver token_resolver_;
};

namespace databricks_def {

// `DATABRICKS_HOST` from the settings, else from the secrets, unchanged; a
// plain http host must be a loopback one, since the token goes with every
// request.
base::Result<std::string> load_host(const config::Config& config);

// The four DATABRICKS_ retry keys; a missing or malformed value is its
// default.
provider_types::retry::RetryConfig load_retry_config(const config::Config& config);

// The installation's id when NUVEX_DATABRICKS_CLIENT_REQUEST_ID reads as the
// boolean true.
std::optional<std::string> resolve_instance_id(const config::Config& config);

// Token mode when the secret `DATABRICKS_TOKEN` can be read, else the
// workspace sign-in for `host`.
DatabricksAuth choose_auth(const config::Config& config, const std::string& host);

// `DATABRICKS_TOKEN` read afresh; nothing when it cannot be read.
std::optional<std::string> token_resolver();
// Drops the cached secrets so the next read goes to the secret store.
void refresh_hook();
// The workspace sign-in's access token; where a browser may not be opened
// and no usable token is stored, an authentication error that says how to
// sign in.
base::Result<std::string> oauth_token_provider(const std::string& host, const std::string& client_id,
                                               const std::string& redirect_url, const std::vector<std::string>& scopes,
                                               const base::CancellationToken& token);

}  // namespace databricks_def

}  // namespace nuvex::providers
