// Provider settings, status and inventory refresh over ACP. Handlers keep no
// state between requests: what they change lives in the configuration, the
// secret store and the inventory database, and the next read sees it.
//
// Refresh jobs are detached pool tasks holding their own handles to the
// inventory service and the provider factory, so they outlive the request
// (and the connection) that started them. The set of keys being refreshed is
// one for the whole process; a job's guard releases its key however the job
// ends.

#include "acp/methods/providers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "acp/custom_methods.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "providers/init/create.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::acp {

namespace pt = protocol_types;

namespace {

constexpr std::string_view kRefreshPanicked = "provider inventory refresh task panicked";

bool is_acp_provider(const provider_types::ProviderMetadata& metadata) { return metadata.setup && metadata.setup->acp; }

pt::RefreshProviderInventorySkipReasonDto to_dto(inventory::RefreshSkipReason reason) {
  using R = inventory::RefreshSkipReason;
  using D = pt::RefreshProviderInventorySkipReasonDto;
  switch (reason) {
    case R::UnknownProvider: return D::UnknownProvider;
    case R::NotConfigured: return D::NotConfigured;
    case R::DoesNotSupportRefresh: return D::DoesNotSupportRefresh;
    case R::AlreadyRefreshing: return D::AlreadyRefreshing;
  }
  return D::UnknownProvider;
}

pt::ProviderConfigKey to_dto(provider_types::ConfigKey key) {
  return {
      .name = std::move(key.name),
      .required = key.required,
      .secret = key.secret,
      .default_value = std::move(key.default_value),
      .oauth_flow = key.oauth_flow,
      .device_code_flow = key.device_code_flow,
      .primary = key.primary,
  };
}

std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(base::to_upper(name).c_str());
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The registry's configured test on the pool: it reads settings and secrets
// from disk. A test that throws counts as a failed task.
base::Expected<bool, std::string> run_configured_test(providers::ProviderEntry entry) {
  return base::spawn([entry = std::move(entry)]() -> base::Expected<bool, std::string> {
           try {
             return entry.inventory_configured();
           } catch (const std::exception& e) {
             return std::unexpected(std::string(e.what()));
           } catch (...) {
             return std::unexpected(std::string("configured test failed"));
           }
         })
      .join();
}

// One refresh job, from creating the provider to storing what it listed.
void run_refresh_job(const inventory::ProviderInventoryService& service, const ProviderFactory& factory,
                     const inventory::RefreshJob& job) {
  inventory::RefreshGuard guard(job.identity.inventory_key);
  const auto& storage = service.storage();

  std::optional<std::string> failure;
  auto created = [&]() -> base::Result<providers::ProviderHandle> {
    try {
      return factory(job.provider_id, {}, std::nullopt, true);
    } catch (...) {
      return base::fail(std::string(kRefreshPanicked));
    }
  }();
  if (!created) {
    failure = created.error().message();
  } else if (auto current = service.ensure_refresh_identity_current(job.provider_id, job.identity); !current) {
    failure = current.error().message();
  } else {
    auto models = [&]() -> base::Expected<std::vector<std::string>, std::string> {
      try {
        auto listed = (*created)->fetch_recommended_models(job.toolshim, base::CancellationToken{});
        if (!listed) return std::unexpected(listed.error().display());
        return std::move(*listed);
      } catch (...) {
        return std::unexpected(std::string(kRefreshPanicked));
      }
    }();
    created->reset();
    if (!models) {
      failure = std::move(models).error();
    } else if (auto stored = storage.store_refreshed_models_for_identity(job.identity, *models); !stored) {
      base::log::warn("failed to store refreshed provider inventory",
                      {{"provider", job.provider_id}, {"error", stored.error().full_message()}});
    } else {
      guard.complete();
    }
  }
  if (!failure) return;

  if (auto stored = storage.store_refresh_error_for_identity(job.identity, *failure); !stored) {
    base::log::warn(
        "failed to store provider inventory refresh error",
        {{"provider", job.provider_id}, {"error", stored.error().full_message()}, {"refresh_error", *failure}});
  } else {
    guard.complete();
  }
  base::log::warn("provider inventory refresh failed", {{"provider", job.provider_id}, {"error", *failure}});
}

}  // namespace

// ---- conversions ----

