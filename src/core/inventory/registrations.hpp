#pragma once

// How the provider registry learns, per built-in provider kind, what the
// model inventory needs: the identity resolver, the "configured" test and
// whether the inventory may be refreshed from the provider. Resolvers and
// tests read settings, token files and the search path afresh on every call.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/inventory/identity.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::inventory {

// Shared so that the default marker can be recognised by pointer identity.
using IdentityResolver = std::shared_ptr<const std::function<base::Result<InventoryIdentityInput>()>>;
using ConfiguredTest = std::shared_ptr<const std::function<bool()>>;

IdentityResolver make_identity_resolver(std::function<base::Result<InventoryIdentityInput>()> f);
ConfiguredTest make_configured_test(std::function<bool()> f);

// The one process-wide marker asking for the metadata-derived identity. Only
// its address means anything; calling it fails as an internal error.
const IdentityResolver& DEFAULT_INVENTORY_IDENTITY_RESOLVER();

struct InventoryRegistration {
  IdentityResolver identity;
  ConfiguredTest configured;  // null: the metadata-derived test applies
  bool supports_refresh = false;

  // Replaces the configured test; identity and flag stay.
  InventoryRegistration with_configured(ConfiguredTest test) &&;
};

// What a registry entry keeps; every member is set.
struct InventoryResolvers {
  IdentityResolver identity;
  ConfiguredTest configured;
  bool supports_refresh = false;

  // Without a registration: metadata defaults and no refresh.
  static InventoryResolvers for_metadata(const provider_types::ProviderMetadata& metadata,
                                         std::optional<InventoryRegistration> registration);
};

namespace registrations {

InventoryRegistration refresh_only();
// Identity and configured test resolve `command` on the executable search
// path (with the npm global bin folder); the identity records the resolved
// path, so installing the command elsewhere changes the key.
InventoryRegistration acp_inventory(std::string provider_id, std::string command, bool supports_refresh);

InventoryRegistration google_inventory();
InventoryRegistration ollama_inventory();
InventoryRegistration openai_inventory();
InventoryRegistration anthropic_inventory();
InventoryRegistration xai_oauth_inventory();
InventoryRegistration huggingface_inventory();
InventoryRegistration gemini_oauth_inventory();
InventoryRegistration azure_foundry_inventory();
InventoryRegistration chatgpt_codex_inventory();
InventoryRegistration kimi_code_inventory();
InventoryRegistration muse_code_inventory();
InventoryRegistration pi_acp_inventory();
InventoryRegistration amp_acp_inventory();
InventoryRegistration codex_acp_inventory();
InventoryRegistration claude_acp_inventory();
InventoryRegistration copilot_acp_inventory();

}  // namespace registrations

}  // namespace nuvex::inventory
