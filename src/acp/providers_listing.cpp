#include "acp/providers_listing.hpp"

#include <utility>

namespace nuvex::acp {

namespace {

using namespace protocol_types;

ProviderSetupCategoryDto category_dto(canonical::ProviderSetupCategory category) {
  switch (category) {
    case canonical::ProviderSetupCategory::Agent: return ProviderSetupCategoryDto::Agent;
    case canonical::ProviderSetupCategory::Model: return ProviderSetupCategoryDto::Model;
  }
  return ProviderSetupCategoryDto::Model;
}

ProviderSetupGroupDto group_dto(canonical::ProviderSetupGroup group) {
  switch (group) {
    case canonical::ProviderSetupGroup::Default: return ProviderSetupGroupDto::Default;
    case canonical::ProviderSetupGroup::Additional: return ProviderSetupGroupDto::Additional;
  }
  return ProviderSetupGroupDto::Default;
}

ProviderSetupMethodDto method_dto(canonical::ProviderSetupMethod method) {
  using M = canonical::ProviderSetupMethod;
  switch (method) {
    case M::None: return ProviderSetupMethodDto::None;
    case M::SingleApiKey: return ProviderSetupMethodDto::SingleApiKey;
    case M::ConfigFields: return ProviderSetupMethodDto::ConfigFields;
    case M::HostWithOauthFallback: return ProviderSetupMethodDto::HostWithOauthFallback;
    case M::OauthBrowser: return ProviderSetupMethodDto::OauthBrowser;
    case M::OauthDeviceCode: return ProviderSetupMethodDto::OauthDeviceCode;
    case M::CloudCredentials: return ProviderSetupMethodDto::CloudCredentials;
    case M::Local: return ProviderSetupMethodDto::Local;
    case M::CliAuth: return ProviderSetupMethodDto::CliAuth;
  }
  return ProviderSetupMethodDto::None;
}

}  // namespace

ProviderTemplateDto provider_template_to_dto(const canonical::ProviderTemplate& provider_template) {
  ProviderTemplateDto dto;
  dto.provider_id = provider_template.provider_id;
  dto.name = provider_template.name;
  dto.format = provider_template.format;
  dto.api_url = provider_template.api_url;
  for (const auto& model : provider_template.models) {
    dto.models.push_back(ProviderTemplateModelDto{
        .id = model.id,
        .name = model.name,
        .context_limit = model.context_limit,
        .capabilities =
            ProviderTemplateCapabilitiesDto{
                .tool_call = model.capabilities.tool_call,
                .reasoning = model.capabilities.reasoning,
                .attachment = model.capabilities.attachment,
                .temperature = model.capabilities.temperature,
            },
        .deprecated = model.deprecated,
    });
  }
  dto.supports_streaming = provider_template.supports_streaming;
  dto.env_var = provider_template.env_var;
  dto.doc_url = provider_template.doc_url.value_or("");
  return dto;
}

ProviderSetupCatalogEntryDto provider_setup_entry_to_dto(const canonical::ProviderSetupCatalogEntry& entry) {
  ProviderSetupCatalogEntryDto dto;
  dto.provider_id = entry.provider_id;
  dto.name = entry.name;
  dto.category = category_dto(entry.category);
  dto.acp = entry.acp;
  dto.description = entry.description;
  dto.setup_method = method_dto(entry.setup_method);
  dto.native_connect_query = entry.native_connect_query;
  for (const auto& field : entry.fields) {
    dto.fields.push_back(ProviderSetupFieldDto{
        .key = field.key,
        .label = field.label,
        .secret = field.secret,
        .required = field.required,
        .placeholder = field.placeholder,
        .default_value = field.default_value,
    });
  }
  dto.binary_name = entry.binary_name;
  dto.doc_url = entry.docs_url;
  dto.group = group_dto(entry.group);
  dto.show_only_when_installed = entry.show_only_when_installed;
  dto.aliases = entry.aliases;
  dto.supports_install = entry.supports_install;
  dto.supports_auth = entry.supports_auth;
  dto.supports_auth_status = entry.supports_auth_status;
  return dto;
}

}  // namespace nuvex::acp