std::optional<std::string> config_value_to_string(const base::Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  return base::to_compact(value);
}

pt::ProviderConfigFieldValueDto provider_config_field_value(const config::Config& config,
                                                            const provider_types::ConfigKey& key,
                                                            const std::optional<config::SecretMap>& secrets) {
  std::optional<std::string> raw;
  if (key.secret) {
    raw = env_text(key.name);
    if (!raw && secrets && !secrets->empty()) {
      if (auto found = secrets->find(key.name); found != secrets->end()) raw = config_value_to_string(found->second);
    }
  } else if (auto read = config.get_param<base::Json>(key.name)) {
    raw = config_value_to_string(*read);
  }

  pt::ProviderConfigFieldValueDto out{.key = key.name,
                                      .value = std::nullopt,
                                      .is_set = raw.has_value(),
                                      .is_secret = key.secret,
                                      .required = key.required};
  if (!raw) return out;
  if (!key.secret) {
    out.value = std::move(raw);
  } else if (base::count_code_points(*raw) >= 8) {
    out.value = raw->substr(0, base::code_point_offset(*raw, 4)) + "...";
  } else {
    out.value = "***";
  }
  return out;
}

pt::RefreshProviderInventoryResponse refresh_plan_to_response(inventory::RefreshJobPlan plan) {
  auto public_plan = std::move(plan).into_public_plan();
  pt::RefreshProviderInventoryResponse out{.started = std::move(public_plan.started), .skipped = {}};
  out.skipped.reserve(public_plan.skipped.size());
  for (auto& skip : public_plan.skipped) out.skipped.push_back({std::move(skip.provider_id), to_dto(skip.reason)});
  return out;
}

pt::ProviderInventoryEntryDto inventory_entry_to_dto(inventory::ProviderInventoryEntry entry,
                                                     std::chrono::system_clock::time_point now) {
  const bool stale = entry.supports_refresh && entry.last_updated_at && now > *entry.last_updated_at &&
                     now - *entry.last_updated_at > kInventoryStaleAfter;
  const auto rfc3339 = [](const std::optional<inventory::TimePoint>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return base::format_rfc3339(*t);
  };
  pt::ProviderInventoryEntryDto out;
  out.provider_id = std::move(entry.provider_id);
  out.provider_name = std::move(entry.provider_name);
  out.description = std::move(entry.description);
  out.default_model = std::move(entry.default_model);
  out.configured = entry.configured;
  out.available = entry.available;
  out.provider_type = std::string(providers::to_string(entry.provider_type));
  out.acp = entry.acp;
  out.visible_in_setup = entry.visible_in_setup;
  out.deprecated = entry.deprecated;
  out.replacement = std::move(entry.replacement);
  for (auto& key : entry.config_keys) out.config_keys.push_back(to_dto(std::move(key)));
  out.setup_steps = std::move(entry.setup_steps);
  out.supports_refresh = entry.supports_refresh;
  out.refreshing = entry.refreshing;
  for (auto& model : entry.models) {
    out.models.push_back({.id = std::move(model.id),
                          .name = std::move(model.name),
                          .family = std::move(model.family),
                          .context_limit = model.context_limit,
                          .reasoning = model.reasoning,
                          .recommended = model.recommended});
  }
  out.last_updated_at = rfc3339(entry.last_updated_at);
  out.last_refresh_attempt_at = rfc3339(entry.last_refresh_attempt_at);
  out.last_refresh_error = std::move(entry.last_refresh_error);
  out.stale = stale;
  return out;
}

pt::ProviderSecretDto provider_secret_to_dto(providers::init::ProviderSecret secret) {
  using Storage = providers::init::ProviderSecretStorage;
  using Status = providers::init::ProviderSecretStatus;
  pt::ProviderSecretDto out;
  out.id = std::move(secret.id);
  out.provider = std::move(secret.provider);
  out.provider_display_name = std::move(secret.provider_display_name);
  out.name = std::move(secret.name);
  out.storage = secret.storage == Storage::SecretStore ? pt::ProviderSecretStorageDto::SecretStore
                                                       : pt::ProviderSecretStorageDto::ProviderCache;
  if (secret.expires_at) out.expires_at = base::format_rfc3339(*secret.expires_at);
  switch (secret.status) {
    case Status::Valid: out.status = pt::ProviderSecretStatusDto::Valid; break;
    case Status::Expired: out.status = pt::ProviderSecretStatusDto::Expired; break;
    case Status::Unknown: out.status = pt::ProviderSecretStatusDto::Unknown; break;
  }
  out.configured = secret.configured;
  out.has_secret = secret.has_secret;
  out.can_delete = secret.can_delete;
  out.can_configure = secret.can_configure;
  out.configure_provider = std::move(secret.configure_provider);
  return out;
}

