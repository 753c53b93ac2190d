// Provider sign-in over ACP. Hugging Face signs in through its own loopback
// browser flow, run here; every other provider that declares an OAuth
// setting runs its own `configure_oauth`, with the device-code announcer in
// scope when the client takes the product's notifications. Either way the
// answer is the provider's status right after the fresh credentials were
// stored, and the inventory refresh that this starts.

#include "acp/methods/signin.hpp"

#include <algorithm>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/methods/providers.hpp"
#include "acp/send_error.hpp"
#include "acp/session_table.hpp"
#include "base/log.hpp"
#include "platform/browser.hpp"
#include "platform/clipboard.hpp"
#include "protocol_types/custom_notifications.hpp"
#include "providers/distribution.hpp"
#include "providers/huggingface_auth.hpp"
#include "providers/init/create.hpp"
#include "store/config/config.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::acp {

namespace {

constexpr const char* kHuggingFace = "huggingface";

base::Result<void> sign_in_to_hugging_face(const base::CancellationToken& token) {
  namespace hf = providers::huggingface_auth;
  auto record = hf::perform_loopback_oauth_flow({}, token);
  if (!record) return std::unexpected(std::move(record).error());
  return hf::save_oauth_token(*record);
}

}  // namespace

providers::oauth_device_flow::DeviceCodeAnnouncer make_device_code_announcer(
    std::string provider_id, std::optional<acp_sdk::ClientConnection> connection) {
  return [provider_id = std::move(provider_id), connection = std::move(connection)](
             const std::string& user_code, const std::string& verification_uri, std::uint64_t expires_in) {
    (void)platform::copy_to_clipboard(term::sanitize_terminal_line(user_code));  // a convenience only
    // The address comes from the provider's server: nothing but a web page
    // is opened on its say-so. The client still gets it below.
    auto opened = platform::is_web_url(verification_uri)
                      ? platform::open_browser(verification_uri)
                      : base::Result<void>(base::fail("not an http or https address: " + verification_uri));
    if (!opened) base::log::warn("Failed to open browser: " + opened.error().message());
    if (!connection) return;
    // The client shows both as text: they go as the server's text, cleaned.
    const protocol_types::ProviderDeviceCodeNotification notification{
        .provider_id = provider_id,
        .user_code = term::sanitize_terminal_line(user_code),
        .verification_uri = term::sanitize_terminal_line(verification_uri),
        .expires_in = expires_in};
    auto outgoing = notification.to_notification();
    if (auto sent = connection->notify(outgoing.method, std::move(outgoing.params)); !sent) {
      const auto error = send_error(sent.error());
      base::log::warn("Failed to send device code notification: " +
                      (error.data && error.data->is_string() ? error.data->get<std::string>() : error.message));
    }
  };
}

namespace {

AcpResult<void> run_native_sign_in(const Connection& client, const providers::ProviderEntry& entry,
                                   const std::string& provider_id, const acp_sdk::ClientConnection& connection,
                                   const base::CancellationToken& token) {
  const auto& keys = entry.metadata.config_keys;
  if (std::none_of(keys.begin(), keys.end(), [](const auto& key) { return key.oauth_flow; }))
    return std::unexpected(invalid_params_with_data("Provider does not support native authentication: " + provider_id));
  auto created = [&]() -> base::Result<providers::ProviderHandle> {
    if (auto allowed = providers::ensure_distribution_provider(provider_id); !allowed)
      return std::unexpected(std::move(allowed).error());
    return entry.create_with_default_model({});
  }();
  auto provider = internal_err_ctx(std::move(created), "Failed to initialize provider");
  if (!provider) return std::unexpected(std::move(provider).error());

  const auto configure = [&] { return (*provider)->configure_oauth(token); };
  auto configured =
      client.custom_notifications()
          ? providers::oauth_device_flow::with_device_code_announce(
                make_device_code_announcer(provider_id, client.client_connection().value_or(connection)), configure)
          : configure();
  return internal_err_ctx(std::move(configured), "Failed to authenticate provider");
}

}  // namespace

AcpResult<protocol_types::ProviderConfigChangeResponse> authenticate_provider_config(
    const MethodContext& ctx, Connection& client, const std::string& provider_id,
    const acp_sdk::ClientConnection& connection, const base::CancellationToken& token) {
  auto entry = invalid_params_err_ctx(providers::init::get_from_registry(provider_id), "Unknown provider");
  if (!entry) return std::unexpected(std::move(entry).error());
  auto signed_in = provider_id == kHuggingFace
                       ? internal_err_ctx(sign_in_to_hugging_face(token), "Failed to authenticate provider")
                       : run_native_sign_in(client, *entry, provider_id, connection, token);
  if (!signed_in) return std::unexpected(std::move(signed_in).error());
  // The sign-in stored new credentials behind the cache's back.
  config::Config::global().invalidate_secrets_cache();
  custom_records::ProviderConfigChangeResponse response;
  response.status = provider_config_status(provider_id);
  auto refresh = start_provider_inventory_refresh(ctx, {provider_id});
  if (!refresh) return std::unexpected(std::move(refresh).error());
  response.refresh = std::move(*refresh);
  return response;
}

AcpResult<custom_records::ProviderConfigChangeResponse> dispatch_authenticate_provider_config(
    const MethodContext& ctx, SessionTable&, Connection& client,
    custom_records::ProviderConfigAuthenticateRequest request, const acp_sdk::ClientConnection& connection,
    const base::CancellationToken& token) {
  return authenticate_provider_config(ctx, client, request.provider_id, connection, token);
}

}  // namespace nuvex::acp
