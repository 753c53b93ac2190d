#include "core/inventory/refresh.hpp"

#include <exception>

#include "base/log.hpp"

namespace nuvex::inventory {

namespace {

constexpr std::string_view kRefreshPanicked = "provider inventory refresh task panicked";

void warn(std::string_view message, std::string_view provider_id, std::string_view context, std::string_view error) {
  base::log::warn(message, {{"provider", provider_id}, {"context", context}, {"error", error}});
}

// The provider's recommended ids, or the text of why there are none.
base::Expected<std::vector<std::string>, std::string> fetch_models(const provider_types::Provider& provider,
                                                                   bool toolshim) {
  try {
    auto models = provider.fetch_recommended_models(toolshim, base::CancellationToken{});
    if (!models) return std::unexpected(models.error().display());
    return std::move(*models);
  } catch (...) {
    return std::unexpected(std::string(kRefreshPanicked));
  }
}

}  // namespace

std::string_view to_string(RefreshSkipReason reason) {
  switch (reason) {
    case RefreshSkipReason::UnknownProvider: return "unknown_provider";
    case RefreshSkipReason::NotConfigured: return "not_configured";
    case RefreshSkipReason::DoesNotSupportRefresh: return "does_not_support_refresh";
    case RefreshSkipReason::AlreadyRefreshing: return "already_refreshing";
  }
  return "unknown_provider";
}

base::Json to_json(RefreshSkipReason reason) { return std::string(to_string(reason)); }

RefreshPublicPlan RefreshJobPlan::into_public_plan() && {
  RefreshPublicPlan plan{.skipped = std::move(skipped)};
  for (auto& job : jobs) plan.started.push_back(std::move(job.provider_id));
  return plan;
}

void RefreshGuard::complete() {
  if (completed_) return;
  completed_ = true;
  refreshing_keys::erase(key_);
}

void clear_refreshing_many(const std::vector<InventoryIdentity>& identities) {
  for (const auto& identity : identities) refreshing_keys::erase(identity.inventory_key);
}

base::Result<RefreshJobPlan> plan_refresh_jobs(const ProviderInventoryService& service,
                                               const std::vector<std::string>& provider_ids) {
  RefreshJobPlan plan;
  std::vector<InventoryIdentity> marked;
  const auto fail_releasing = [&](base::Error error) -> base::Result<RefreshJobPlan> {
    clear_refreshing_many(marked);
    return std::unexpected(std::move(error));
  };
  for (const auto& id : service.resolve_provider_ids(provider_ids)) {
    auto described = service.describe_provider(id);
    if (!described) return fail_releasing(std::move(described).error());
    if (!*described) {
      plan.skipped.push_back({id, RefreshSkipReason::UnknownProvider});
      continue;
    }
    auto& d = **described;
    // Checked first: a provider that can never be refreshed says so even
    // before it is set up.
    if (!d.supports_refresh) {
      plan.skipped.push_back({d.provider_id, RefreshSkipReason::DoesNotSupportRefresh});
      continue;
    }
    if (!d.configured) {
      plan.skipped.push_back({d.provider_id, RefreshSkipReason::NotConfigured});
      continue;
    }
    if (!refreshing_keys::insert(d.identity.inventory_key)) {
      plan.skipped.push_back({d.provider_id, RefreshSkipReason::AlreadyRefreshing});
      continue;
    }
    marked.push_back(d.identity);
    if (auto started = service.storage().mark_refresh_started(d.identity); !started)
      return fail_releasing(std::move(started).error());
    plan.jobs.push_back({d.provider_id, std::move(d.identity), d.toolshim});
  }
  return plan;
}

void run_refresh_with_provider(const ProviderInventoryService& service, std::string_view provider_id,
                               const providers::ProviderHandle& provider, std::string_view context) {
  auto plan = plan_refresh_jobs(service, {std::string(provider_id)});
  if (!plan) {
    warn("failed to plan provider inventory refresh", provider_id, context, plan.error().full_message());
    return;
  }
  RefreshJob* job = nullptr;
  for (auto& candidate : plan->jobs)
    if (candidate.provider_id == provider_id) {
      job = &candidate;
      break;
    }
  if (!job) return;

  // Dropped on return, which completes it if nothing did.
  RefreshGuard guard(job->identity.inventory_key);
  std::optional<std::string> failure;
  if (auto current = service.ensure_refresh_identity_current(provider_id, job->identity); !current) {
    failure = current.error().full_message();
  } else if (auto models = fetch_models(*provider, job->toolshim); !models) {
    failure = std::move(models).error();
  } else if (auto stored = service.storage().store_refreshed_models_for_identity(job->identity, *models); !stored) {
    warn("failed to store refreshed provider inventory", provider_id, context, stored.error().full_message());
  } else {
    guard.complete();
  }
  if (failure) {
    if (auto stored = service.storage().store_refresh_error_for_identity(job->identity, *failure); !stored)
      warn("failed to store provider inventory refresh error", provider_id, context, stored.error().full_message());
    else guard.complete();
    warn("provider inventory refresh failed", provider_id, context, *failure);
  }
}

std::optional<ProviderInventoryEntry> refresh_with_provider(const ProviderInventoryService& service,
                                                            std::string_view provider_id,
                                                            const providers::ProviderHandle& provider,
                                                            std::string_view context) {
  run_refresh_with_provider(service, provider_id, provider, context);
  return service.find_entry_for_provider(provider_id);
}

}  // namespace nuvex::inventory
