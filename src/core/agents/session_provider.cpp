// The provider and model of a session: installing a provider, restoring the
// one a session names (or the configured one when it is gone), and the mode
// and thinking effort that travel with it.

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/agents/agent.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/model_config.hpp"
#include "provider_types/provider_error.hpp"
#include "provider_types/thinking.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::agents {

base::Result<provider_types::ModelConfig> effective_model_config_for_session(const session::Session& session,
                                                                             const ModelConfigResolver& resolve,
                                                                             providers::ProviderSlot& provider) {
  provider_types::ModelConfig config = NUVEX_TRY(resolve(session));
  const auto current = provider.get();
  if (!current) return base::fail(std::string(PROVIDER_NOT_SET));
  const std::string provider_name = current->get_name();
  // A provider the registry does not know, or that cannot complete the
  // configuration, runs with the session's configuration as it is.
  auto entry = providers::init::get_from_registry(provider_name);
  if (!entry) return config;
  auto normalized = entry->normalize_model_config(config);
  return normalized ? std::move(*normalized) : std::move(config);
}

namespace {

using provider_types::ModelConfig;
using provider_types::Provider;
using provider_types::ProviderError;

constexpr std::string_view kThinkingEffortKey = "thinking_effort";

base::Error provider_error(const ProviderError& error) { return error.into_error(); }

std::optional<providers::ProviderEntry> registry_entry(std::string_view name) {
  auto entry = providers::init::get_from_registry(name);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

std::vector<config::ExtensionConfig> session_extensions(const session::Session& session) {
  return session::EnabledExtensionsState::extensions_or_default(session.extension_data, config::Config::global());
}

// The configuration to restore a session with, before any fallback.
base::Result<std::pair<std::string, ModelConfig>> stored_choice(const session::Session& session) {
  const auto& settings = config::Config::global();
  std::optional<std::string> name = session.provider_name;
  if (!name) name = config::providers::get_active_provider(settings);
  if (!name) return base::fail("Could not configure agent: missing provider");

  ModelConfig model;
  if (session.model_config) {
    auto rederived = providers::with_rederived_cache_ttl(*session.model_config);
    if (!rederived) return base::fail("Could not configure agent: " + rederived.error().full_message());
    model = std::move(*rederived);
  } else {
    auto active_model = config::providers::get_active_model(settings);
    if (!active_model) return base::fail("Could not configure agent: missing model");
    model = NUVEX_TRY(providers::model_config_from_user_config(*name, *active_model));
  }

  if (model.model_name == "current") {
    if (auto entry = registry_entry(*name); entry && entry->metadata.default_model != "current") {
      auto resolved = providers::model_config_from_user_config(*name, entry->metadata.default_model);
      if (!resolved) return base::fail("Could not resolve default model: " + resolved.error().full_message());
      model = std::move(*resolved);
    }
  }
  return std::pair{std::move(*name), std::move(model)};
}

}  // namespace

ModelConfig normalize_legacy_provider_thinking_effort(ModelConfig config,
                                                      const provider_types::ThinkingEffortSupport& support) {
  if (support != provider_types::ThinkingEffortSupport{provider_types::ThinkingEffortSupport::StandardLevels{}})
    return config;
  if (!config.request_params) return config;
  auto it = config.request_params->find(std::string(kThinkingEffortKey));
  if (it == config.request_params->end()) return config;
  if (it->second.is_string() && provider_types::parse_thinking_effort(it->second.get_ref<const std::string&>()))
    return config;
  config.request_params->erase(it);
  if (config.request_params->empty()) config.request_params.reset();
  return std::move(config).with_default_thinking_effort(config::Config::global().get_nuvex_thinking_effort());
}

base::Error provider_creation_error(base::Error error, std::string_view context) {
  return std::move(error).context(std::string(context));
}

base::Result<ModelConfig> model_config_of_session_record(const session::Session* session) {
  auto config = session::model_config_of(session);
  if (!config) return base::fail("Could not resolve model config: " + config.error().full_message());
  return config;
}

std::string Agent::model_name() const { return provider_->model_name(); }

base::Result<std::shared_ptr<Provider>> Agent::get_provider() const {
  auto current = provider_->get();
  if (!current) return base::fail(std::string(PROVIDER_NOT_SET));
  return current;
}

ModelConfig Agent::install_provider(std::shared_ptr<Provider> new_provider, ModelConfig model_config) {
  const std::string name = new_provider->get_name();
  const auto entry = registry_entry(name);
  if (entry) {
    if (auto materialized = providers::materialize_model_config(name, model_config))
      model_config = std::move(*materialized);
  }
  model_config =
      normalize_legacy_provider_thinking_effort(std::move(model_config), new_provider->thinking_effort_support());
  ModelConfig selection = model_config;
  if (entry) {
    if (auto normalized = entry->normalize_model_config(model_config)) selection = std::move(*normalized);
  }

  provider_->set(new_provider, model_config.model_name);
  if (auto applied = new_provider->apply_model_selection(selection, {}); !applied)
    base::log::warn("Failed to apply model selection to provider: " + applied.error().display());
  return model_config;
}

base::Result<void> Agent::update_provider(std::shared_ptr<Provider> new_provider, ModelConfig model_config,
                                          std::string_view session_id, const session::Session* held) {
  std::string name = new_provider->get_name();
  ModelConfig stored_config = install_provider(std::move(new_provider), std::move(model_config));
  // Every start of a resumed session installs its provider again, mostly
  // unchanged: a commit for nothing.
  if (held && held->provider_name == name && held->model_config == stored_config) return {};
  auto stored = config_.session_manager->update(session_id)
                    .provider_name(std::move(name))
                    .model_config(std::move(stored_config))
                    .apply({});
  if (!stored)
    return std::unexpected(base::Error("Failed to persist provider config to session").caused_by(stored.error()));
  return {};
}

base::Result<bool> Agent::restore_provider_from_session(const session::Session& session) {
  std::lock_guard change(provider_change_);
  auto [name, model] = NUVEX_TRY(stored_choice(session));
  const auto extensions = session_extensions(session);

  std::shared_ptr<Provider> created;
  bool fell_back = false;
  if (registry_entry(name)) {
    auto made = providers::init::create_with_working_dir(name, extensions, session.working_dir);
    if (!made) return std::unexpected(provider_creation_error(std::move(made.error()), "Could not create provider"));
    created = std::move(*made);
  } else {
    const auto& settings = config::Config::global();
    auto fallback = config::providers::get_active_provider(settings);
    if (!fallback || *fallback == name)
      return base::fail(fmt::format("Could not create provider: provider '{}' not found", name));
    base::log::warn(fmt::format("Session provider '{}' unavailable, falling back to '{}'", name, *fallback));
    auto fallback_model = settings.get_nuvex_model();
    if (!fallback_model) return base::fail("Could not configure fallback provider: missing model");
    model = NUVEX_TRY(providers::model_config_from_user_config(*fallback, *fallback_model));
    auto made = providers::init::create_with_working_dir(*fallback, extensions, session.working_dir);
    if (!made)
      return std::unexpected(provider_creation_error(
          std::move(made.error()), fmt::format("Could not create provider '{}' or fallback '{}'", name, *fallback)));
    created = std::move(*made);
    if (auto stored =
            config_.session_manager->update(session.id).provider_name(*fallback).model_config(model).apply({});
        !stored)
      base::log::warn("Failed to update session provider: " + stored.error().full_message());
    // Said in the conversation as well as in the log: the user chose the
    // session's provider and should see that another one answers.
    add_user_notice(session.id, conversation::Message::assistant().with_text(
                                    fmt::format("Session provider '{}' unavailable, falling back to '{}' (model {})",
                                                name, *fallback, model.model_name)));
    fell_back = true;
  }

  // The row the caller just read: what it already holds is not written again.
  NUVEX_TRY(update_provider(created, std::move(model), session.id, fell_back ? nullptr : &session));
  NUVEX_TRY(provider_->with_locked([&](Provider* current) -> base::Result<void> {
    if (!current) return {};
    if (auto updated = current->update_mode(session.id, session.nuvex_mode, {}); !updated)
      return base::fail("Failed to propagate mode to provider: " + updated.error().display());
    return {};
  }));
  mode_->set(session.nuvex_mode);
  return fell_back;
}

base::Result<void> Agent::recreate_provider_for_session(std::string_view session_id, std::string_view provider_name,
                                                        ModelConfig model_config) {
  {
    std::lock_guard change(provider_change_);
    auto session = config_.session_manager->get_session(session_id, false, {});
    if (!session) return std::unexpected(base::Error("Failed to get session").caused_by(session.error()));
    auto made =
        providers::init::create_with_working_dir(provider_name, session_extensions(*session), session->working_dir);
    if (!made) return std::unexpected(provider_creation_error(std::move(made.error()), "Could not create provider"));
    NUVEX_TRY(update_provider(std::move(*made), std::move(model_config), session_id));
  }
  return update_nuvex_mode(nuvex_mode(), session_id);
}

base::Result<void> Agent::update_nuvex_mode(conversation::NuvexMode new_mode, std::string_view session_id,
                                            const session::Session* held) {
  NUVEX_TRY(provider_->with_locked([&](Provider* current) -> base::Result<void> {
    if (!current) return {};
    if (auto updated = current->update_mode(session_id, new_mode, {}); !updated)
      return base::fail("Provider rejected mode update: " + updated.error().display());
    return {};
  }));
  mode_->set(new_mode);
  // A session already in the mode is left unwritten: every start sets the
  // mode again, and a read costs far less than a commit.
  if (held) {
    if (held->nuvex_mode == new_mode) return {};
  } else if (auto record = config_.session_manager->get_session_record(session_id, {});
             record && record->nuvex_mode == new_mode) {
    return {};
  }
  if (auto stored = config_.session_manager->update(session_id).nuvex_mode(new_mode).apply({}); !stored)
    return std::unexpected(base::Error("Failed to persist nuvex_mode to session").caused_by(stored.error()));
  return {};
}

base::Result<void> Agent::update_thinking_effort(std::string_view session_id, std::string_view effort) {
  auto current = NUVEX_TRY(get_provider());
  auto applied = current->set_thinking_effort(session_id, effort, {});
  if (!applied)
    return std::unexpected(
        base::Error("Provider rejected thinking effort update").caused_by(provider_error(applied.error())));
  auto model = NUVEX_TRY(model_config_for_session(session_id));
  if (*applied) {
    model = std::move(model).with_merged_request_params(
        provider_types::JsonMap{{std::string(kThinkingEffortKey), std::string(effort)}});
    if (auto stored = config_.session_manager->update(session_id).model_config(std::move(model)).apply({}); !stored)
      return std::unexpected(base::Error("Failed to persist thinking effort to session").caused_by(stored.error()));
    return {};
  }
  auto level = provider_types::parse_thinking_effort(effort);
  if (!level)
    return std::unexpected(
        provider_error(ProviderError::invalid_value("Invalid thinking effort: " + level.error().full_message())));
  return recreate_provider_for_session(session_id, current->get_name(), std::move(model).with_thinking_effort(*level));
}

base::Result<ModelConfig> Agent::model_config_for_session(std::string_view session_id) const {
  auto session = config_.session_manager->get_session(session_id, false, {});
  return model_config_of_session_record(session ? &*session : nullptr);
}

base::Result<ModelConfig> Agent::effective_model_config_for_session(std::string_view session_id) const {
  // The row alone: counting the session's messages would read them all.
  auto session = config_.session_manager->get_session_record(session_id, {});
  // An unreadable session resolves like one without a stored configuration.
  return agents::effective_model_config_for_session(
      session ? *session : session::Session{},
      [&](const session::Session& s) { return model_config_of_session_record(session ? &s : nullptr); }, *provider_);
}

}  // namespace nuvex::agents
