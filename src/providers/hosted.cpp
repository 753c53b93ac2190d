#include "providers/hosted.hpp"

#include "provider_types/session_context/session_context.hpp"
#include "providers/command_auth.hpp"
#include "providers/openai_compatible.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

ProviderSettings ProviderSettings::global() {
  return {
      [](std::string_view key) { return config::Config::global().get_secret<std::string>(key); },
      [](std::string_view key) -> config::ConfigResult<std::string> {
        // A settings file may hold a number or a flag where a provider reads
        // text (OPENAI_TIMEOUT: 30).
        auto value = config::Config::global().get_param<base::Json>(key);
        if (value && (value->is_number() || value->is_boolean())) return value->dump();
        return config::Config::global().get_param<std::string>(key);
      },
  };
}

RequestFunction session_id_hook(std::shared_ptr<const session_context::RequestHook> hook) {
  return [hook = std::move(hook)](net::HttpRequest request) -> base::Result<net::HttpRequest> {
    NUVEX_TRY(hook->apply(request));
    return request;
  };
}

base::Result<std::function<ApiClient(ApiClient)>> custom_file_client_additions(
    const declarative::DeclarativeProviderConfig& config, std::string header, std::string prefix) {
  auto hook = session_context::session_id_request_builder_with_header_override(config.session_id_header_override);
  if (!hook) {
    return base::fail(fmt::format("invalid HTTP header name: {}", config.session_id_header_override.value_or("")));
  }
  return [hook = std::move(hook), auth = config.auth, header = std::move(header),
          prefix = std::move(prefix)](ApiClient client) {
    client = std::move(client).with_request_builder(session_id_hook(hook));
    if (auth)
      client = std::move(client).with_auth(
          {AuthMethod::Custom{std::make_shared<CommandAuthProvider>(*auth, header, prefix)}});
    return client;
  };
}

base::Result<std::shared_ptr<provider_types::Provider>> hosted_openai_compatible_from_env(
    const HostedServiceSpec& spec, std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings) {
  auto key = settings.secret(spec.api_key_setting);
  if (!key) return std::unexpected(key.error().into_error());
  // A host that is present but unreadable is treated as unset rather than
  // blocking the provider.
  auto host = settings.param(spec.host_setting).value_or(spec.default_host);

  auto client =
      NUVEX_TRY(ApiClient::new_with_tls(std::move(host), {AuthMethod::BearerToken{std::move(*key)}}, std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  return std::make_shared<OpenAiCompatibleProvider>(spec.name, std::move(client), "", true);
}

canonical::ProviderSetupMetadata single_api_key_setup(canonical::ProviderSetupGroup group) {
  return {.setup_method = canonical::ProviderSetupMethod::SingleApiKey, .group = group};
}

base::Result<std::shared_ptr<provider_types::Provider>> HostedFromEnv::operator()(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) const {
  return (*this)(std::move(tls));
}

base::Result<std::shared_ptr<provider_types::Provider>> HostedFromEnv::operator()(
    std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings) const {
  return hosted_openai_compatible_from_env(spec(), std::move(tls), settings);
}

}  // namespace nuvex::providers
