#pragma once

// The construction shared by every hosted service that is nothing more than
// a Chat Completions endpoint behind an API key, and where providers read
// their settings.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/canonical/catalog.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/openai.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

// Where a provider reads its settings; tests hand in their own.
struct ProviderSettings {
  ConfigKeyResolver secret;
  ConfigKeyResolver param;

  // The process-wide store: environment first, then the secret store or the
  // settings files.
  static ProviderSettings global();
};

// The client's request function that applies a session-id hook.
RequestFunction session_id_hook(std::shared_ptr<const session_context::RequestHook> hook);

// What a provider file adds to its client: the session header (under the
// file's own name when it gives one) and, with an auth command, that
// command's credential in `header` after `prefix`. An invalid header name
// fails here, before the client is built.
base::Result<std::function<ApiClient(ApiClient)>> custom_file_client_additions(
    const declarative::DeclarativeProviderConfig& config, std::string header, std::string prefix);

struct HostedServiceSpec {
  std::string name;
  std::string api_key_setting;
  std::string host_setting;
  std::string default_host;
};

// An OpenAI-compatible provider for `spec`: the API key must be set, the host
// falls back to the default when it cannot be read.
base::Result<std::shared_ptr<provider_types::Provider>> hosted_openai_compatible_from_env(
    const HostedServiceSpec& spec, std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings);

// The set-up description of a model provider configured by one API key,
// listed in `group`.
canonical::ProviderSetupMetadata single_api_key_setup(canonical::ProviderSetupGroup group);

// `from_env` of a hosted service: the registry passes the session's
// extensions (unused) and the TLS settings; tests pass their own settings.
// One callable object rather than two overloads, so that `from_env` still
// converts to a std::function of either shape.
struct HostedFromEnv {
  HostedServiceSpec (*spec)();

  base::Result<std::shared_ptr<provider_types::Provider>> operator()(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls) const;
  base::Result<std::shared_ptr<provider_types::Provider>> operator()(
      std::optional<provider_types::TlsConfig> tls,
      const ProviderSettings& settings = ProviderSettings::global()) const;
};

}  // namespace nuvex::providers
