#include "acp/sessions/thinking_effort.hpp"

#include <exception>
#include <expected>
#include <utility>

#include "acp/session_table.hpp"
#include "acp/sessions/config_options.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "providers/model_setup.hpp"

namespace nuvex::acp {

namespace {

std::string error_text(const jsonrpc::ErrorObject& error) { return base::to_compact(jsonrpc::to_json(error)); }

std::string send_error_text(const jsonrpc::CallError& error) {
  if (error.kind == jsonrpc::CallError::Kind::Remote) return error_text(error.remote);
  if (!error.detail.empty()) return error.detail;
  return error.kind == jsonrpc::CallError::Kind::Closed ? "connection closed" : "send failed";
}

// The session's provider, if it is still the one the refresh was planned
// for; otherwise the refresh error.
base::Expected<std::shared_ptr<provider_types::Provider>, std::string> resolve_refresh_provider(
    SessionTable& table, const std::string& session_id, const std::string& provider_name) {
  auto session_agent = table.get_session_agent(session_id);
  if (!session_agent) {
    const auto& data = session_agent.error().data;
    return std::unexpected(data && data->is_string() ? data->get<std::string>() : error_text(session_agent.error()));
  }
  auto provider = (*session_agent)->get_provider();
  if (!provider) return std::unexpected(provider.error().full_message());
  if ((*provider)->get_name() != provider_name)
    return std::unexpected(std::string("provider changed before inventory refresh completed"));
  return std::move(*provider);
}

}  // namespace

// ---- thinking-effort forwarding ----

void forward_thinking_effort_update(const MethodContext& ctx, SessionTable& table,
                                    const acp_sdk::ClientConnection& connection, const std::string& session_id) {
  if (table.is_session_closed(session_id)) return;
  auto options = build_config_update(ctx, table, session_id);
  if (!options) {
    base::log::warn("Failed to build thinking-effort config update",
                    {{"session_id", session_id}, {"error", error_text(options.error())}});
    return;
  }
  if (auto sent = connection.session_update(config_option_notification(session_id, std::move(*options))); !sent) {
    base::log::warn("Failed to forward thinking-effort config update",
                    {{"session_id", session_id}, {"error", send_error_text(sent.error())}});
  }
}

// ---- inventory refresh after a provider change ----

void spawn_config_change_refresh(const std::shared_ptr<SessionTable>& table,
                                 const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                 const std::string& provider_id) {
  const auto& service = table->context().provider_inventory;
  if (!service) return;
  auto plan = inventory::plan_refresh_jobs(*service, {provider_id});
  if (!plan) return;
  for (auto& job : plan->jobs) {
    if (job.provider_id != provider_id) continue;
    inventory::RefreshGuard guard(job.identity.inventory_key);
    base::spawn([table, connection, session_id, provider_id, job = std::move(job), guard = std::move(guard)]() mutable {
      run_config_change_refresh(*table, connection, session_id, provider_id, job, std::move(guard));
    }).detach();
    return;
  }
}

void run_config_change_refresh(SessionTable& table, const acp_sdk::ClientConnection& connection,
                               const std::string& session_id, const std::string& provider_name,
                               const inventory::RefreshJob& job, inventory::RefreshGuard guard) {
  const auto& service = *table.context().provider_inventory;
  const auto& storage = service.storage();

  std::optional<std::string> refresh_error;
  try {
    auto provider = resolve_refresh_provider(table, session_id, provider_name);
    if (!provider) {
      refresh_error = std::move(provider).error();
    } else if (auto current = service.ensure_refresh_identity_current(job.provider_id, job.identity); !current) {
      refresh_error = current.error().full_message();
    } else if (auto models = (*provider)->fetch_recommended_models(providers::global_toolshim(), {}); !models) {
      refresh_error = models.error().display();
    } else {
      if (auto stored = storage.store_refreshed_models_for_identity(job.identity, *models); !stored) {
        base::log::warn("failed to store refreshed provider inventory after config change",
                        {{"provider", provider_name}, {"error", stored.error().full_message()}});
        return;
      }
      guard.complete();
      auto options = build_config_update(table.context(), table, session_id);
      if (!options) {
        base::log::warn("failed to build config update after provider inventory refresh",
                        {{"provider", provider_name}, {"error", error_text(options.error())}});
        return;
      }
      // The client may be gone by now; nothing is left to tell it.
      (void)connection.session_update(config_option_notification(session_id, std::move(*options)));
      return;
    }
  } catch (...) {
    refresh_error = "provider inventory refresh task panicked";
  }

  if (auto stored = storage.store_refresh_error_for_identity(job.identity, *refresh_error); !stored) {
    base::log::warn(
        "failed to store provider inventory refresh error after config change",
        {{"provider", provider_name}, {"error", stored.error().full_message()}, {"refresh_error", *refresh_error}});
  } else {
    guard.complete();
  }
  base::log::warn("provider inventory refresh failed after config change",
                  {{"provider", provider_name}, {"error", *refresh_error}});
}

}  // namespace nuvex::acp
