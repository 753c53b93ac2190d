// What the custom-provider methods check and convert.

#include "acp/providers_custom.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/utf8.hpp"
#include "net/url.hpp"
#include "provider_types/canonical/catalog.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

namespace declarative = providers::declarative;
using protocol_types::CustomProviderUpsertDto;

std::string engine_text(declarative::ProviderEngine engine) {
  return std::string(declarative::to_string(engine)) + "_compatible";
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute URL (letters, then letters, digits, "+", "-" or
// "."), in lower case; none for text that has none. "localhost:8080" has
// the scheme "localhost".
std::optional<std::string> url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  const char first = scheme.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  if (!std::ranges::all_of(scheme, is_scheme_char)) return std::nullopt;
  return base::to_lower(scheme);
}

AcpResult<void> check_api_url(std::string_view url) {
  const auto scheme = url_scheme(url);
  if (!scheme) return std::unexpected(invalid_params_with_data("apiUrl must be a valid URL"));
  if (*scheme != "http" && *scheme != "https")
    return std::unexpected(invalid_params_with_data("apiUrl must use HTTP or HTTPS"));
  auto parsed = net::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty())
    return std::unexpected(invalid_params_with_data("apiUrl must be a valid URL"));
  return {};
}

// RFC 9110 token characters.
bool is_header_name(std::string_view name) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// One header trimmed: none for a blank name (dropped), else the pair or the
// refusal of its name or value.
AcpResult<std::optional<std::pair<std::string, std::string>>> normalize_header(std::string_view name,
                                                                               std::string_view value) {
  const std::string trimmed_name(base::trim_white_space(name));
  if (trimmed_name.empty()) return std::nullopt;
  if (!is_header_name(trimmed_name))
    return std::unexpected(invalid_params_with_data("Invalid header name: " + trimmed_name));
  const std::string trimmed_value(base::trim_white_space(value));
  if (!is_header_value(trimmed_value))
    return std::unexpected(invalid_params_with_data("Invalid header value for: " + trimmed_name));
  return std::pair{trimmed_name, trimmed_value};
}

// The headers normalised in the map's order, up to the first bad one.
AcpResult<std::map<std::string, std::string>> gather_headers(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    auto normalized = normalize_header(name, value);
    if (!normalized) return std::unexpected(std::move(normalized).error());
    if (*normalized) out.insert_or_assign(std::move((*normalized)->first), std::move((*normalized)->second));
  }
  return out;
}

}  // namespace

AcpResult<std::string> non_empty_trimmed(std::string_view text, std::string_view field) {
  const auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(invalid_params_with_data(std::string(field) + " cannot be empty"));
  return std::string(trimmed);
}

std::optional<std::string> normalize_optional_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

AcpResult<CustomProviderUpsertDto> normalize_custom_provider_upsert(CustomProviderUpsertDto provider,
                                                                    bool key_required) {
  const std::string engine_name = base::to_lower(base::trim_white_space(provider.engine));
  auto engine = declarative::provider_engine_from_str(engine_name);
  if (!engine) return std::unexpected(invalid_params_with_data("Unsupported custom provider engine: " + engine_name));
  provider.engine = engine_text(*engine);

  auto display_name = non_empty_trimmed(provider.display_name, "displayName");
  if (!display_name) return std::unexpected(std::move(display_name).error());
  provider.display_name = std::move(*display_name);

  auto api_url = non_empty_trimmed(provider.api_url, "apiUrl");
  if (!api_url) return std::unexpected(std::move(api_url).error());
  if (auto checked = check_api_url(*api_url); !checked) return std::unexpected(std::move(checked).error());
  provider.api_url = std::move(*api_url);

  provider.api_key = normalize_optional_string(provider.api_key);
  if (!provider.api_key && key_required && provider.requires_auth)
    return std::unexpected(invalid_params_with_data("apiKey cannot be empty"));

  std::vector<std::string> models;
  for (const auto& name : provider.models) {
    const auto trimmed = base::trim_white_space(name);
    if (!trimmed.empty()) models.emplace_back(trimmed);
  }
  if (models.empty()) return std::unexpected(invalid_params_with_data("models cannot be empty"));
  provider.models = std::move(models);

  auto headers = gather_headers(provider.headers);
  if (!headers) return std::unexpected(std::move(headers).error());
  provider.headers = std::move(*headers);

  provider.catalog_provider_id = normalize_optional_string(provider.catalog_provider_id);
  provider.base_path = normalize_optional_string(provider.base_path);
  return provider;
}

std::vector<provider_types::ModelInfo> custom_provider_models(const std::vector<std::string>& names,
                                                              const std::vector<provider_types::ModelInfo>& existing,
                                                              const std::optional<std::string>& catalog_provider_id) {
  std::vector<canonical::ModelTemplate> template_models;
  if (catalog_provider_id) {
    if (auto found = canonical::get_provider_template(*catalog_provider_id)) template_models = std::move(found->models);
  }
  std::vector<provider_types::ModelInfo> models;
  models.reserve(names.size());
  for (const auto& name : names) {
    if (auto it = std::ranges::find(existing, name, &provider_types::ModelInfo::name); it != existing.end()) {
      models.push_back(*it);
    } else if (auto t = std::ranges::find(template_models, name, &canonical::ModelTemplate::id);
               t != template_models.end()) {
      models.push_back({.name = name, .context_limit = static_cast<std::size_t>(t->context_limit)});
    } else {
      models.push_back({.name = name});
    }
  }
  return models;
}

protocol_types::CustomProviderConfigDto custom_provider_config_to_dto(
    const declarative::DeclarativeProviderConfig& config) {
  protocol_types::CustomProviderConfigDto dto;
  dto.api_key_env = normalize_optional_string(config.api_key_env);
  dto.api_key_set = dto.api_key_env && config::Config::global().get_secret<base::Json>(*dto.api_key_env).has_value();
  dto.provider_id = config.name;
  dto.engine = engine_text(config.engine);
  dto.display_name = config.display_name;
  dto.api_url = config.base_url;
  for (const auto& model : config.models) dto.models.push_back(model.name);
  dto.supports_streaming = config.supports_streaming;
  if (config.headers) dto.headers = *config.headers;
  dto.requires_auth = config.requires_auth;
  dto.catalog_provider_id = config.catalog_provider_id;
  dto.base_path = config.base_path;
  dto.toolshim = config.toolshim;
  dto.preserves_thinking = config.preserves_thinking;
  return dto;
}

AcpResult<declarative::LoadedProvider> load_declarative_provider_for_client(std::string_view provider_id) {
  auto loaded = declarative::load_provider(provider_id);
  if (loaded) return std::move(*loaded);
  std::string text = failure_text(loaded.error());
  if (text.find("Provider not found") != std::string::npos)
    return std::unexpected(invalid_params_with_data("Unknown provider: " + std::string(provider_id)));
  if (text.find("Invalid provider id") != std::string::npos)
    return std::unexpected(invalid_params_with_data(std::move(text)));
  return std::unexpected(internal_error_with_data(std::move(text)));
}

}  // namespace nuvex::acp
