// `/model`: shows the session's model, or moves the session to another model
// of its provider or to another provider without restarting it. Only this
// session changes: the agent gets the new provider and the stored session
// records it; the user's settings files are left alone.

#include "cli/session/model_switch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/session_info.hpp"
#include "core/context_limit/context_limit.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

using provider_types::ModelConfig;
using provider_types::ThinkingEffort;

std::optional<ThinkingEffort> effective_effort(const ModelConfig& config, std::optional<ThinkingEffort> configured) {
  if (auto own = config.thinking_effort()) return own;
  return configured;
}

}  // namespace

base::Result<ModelConfig> build_switched_model_config(std::string_view provider, std::string_view model,
                                                      const ModelConfig& current) {
  auto base = NUVEX_TRY(providers::base_model_config_from_user_config(provider, model));
  ModelConfig switched = NUVEX_TRY(providers::materialize_model_config(provider, std::move(base)));
  switched.temperature = current.temperature;
  switched.toolshim = current.toolshim;
  return std::move(switched).with_toolshim_model(current.toolshim_model);
}

std::string model_for_provider_switch(const provider_types::ProviderMetadata& target,
                                      const std::string& current_model) {
  const bool known = std::ranges::any_of(target.known_models,
                                         [&](const provider_types::ModelInfo& m) { return m.name == current_model; });
  return known ? current_model : target.default_model;
}

bool is_acp_provider_name(std::string_view name) { return name.size() > 4 && name.ends_with("-acp"); }

base::Result<void> CliSession::handle_model(std::optional<std::string> provider, std::optional<std::string> model) {
  const auto current_provider = NUVEX_TRY(agent_->get_provider());
  const std::string current_provider_name = current_provider->get_name();
  const ModelConfig current_config = NUVEX_TRY(agent_->model_config_for_session(session_id_));
  const std::string& current_model = current_config.model_name;

  if (!provider && !model) {
    output::nuvex_mode_message(
        fmt::format("Current session model: '{}' (provider '{}')\nTip: use '/model <name>' to switch model, or '/model "
                    "--provider <name> [model]' to switch provider.",
                    current_model, current_provider_name));
    return {};
  }
  if (provider && base::trim_white_space(*provider).empty()) {
    output::render_error("Provider name is required after '--provider'.");
    return {};
  }
  const std::string target_provider = provider ? std::string(base::trim_white_space(*provider)) : current_provider_name;
  auto entry = providers::init::get_from_registry(target_provider);
  if (!entry) {
    output::render_error(
        fmt::format("Unknown provider '{}'. Use tab-completion to see available providers.", target_provider));
    return {};
  }
  if (is_acp_provider_name(target_provider)) {
    output::render_error("Session model switching is not supported for ACP providers in the CLI.");
    return {};
  }
  if (current_provider->manages_own_context()) {
    output::render_error(
        fmt::format("Session model or provider switching is not supported for provider '{}' because it manages its own "
                    "conversation context.",
                    current_provider_name));
    return {};
  }
  if (model && base::split_white_space(*model).size() > 1) {
    output::render_error("Unexpected arguments after model name.");
    return {};
  }

  const bool same_provider = target_provider == current_provider_name;
  std::string target_model;
  if (model && !base::trim_white_space(*model).empty()) target_model = std::string(base::trim_white_space(*model));
  else if (same_provider) target_model = current_model;
  else target_model = model_for_provider_switch(entry->metadata, current_model);

  ModelConfig switched = NUVEX_TRY(build_switched_model_config(target_provider, target_model, current_config));

  const auto configured_effort = config::Config::global().get_nuvex_thinking_effort();
  if (same_provider && switched.model_name == current_model &&
      effective_effort(switched, configured_effort) == effective_effort(current_config, configured_effort)) {
    output::nuvex_mode_message(
        fmt::format("Session already using model '{}' for provider '{}'", current_model, current_provider_name));
    return {};
  }

  const auto current_limit = context_limit::get_context_limit(*current_provider, current_model, {});
  if (!current_limit) return std::unexpected(current_limit.error().into_error());

  auto created = providers::init::create(target_provider, agent_->get_extension_configs());
  if (!created) {
    output::render_error(fmt::format(
        "Cannot switch to provider '{}': {}\nSet credentials via `nuvex configure` or the appropriate environment "
        "variable.\nSession continues with current provider '{}'.",
        target_provider, created.error().full_message(), current_provider_name));
    return {};
  }
  if ((*created)->manages_own_context()) {
    output::render_error(fmt::format(
        "Session provider switching is not supported for '{}' because it manages its own conversation context.",
        target_provider));
    return {};
  }

  const auto new_limit = context_limit::get_context_limit(**created, switched.model_name, {});
  if (!new_limit) return std::unexpected(new_limit.error().into_error());
  if (*new_limit < *current_limit) {
    output::err(term::paint_for(term::Stream::Err, term::Style{}.yellow(),
                                fmt::format("\nWarning: '{}' has a smaller context window ({} tokens) than the current "
                                            "session ({} tokens). You may need to use /compact.",
                                            target_model, *new_limit, *current_limit)) +
                "\n");
  }

  NUVEX_TRY(agent_->update_provider(std::move(*created), std::move(switched), session_id_));
  NUVEX_TRY(agent_->update_nuvex_mode(agent_->nuvex_mode(), session_id_));
  NUVEX_TRY(refresh_completion_cache());

  if (same_provider) {
    output::nuvex_mode_message(fmt::format("Session model switched from '{}' to '{}' for provider '{}'", current_model,
                                           target_model, current_provider_name));
  } else {
    output::nuvex_mode_message(
        fmt::format("Session switched from provider '{}' / model '{}' to provider '{}' / model '{}'",
                    current_provider_name, current_model, target_provider, target_model));
  }
  return {};
}

}  // namespace nuvex::cli
