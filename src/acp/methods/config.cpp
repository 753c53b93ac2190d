// Single settings and secrets: config/read, read-all, upsert and remove.
// The default provider and model live in `active_provider` and the
// "providers" section, so their keys are read and written through those. A
// secret never goes out in full, and a key that names a secret (a
// provider's API key, say) is treated as one even when the client says
// otherwise: it is read from and written to the secret store only, and left
// out of the whole-configuration read; the extensions' inline environment
// values and credential headers go out masked.

#include <algorithm>
#include <string>
#include <string_view>

#include "acp/config.hpp"
#include "acp/custom_methods.hpp"
#include "acp/extensions.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "core/agents/secret_env.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::acp {

namespace {

constexpr std::string_view kModelKey = "NUVEX_MODEL";
constexpr std::string_view kProviderKey = "NUVEX_PROVIDER";
constexpr std::string_view kActiveProviderKey = "active_provider";
// Its entries carry extension credentials, which go out masked.
constexpr std::string_view kExtensionsKey = "extensions";

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A value the store does not hold reads as null.
AcpResult<Json> found_or_null(config::ConfigResult<Json> read) {
  if (!read && read.error().kind() == config::ConfigError::Kind::NotFound) return Json(nullptr);
  return internal_err(std::move(read));
}

}  // namespace

AcpResult<custom_records::ConfigReadResponse> dispatch_config_read(const MethodContext&, SessionTable&, Connection&,
                                                                   custom_records::ConfigReadRequest request,
                                                                   const acp_sdk::ClientConnection&,
                                                                   const base::CancellationToken&) {
  const auto& config = config::Config::global();
  if (request.key == kModelKey)
    return custom_records::ConfigReadResponse{text_or_null(config::providers::get_active_model(config))};
  if (request.key == kActiveProviderKey || request.key == kProviderKey)
    return custom_records::ConfigReadResponse{text_or_null(config::providers::get_active_provider(config))};
  if (request.is_secret || is_secret_setting_key(request.key)) {
    Json secret = NUVEX_TRY(found_or_null(config.get_secret<Json>(request.key)));
    if (secret.is_null()) return custom_records::ConfigReadResponse{};
    return custom_records::ConfigReadResponse{Json(mask_secret(secret))};
  }
  Json value = NUVEX_TRY(found_or_null(config.get_param<Json>(request.key)));
  if (request.key == kExtensionsKey) value = extensions::masked_extensions_section(std::move(value));
  return custom_records::ConfigReadResponse{std::move(value)};
}

AcpResult<custom_records::ConfigReadAllResponse> dispatch_config_read_all(const MethodContext&, SessionTable&,
                                                                          Connection&,
                                                                          custom_records::ConfigReadAllRequest,
                                                                          const acp_sdk::ClientConnection&,
                                                                          const base::CancellationToken&) {
  Json values = NUVEX_TRY(internal_err(config::Config::global().all_values()));
  const auto secret_keys = agents::secret_environment_names();  // sorted
  Json out = Json::object();
  if (values.is_object()) {
    for (auto& [key, value] : values.items())
      if (!std::ranges::binary_search(secret_keys, key))
        out[key] = key == kExtensionsKey ? extensions::masked_extensions_section(std::move(value)) : std::move(value);
  }
  return custom_records::ConfigReadAllResponse{std::move(out)};
}

AcpResult<custom_records::EmptyResponse> dispatch_config_upsert(const MethodContext&, SessionTable&, Connection&,
                                                                custom_records::ConfigUpsertRequest request,
                                                                const acp_sdk::ClientConnection&,
                                                                const base::CancellationToken&) {
  const auto& config = config::Config::global();
  if (request.value.is_string()) {
    const auto& text = request.value.get_ref<const std::string&>();
    if (request.key == kModelKey) {
      if (auto provider = config::providers::get_active_provider(config)) {
        NUVEX_TRY(internal_err(config::providers::set_active_provider(config, *provider, text)));
        return custom_records::EmptyResponse{};
      }
    } else if (request.key == kProviderKey) {
      std::string model;
      if (auto entry = config::providers::get_provider_entry(config, text)) {
        model = entry->model;
      } else if (auto current = config.get_nuvex_model()) {
        model = *current;
      }
      NUVEX_TRY(internal_err(config::providers::set_active_provider(config, text, model)));
      return custom_records::EmptyResponse{};
    }
  }
  const bool secret = request.is_secret || is_secret_setting_key(request.key);
  NUVEX_TRY(internal_err(config.set(request.key, request.value, secret)));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_config_remove(const MethodContext&, SessionTable&, Connection&,
                                                                custom_records::ConfigRemoveRequest request,
                                                                const acp_sdk::ClientConnection&,
                                                                const base::CancellationToken&) {
  const auto& config = config::Config::global();
  if (request.is_secret) {
    NUVEX_TRY(internal_err(config.delete_secret(request.key)));
  } else if (is_secret_setting_key(request.key)) {
    // Also a copy written in clear before secret keys were kept apart.
    NUVEX_TRY(internal_err(config.delete_secret(request.key)));
    NUVEX_TRY(internal_err(config.delete_param(request.key)));
  } else if (request.key == kActiveProviderKey || request.key == kProviderKey) {
    NUVEX_TRY(internal_err(config.delete_param(kActiveProviderKey)));
    NUVEX_TRY(internal_err(config.delete_param(kProviderKey)));
  } else if (request.key == kModelKey) {
    if (auto provider = config.get_nuvex_provider())
      NUVEX_TRY(internal_err(config::providers::set_active_provider(config, *provider, "")));
    NUVEX_TRY(internal_err(config.delete_param(kModelKey)));
  } else {
    NUVEX_TRY(internal_err(config.delete_param(request.key)));
  }
  return custom_records::EmptyResponse{};
}

}  // namespace nuvex::acp
