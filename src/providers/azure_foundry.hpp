#pragma once

// Models deployed through Azure AI Foundry. Listed, but the provider itself is
// not part of this build; the endpoint classification that decides whether a
// configuration is usable works already.

#include <string_view>

#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct AzureFoundryProviderDef : PendingKind<AzureFoundryProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

namespace azure_foundry {

enum class EndpointKind {
  // A Foundry project: its deployments can be listed.
  Project,
  // An endpoint on the Azure AI Services host domain.
  FoundryServices,
  // Anything else: a serverless endpoint that serves exactly one model.
  Generic,
};

// Trailing slashes make no difference; the host comparison is case-sensitive.
EndpointKind endpoint_kind(std::string_view endpoint);

}  // namespace azure_foundry

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration azure_foundry_inventory();

}  // namespace nuvex::providers