AcpResult<pt::ProviderReadinessCheckResponse> check_provider_readiness(const ProviderFactory& factory,
                                                                       const std::string& provider_id,
                                                                       std::chrono::milliseconds timeout) {
  pt::ProviderReadinessCheckResponse out{.provider_id = provider_id, .ready = false, .error = std::nullopt};
  // The task keeps its own copy of the factory: a creation that runs out of
  // time goes on after this function has returned.
  auto creating = base::spawn([factory, provider_id]() -> base::Result<providers::ProviderHandle> {
    try {
      return factory(provider_id, {}, std::nullopt, true);
    } catch (const std::exception& e) {
      return base::fail(e.what());
    }
  });
  auto created = creating.join(base::CancellationToken{}, base::deadline_after(timeout));
  if (!created) {
    out.error = "Timed out while checking " + provider_id;
    return out;
  }
  if (!*created) {
    out.error = created->error().message();
    return out;
  }
  // Stopping a provider may wait on a child process or a connection.
  auto released = base::spawn([provider = std::move(**created)]() mutable -> base::Expected<void, std::string> {
                    try {
                      provider.reset();
                      return {};
                    } catch (const std::exception& e) {
                      return std::unexpected(std::string(e.what()));
                    }
                  }).join();
  NUVEX_TRY(internal_err_ctx(std::move(released), "Failed to stop provider readiness check"));
  out.ready = true;
  return out;
}

// ---- status ----

pt::ProviderConfigStatusDto provider_config_status(const std::string& provider_id) {
  pt::ProviderConfigStatusDto out{.provider_id = provider_id, .is_configured = false};
  auto entry = providers::init::get_from_registry(provider_id);
  if (!entry) return out;
  if (is_acp_provider(entry->metadata)) {
    auto stored = config::providers::get_provider_entry(config::Config::global(), provider_id);
    out.is_configured = stored && stored->enabled && stored->configured;
    return out;
  }
  auto configured = run_configured_test(std::move(*entry));
  if (!configured) {
    base::log::warn("provider config status check failed", {{"provider", provider_id}, {"error", configured.error()}});
    return out;
  }
  out.is_configured = *configured;
  return out;
}

std::vector<pt::ProviderConfigStatusDto> provider_config_statuses(std::vector<std::string> provider_ids) {
  if (provider_ids.empty()) {
    if (auto listed = providers::init::providers()) {
      for (auto& [metadata, type] : *listed) provider_ids.push_back(std::move(metadata.name));
    }
  }
  std::ranges::sort(provider_ids);
  provider_ids.erase(std::ranges::unique(provider_ids).begin(), provider_ids.end());

  // A fixed set of workers each takes the next id as soon as its check is
  // done, so at most that many checks are in flight.
  std::vector<pt::ProviderConfigStatusDto> results;
  results.reserve(provider_ids.size());
  std::mutex results_mu;
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(kProviderStatusConcurrency, provider_ids.size());
  std::vector<base::JoinHandle<void>> running;
  running.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    running.push_back(base::spawn([&] {
      for (std::size_t at = next.fetch_add(1); at < provider_ids.size(); at = next.fetch_add(1)) {
        auto status = provider_config_status(provider_ids[at]);
        std::lock_guard lock(results_mu);
        results.push_back(std::move(status));
      }
    }));
  }
  for (auto& handle : running) handle.join();
  std::ranges::stable_sort(results, {}, &pt::ProviderConfigStatusDto::provider_id);
  return results;
}

AcpResult<pt::ProviderConfigStatusResponse> dispatch_provider_config_status(const MethodContext&, SessionTable&,
                                                                            Connection&,
                                                                            pt::ProviderConfigStatusRequest request,
                                                                            const acp_sdk::ClientConnection&,
                                                                            const base::CancellationToken&) {
  return pt::ProviderConfigStatusResponse{provider_config_statuses(std::move(request.provider_ids))};
}

