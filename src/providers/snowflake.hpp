#pragma once

// Snowflake Cortex inference for one account. The service streams events,
// but nothing is shown before the whole reply is in: the events are folded
// into the one reply object the Snowflake format reads back into a message.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class SnowflakeProvider final : public provider_types::Provider {
 public:
  // `host` as configured: a bare account identifier, a host name or a URL,
  // completed with the account domain.
  static base::Result<std::shared_ptr<SnowflakeProvider>> create(
      std::string_view host, std::string token, std::optional<provider_types::TlsConfig> tls,
      std::shared_ptr<const session_context::RequestHook> session_hook);
  static provider_types::ProviderMetadata metadata();

  std::string get_name() const override { return "snowflake"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;

  // One attempt: the folded reply object of an accepted request.
  provider_types::ProviderResult<base::Json> post(const provider_types::ModelConfig& model_config,
                                                  const base::Json& body, const base::CancellationToken& token) const;

  const ApiClient& api_client() const { return api_client_; }

 private:
  explicit SnowflakeProvider(ApiClient client) : api_client_(std::move(client)) {}

  ApiClient api_client_;
};

struct SnowflakeProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
};

namespace snowflake {

// SNOWFLAKE_ACCOUNT_DOMAIN (lower case), by default "snowflakecomputing.com":
// the domain under which every account has its host.
std::string account_domain();

// Lower case, with `domain` appended to the host name unless it already is
// that domain or ends with it ("acct" and "acct.us-east-1" get it, so does
// the "acct" of "https://acct:443/"), then "https://" put in front when
// there is no scheme. Fails "Snowflake host must use HTTPS" for any other
// scheme.
base::Result<std::string> normalize_host(std::string_view host, std::string_view domain);

// The reply object of a streamed body: the text of every "data: " event in
// order, and one tool item per "tool_use_id" (pieces without an id continue
// the last call) with its input parsed as JSON, or {"raw_input": text} when
// it does not parse.
base::Json fold_events(std::string_view body);

}  // namespace snowflake

}  // namespace nuvex::providers
