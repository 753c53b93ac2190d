#pragma once

// The provider side of the product's own ACP methods: one provider's settings
// and secrets (read, save, delete), which providers are configured, whether
// an ACP provider can be started, the refresh of stored model lists, and the
// list of stored credentials. The handlers themselves are `NuvexAcpAgent`
// members (custom_methods_providers.cpp); the conversions and checks below
// are what they share with the other configuration methods.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "acp/activation.hpp"
#include "acp/method_context.hpp"
#include "acp/session_table.hpp"
#include "base/json.hpp"
#include "core/inventory/refresh.hpp"
#include "core/inventory/service.hpp"
#include "protocol_types/custom_requests/providers.hpp"
#include "provider_types/provider.hpp"
#include "providers/init/provider_secrets.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

// How long creating a provider for a readiness check may take.
inline constexpr std::chrono::seconds kProviderReadinessTimeout{60};
// Status checks of one status request that run at once.
inline constexpr std::size_t kProviderStatusConcurrency = 16;

// Null and the empty string are nothing; other strings as they are; every
// other value as compact JSON.
std::optional<std::string> config_value_to_string(const base::Json& value);

// One setting of a provider as the client sees it. A secret is read from its
// upper-cased environment variable first, then from `secrets`, and shown as
// its first four characters and "..." (eight characters or more) or "***";
// other settings are read through the configuration and shown as they are.
protocol_types::ProviderConfigFieldValueDto provider_config_field_value(
    const config::Config& config, const provider_types::ConfigKey& key,
    const std::optional<config::SecretMap>& secrets);

protocol_types::RefreshProviderInventoryResponse refresh_plan_to_response(inventory::RefreshJobPlan plan);

// `stale` against `now`: a refreshable entry last updated more than a day
// before it.
protocol_types::ProviderInventoryEntryDto inventory_entry_to_dto(
    inventory::ProviderInventoryEntry entry,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

protocol_types::ProviderSecretDto provider_secret_to_dto(providers::init::ProviderSecret secret);

// Creates the provider with `factory` (its default model, no extensions)
// within `timeout` and releases it again: ready, or not with the reason.
// A creation that runs out of time is left to finish on its own.
AcpResult<protocol_types::ProviderReadinessCheckResponse> check_provider_readiness(const ProviderFactory& factory,
                                                                                   const std::string& provider_id,
                                                                                   std::chrono::milliseconds timeout);

// Whether the provider is set up: for an ACP provider its `providers`
// entry is enabled and configured, for any other the registry's configured
// test passes (run on the pool). Unknown providers and failed checks are
// not configured; never fails.
protocol_types::ProviderConfigStatusDto provider_config_status(const std::string& provider_id);

// The given ids, or every registered provider when none are given, checked
// at most `kProviderStatusConcurrency` at once; sorted by id, no repeats.
std::vector<protocol_types::ProviderConfigStatusDto> provider_config_statuses(std::vector<std::string> provider_ids);

// What a change of the provider's settings or credentials answers: its
// status now, and the refresh of its model list that the change started.
AcpResult<protocol_types::ProviderConfigChangeResponse> provider_config_change_response(const MethodContext& ctx,
                                                                                        const std::string& provider_id);

// Plans a refresh of the given providers (every one when none are given),
// starts the planned jobs as detached tasks and answers at once with what
// was started and what skipped. A planning failure is -32603 with its text.
AcpResult<protocol_types::RefreshProviderInventoryResponse> start_provider_inventory_refresh(
    const MethodContext& ctx, const std::vector<std::string>& provider_ids);

// One detached task per job; each holds the job's key until it ends.
void spawn_provider_inventory_refresh_jobs(const MethodContext& ctx, const inventory::RefreshJobPlan& plan);

}  // namespace nuvex::acp