// ---- one provider's settings ----

AcpResult<pt::ProviderConfigReadResponse> dispatch_read_provider_config(const MethodContext&, SessionTable&,
                                                                        Connection&,
                                                                        pt::ProviderConfigReadRequest request,
                                                                        const acp_sdk::ClientConnection&,
                                                                        const base::CancellationToken&) {
  auto entry =
      NUVEX_TRY(invalid_params_err_ctx(providers::init::get_from_registry(request.provider_id), "Unknown provider"));
  const auto& config = config::Config::global();
  const auto& keys = entry.metadata.config_keys;
  std::optional<config::SecretMap> secrets;
  if (std::ranges::any_of(keys, &provider_types::ConfigKey::secret))
    secrets = NUVEX_TRY(internal_err(config.all_secrets()));
  pt::ProviderConfigReadResponse out;
  out.fields.reserve(keys.size());
  for (const auto& key : keys) out.fields.push_back(provider_config_field_value(config, key, secrets));
  return out;
}

AcpResult<pt::ProviderConfigChangeResponse> provider_config_change_response(const MethodContext& ctx,
                                                                            const std::string& provider_id) {
  auto status = provider_config_status(provider_id);
  auto refresh = NUVEX_TRY(start_provider_inventory_refresh(ctx, {provider_id}));
  return pt::ProviderConfigChangeResponse{std::move(status), std::move(refresh)};
}

AcpResult<pt::ProviderConfigChangeResponse> dispatch_save_provider_config(const MethodContext& ctx, SessionTable&,
                                                                          Connection&,
                                                                          pt::ProviderConfigSaveRequest request,
                                                                          const acp_sdk::ClientConnection&,
                                                                          const base::CancellationToken&) {
  auto entry =
      NUVEX_TRY(invalid_params_err_ctx(providers::init::get_from_registry(request.provider_id), "Unknown provider"));
  const auto& keys = entry.metadata.config_keys;

  // Every field is checked before the first write, so a refused save leaves
  // everything as it was.
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::pair<std::string, Json>> secrets;
  for (const auto& field : request.fields) {
    const auto key = std::ranges::find(keys, field.key, &provider_types::ConfigKey::name);
    if (key == keys.end())
      return std::unexpected(invalid_params_with_data("Unsupported provider config field: " + field.key));
    std::string value(base::trim_white_space(field.value));
    if (value.empty())
      return std::unexpected(invalid_params_with_data("Provider config field cannot be empty: " + field.key));
    if (key->secret) {
      secrets.emplace_back(field.key, Json(std::move(value)));
    } else {
      settings.emplace_back(field.key, std::move(value));
    }
  }

  const auto& config = config::Config::global();
  for (const auto& [key, value] : settings)
    NUVEX_TRY(internal_err_ctx(config.set_param(key, value), "Failed to save provider config field"));
  NUVEX_TRY(internal_err_ctx(config.set_secret_values(std::move(secrets)), "Failed to save provider secret fields"));
  if (is_acp_provider(entry.metadata)) {
    auto stored = config::providers::get_provider_entry(config, request.provider_id);
    config::providers::ProviderEntry enabled{
        .enabled = true, .model = stored ? stored->model : entry.metadata.default_model, .configured = true};
    NUVEX_TRY(internal_err_ctx(config::providers::set_provider_entry(config, request.provider_id, enabled),
                               "Failed to enable ACP provider"));
  }
  return provider_config_change_response(ctx, request.provider_id);
}

