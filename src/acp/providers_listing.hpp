#pragma once

// How the hosted-service templates and the set-up catalog are written for a
// client: the records of "providers/catalog/template" and
// "providers/setup/catalog/list".

#include "protocol_types/custom_requests/providers.hpp"
#include "provider_types/canonical/catalog.hpp"

namespace nuvex::acp {

protocol_types::ProviderTemplateDto provider_template_to_dto(const canonical::ProviderTemplate& provider_template);

protocol_types::ProviderSetupCatalogEntryDto provider_setup_entry_to_dto(
    const canonical::ProviderSetupCatalogEntry& entry);

}  // namespace nuvex::acp
