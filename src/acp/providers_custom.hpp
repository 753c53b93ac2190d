#pragma once

// Custom providers as the client defines them: what it sends is checked and
// normalised before anything is written (engine, names, URL, key, models,
// headers), and a stored provider is described back without its key. The
// handlers of "providers/custom/..." are `NuvexAcpAgent` members
// (custom_methods_custom_providers.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/result_ext.hpp"
#include "protocol_types/custom_requests/providers.hpp"
#include "provider_types/provider.hpp"
#include "providers/declarative/custom_providers.hpp"

namespace nuvex::acp {

// The text trimmed of white space, or -32602 "<field> cannot be empty".
AcpResult<std::string> non_empty_trimmed(std::string_view text, std::string_view field);

// Trimmed; none when absent or blank.
std::optional<std::string> normalize_optional_string(const std::optional<std::string>& text);

// The record as the store takes it: engine as "openai_compatible",
// "ollama_compatible" or "anthropic_compatible", texts trimmed, a blank key
// read as none, blank models and blank-named headers dropped. The first
// refusal is -32602 with its reason. `key_required`: a provider that
// authenticates must come with a key (creation).
AcpResult<protocol_types::CustomProviderUpsertDto> normalize_custom_provider_upsert(
    protocol_types::CustomProviderUpsertDto provider, bool key_required);

// One model per name, in order: the existing model of that name as it is
// (limits and prices kept), else one with the catalog template's context
// limit when the template lists the name, else the bare name.
std::vector<provider_types::ModelInfo> custom_provider_models(const std::vector<std::string>& names,
                                                              const std::vector<provider_types::ModelInfo>& existing,
                                                              const std::optional<std::string>& catalog_provider_id);

protocol_types::CustomProviderConfigDto custom_provider_config_to_dto(
    const providers::declarative::DeclarativeProviderConfig& config);

// The stored provider of the id. -32602 "Unknown provider: <id>" when there
// is none and the store's text for an id it does not allow; -32603 with the
// store's text for any other failure.
AcpResult<providers::declarative::LoadedProvider> load_declarative_provider_for_client(std::string_view provider_id);

}  // namespace nuvex::acp