AcpResult<pt::ProviderConfigChangeResponse> dispatch_delete_provider_config(const MethodContext& ctx, SessionTable&,
                                                                            Connection&,
                                                                            pt::ProviderConfigDeleteRequest request,
                                                                            const acp_sdk::ClientConnection&,
                                                                            const base::CancellationToken&) {
  auto entry =
      NUVEX_TRY(invalid_params_err_ctx(providers::init::get_from_registry(request.provider_id), "Unknown provider"));
  const auto& config = config::Config::global();
  std::vector<std::string> secret_keys;
  for (const auto& key : entry.metadata.config_keys) {
    if (key.secret) {
      secret_keys.push_back(key.name);
      continue;
    }
    NUVEX_TRY(internal_err_ctx(config.delete_param(key.name), "Failed to delete provider config field"));
  }
  NUVEX_TRY(internal_err_ctx(config.delete_secret_values(secret_keys), "Failed to delete provider secret fields"));
  if (is_acp_provider(entry.metadata)) {
    if (auto stored = config::providers::get_provider_entry(config, request.provider_id)) {
      config::providers::ProviderEntry disabled{.enabled = false, .model = stored->model, .configured = false};
      NUVEX_TRY(internal_err_ctx(config::providers::set_provider_entry(config, request.provider_id, disabled),
                                 "Failed to disable ACP provider"));
    }
  }
  NUVEX_TRY(
      internal_err_ctx(providers::init::cleanup_provider(request.provider_id), "Failed to clean up provider state"));
  return provider_config_change_response(ctx, request.provider_id);
}

AcpResult<pt::ProviderReadinessCheckResponse> dispatch_check_provider_readiness(
    const MethodContext& ctx, SessionTable&, Connection&, pt::ProviderReadinessCheckRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  std::optional<inventory::ProviderInventoryEntry> entry;
  if (ctx.provider_inventory) entry = ctx.provider_inventory->find_entry_for_provider(request.provider_id);
  if (!entry || !entry->acp)
    return std::unexpected(invalid_params_with_data("Provider is not an ACP provider: " + request.provider_id));
  return check_provider_readiness(ctx.provider_factory, request.provider_id, kProviderReadinessTimeout);
}

// ---- stored credentials ----

AcpResult<pt::ProviderSecretsListResponse> dispatch_list_provider_secrets(const MethodContext&, SessionTable&,
                                                                          Connection&, pt::ProviderSecretsListRequest,
                                                                          const acp_sdk::ClientConnection&,
                                                                          const base::CancellationToken&) {
  auto secrets =
      NUVEX_TRY(internal_err_ctx(providers::init::list_provider_secrets(), "Failed to list provider secrets"));
  pt::ProviderSecretsListResponse out;
  out.secrets.reserve(secrets.size());
  for (auto& secret : secrets) out.secrets.push_back(provider_secret_to_dto(std::move(secret)));
  return out;
}

AcpResult<pt::EmptyResponse> dispatch_delete_provider_secret(const MethodContext&, SessionTable&, Connection&,
                                                             pt::ProviderSecretDeleteRequest request,
                                                             const acp_sdk::ClientConnection&,
                                                             const base::CancellationToken&) {
  using Kind = providers::init::DeleteProviderSecretError::Kind;
  auto deleted = providers::init::delete_provider_secret(request.id);
  if (!deleted) {
    const auto& error = deleted.error();
    if (error.kind() == Kind::InvalidId) return std::unexpected(invalid_params_with_data(error.display()));
    return std::unexpected(internal_error_with_data(error.display()));
  }
  return pt::EmptyResponse{};
}

// ---- inventory refresh ----

AcpResult<pt::RefreshProviderInventoryResponse> start_provider_inventory_refresh(
    const MethodContext& ctx, const std::vector<std::string>& provider_ids) {
  if (!ctx.provider_inventory) return std::unexpected(internal_error_with_data("no provider inventory"));
  auto plan = NUVEX_TRY(internal_err(inventory::plan_refresh_jobs(*ctx.provider_inventory, provider_ids)));
  spawn_provider_inventory_refresh_jobs(ctx, plan);
  return refresh_plan_to_response(std::move(plan));
}

void spawn_provider_inventory_refresh_jobs(const MethodContext& ctx, const inventory::RefreshJobPlan& plan) {
  for (const auto& job : plan.jobs) {
    base::spawn([service = ctx.provider_inventory, factory = ctx.provider_factory, job] {
      run_refresh_job(*service, factory, job);
    }).detach();
  }
}

AcpResult<pt::RefreshProviderInventoryResponse> dispatch_refresh_provider_inventory(
    const MethodContext& ctx, SessionTable&, Connection&, pt::RefreshProviderInventoryRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  // Credentials saved just before this request must be seen by the plan.
  config::Config::global().invalidate_secrets_cache();
  return start_provider_inventory_refresh(ctx, request.provider_ids);
}

}  // namespace nuvex::acp
