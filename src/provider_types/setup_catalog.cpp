#include "provider_types/setup_catalog.hpp"

#include <algorithm>
#include <tuple>

namespace nuvex::canonical {

namespace {

constexpr std::string_view kPastePlaceholder = "Paste your API key";

bool is_single_key_secret(const provider_types::ConfigKey& key, const ProviderSetupMetadata& setup) {
  return key.secret && setup.setup_method == ProviderSetupMethod::SingleApiKey;
}

ProviderSetupCatalogEntry own_entry() {
  return {.provider_id = "nuvex",
          .name = "Nuvex",
          .description = "Tarsk's open-source coding agent",
          .category = ProviderSetupCategory::Agent,
          .setup_method = ProviderSetupMethod::None,
          .group = ProviderSetupGroup::Default,
          .aliases = {"nuvex"}};
}

}  // namespace

ProviderSetupField setup_field(const provider_types::ConfigKey& key, const ProviderSetupMetadata& setup) {
  ProviderSetupField field{.key = key.name, .required = key.required, .secret = key.secret};
  const auto match = std::ranges::find(setup.field_overrides, key.name, &ProviderSetupFieldOverride::key);
  if (match != setup.field_overrides.end()) {
    field.label = match->label;
    if (match->placeholder) field.placeholder = match->placeholder;
    else if (is_single_key_secret(key, setup)) field.placeholder = std::string(kPastePlaceholder);
    field.default_value = match->default_value ? match->default_value : key.default_value;
    return field;
  }
  if (is_single_key_secret(key, setup)) {
    field.label = "API Key";
    field.placeholder = std::string(kPastePlaceholder);
  } else {
    field.label = field_label(key.name);
  }
  field.default_value = key.default_value;
  return field;
}

std::optional<ProviderSetupCatalogEntry> setup_entry_from_metadata(const provider_types::ProviderMetadata& metadata) {
  if (!metadata.setup) return std::nullopt;
  const ProviderSetupMetadata& setup = *metadata.setup;
  ProviderSetupCatalogEntry entry{.provider_id = metadata.name,
                                  .name = metadata.display_name,
                                  .description = metadata.description,
                                  .category = setup.category,
                                  .acp = setup.acp,
                                  .setup_method = setup.setup_method,
                                  .native_connect_query = setup.native_connect_query,
                                  .binary_name = setup.binary_name,
                                  .group = setup.group,
                                  .show_only_when_installed = setup.show_only_when_installed,
                                  .aliases = setup.aliases,
                                  .supports_install = setup.setup_capabilities.install,
                                  .supports_auth = setup.setup_capabilities.auth,
                                  .supports_auth_status = setup.setup_capabilities.auth_status};
  for (const auto& key : metadata.config_keys)
    if (key.primary) entry.fields.push_back(setup_field(key, setup));
  if (setup.docs_url) entry.docs_url = setup.docs_url;
  else if (!metadata.model_doc_link.empty()) entry.docs_url = metadata.model_doc_link;
  return entry;
}

std::vector<ProviderSetupCatalogEntry> get_setup_catalog_entries(
    std::span<const provider_types::ProviderMetadata> providers) {
  std::vector<ProviderSetupCatalogEntry> entries;
  for (const auto& metadata : providers)
    if (auto entry = setup_entry_from_metadata(metadata)) entries.push_back(std::move(*entry));
  std::ranges::stable_sort(entries, {}, [](const ProviderSetupCatalogEntry& e) {
    return std::tie(e.group, e.category, e.name, e.provider_id);
  });
  entries.insert(entries.begin(), own_entry());
  return entries;
}

}  // namespace nuvex::canonical
