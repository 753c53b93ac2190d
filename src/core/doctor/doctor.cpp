#include "core/doctor/doctor.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/sentence.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/check_bound.hpp"
#include "providers/init/create.hpp"
#include "providers/init/registry_cell.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::doctor {

namespace {

using conversation::Message;
using provider_types::ModelConfig;
using provider_types::ProviderError;

constexpr std::string_view kHeader = "**Nuvex Doctor**\n\n";
constexpr std::size_t kMaxOtherModels = 3;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string or_none(const std::optional<std::string>& value) { return value ? *value : "none"; }

// Said with every switch: the doctor changes the user's settings, not only
// this session.
std::string settings_change_note(const std::optional<std::string>& old_provider,
                                 const std::optional<std::string>& old_model, std::string_view new_provider,
                                 std::string_view new_model) {
  return fmt::format("\n\nYour default provider in the settings changed from **{} / {}** to **{} / {}**.",
                     or_none(old_provider), or_none(old_model), new_provider, new_model);
}

Message assistant_text(std::string text) { return Message::assistant().with_text(std::move(text)); }

std::string capitalised_sentence(std::string_view text) {
  std::string sentence = base::as_sentence(text);
  sentence.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence.front())));
  return sentence;
}

}  // namespace

base::Result<std::optional<Message>> ensure_working_provider(agents::Agent& agent, std::string_view session_id) {
  const auto& settings = config::Config::global();
  const auto provider_name = config::providers::get_active_provider(settings);
  const auto model_name = config::providers::get_active_model(settings);

  std::vector<std::string> report;
  if (!provider_name || !model_name) {
    report.emplace_back("No provider/model configured.");
  } else {
    report.push_back(fmt::format("Checking {} / {} ...", *provider_name, *model_name));
    auto tested = try_create_and_test(*provider_name, *model_name);
    if (tested) return std::nullopt;
    report.push_back(fmt::format("❌ {} / {}: {}", *provider_name, *model_name, describe_failure(tested.error())));
    report.push_back(fmt::format("Looking for alternative models on {} ...", *provider_name));

    if (auto found = try_other_models(*provider_name, *model_name, report)) {
      const std::string model = found->second.model_name;
      const std::string saved_provider = found->first->get_name();
      NUVEX_TRY(save_and_set(agent, session_id, std::move(found->first), std::move(found->second)));
      return assistant_text(
          fmt::format("{}{}\n\nYour configured model wasn't working, so I switched to **{} / {}**. "
                      "You can continue chatting now.{}",
                      kHeader, joined(report), *provider_name, model,
                      settings_change_note(provider_name, model_name, saved_provider, model)));
    }
  }

  report.emplace_back("Looking for other configured providers ...");
  if (auto found = try_other_providers(provider_name.value_or(""), report)) {
    const std::string name = found->first->get_name();
    const std::string model = found->second.model_name;
    NUVEX_TRY(save_and_set(agent, session_id, std::move(found->first), std::move(found->second)));
    return assistant_text(fmt::format("{}{}\n\nSwitched to **{} / {}**. You can continue chatting now.{}", kHeader,
                                      joined(report), name, model,
                                      settings_change_note(provider_name, model_name, name, model)));
  }

  return assistant_text(
      fmt::format("{}{}\n\nNo working provider found. Run `nuvex configure` to set one up.", kHeader, joined(report)));
}

std::optional<WorkingProvider> try_other_models(std::string_view provider_name, std::string_view model_name,
                                                std::vector<std::string>& report) {
  auto entry = providers::init::get_from_registry(provider_name);
  if (!entry) return std::nullopt;
  auto lister = entry->create_with_default_model({});
  if (!lister) return std::nullopt;
  const bool toolshim = providers::global_toolshim();
  auto recommended = providers::within_check_bound(
      [&](const base::CancellationToken& bounded) { return (*lister)->fetch_recommended_models(toolshim, bounded); });
  if (!recommended) return std::nullopt;

  std::size_t tried = 0;
  for (const auto& candidate : *recommended) {
    if (candidate == model_name) continue;
    if (tried++ == kMaxOtherModels) break;
    report.push_back(fmt::format("  Trying {} / {} ...", provider_name, candidate));
    auto tested = try_create_and_test(provider_name, candidate);
    if (!tested) {
      report.push_back(fmt::format("  ✗ {}", describe_failure(tested.error())));
      continue;
    }
    report.push_back(fmt::format("  ✓ {} / {} works", provider_name, candidate));
    return std::move(*tested);
  }
  return std::nullopt;
}

std::optional<WorkingProvider> try_other_providers(std::string_view configured_provider,
                                                   std::vector<std::string>& report) {
  auto registry = providers::init::get_registry();
  if (!registry) return std::nullopt;
  // A copy: the registry's lock is held only while it is taken.
  const providers::init::ProviderListing listing = (*registry)->providers();

  for (const auto& [metadata, type] : listing) {
    if (!configured_provider.empty() && metadata.name == configured_provider) continue;
    auto entry = providers::init::get_from_registry(metadata.name);
    if (!entry) continue;
    const std::string& default_model = entry->metadata.default_model;
    auto model_config = providers::model_config_from_user_config(metadata.name, default_model);
    if (!model_config) continue;
    // Providers that are not set up fail here, without a report line.
    auto provider = entry->create_with_default_model({});
    if (!provider) continue;

    report.push_back(fmt::format("  Trying {} / {} ...", metadata.name, default_model));
    if (auto tested = test_provider(**provider, *model_config); !tested) {
      report.push_back(fmt::format("  ✗ {}", describe_failure(tested.error())));
      continue;
    }
    report.push_back(fmt::format("  ✓ {} / {} works", metadata.name, default_model));
    return WorkingProvider{std::move(*provider), std::move(*model_config)};
  }
  return std::nullopt;
}

provider_types::ProviderResult<WorkingProvider> try_create_and_test(std::string_view provider_name,
                                                                    std::string_view model_name) {
  auto built = [&]() -> base::Result<WorkingProvider> {
    auto model_config = NUVEX_TRY(providers::base_model_config_from_user_config(provider_name, model_name));
    model_config = NUVEX_TRY(providers::materialize_model_config(provider_name, std::move(model_config)));
    auto entry = NUVEX_TRY(providers::init::get_from_registry(provider_name));
    auto provider = NUVEX_TRY(entry.create({}));
    return WorkingProvider{std::move(provider), std::move(model_config)};
  }();
  if (!built) return std::unexpected(ProviderError::execution_error(built.error().full_message()));
  if (auto applied = built->first->apply_model_selection(built->second, {}); !applied)
    return std::unexpected(std::move(applied).error());

  if (auto tested = test_provider(*built->first, built->second); !tested) return std::unexpected(tested.error());
  return std::move(*built);
}

provider_types::ProviderResult<void> test_provider(const provider_types::Provider& provider,
                                                   const ModelConfig& model_config) {
  return session_context::with_session_id("doctor-check", [&]() -> base::Expected<void, ProviderError> {
    const std::vector<Message> messages{Message::user().with_text("Say 'hello' and nothing else.")};
    auto reply = providers::within_check_bound([&](const base::CancellationToken& bounded) {
      return provider.complete(model_config, "Respond as briefly as possible.", messages, {}, bounded);
    });
    if (!reply) return std::unexpected(std::move(reply).error());
    return {};
  });
}

base::Result<void> save_and_set(agents::Agent& agent, std::string_view session_id, ProviderHandle provider,
                                ModelConfig model_config) {
  const std::string name = provider->get_name();
  if (auto saved = config::providers::set_active_provider(config::Config::global(), name, model_config.model_name);
      !saved)
    return std::unexpected(saved.error().into_error());
  return agent.update_provider(std::move(provider), std::move(model_config), session_id);
}

std::string describe_error(const ProviderError& error) {
  using Kind = ProviderError::Kind;
  switch (error.kind()) {
    case Kind::NotConfigured: return "Provider is not configured. Run `nuvex configure` to set it up.";
    case Kind::Authentication: return "Authentication failed — check your API key. Run `nuvex configure` to update it.";
    case Kind::RateLimitExceeded: return "Rate limited — wait a moment and try again.";
    case Kind::ServerError: return "Provider server error — the service may be temporarily down.";
    case Kind::NetworkError: return "Network error — check your internet connection.";
    case Kind::EndpointNotFound: return "Model not found — the model name may be wrong for this provider.";
    case Kind::CreditsExhausted: {
      std::string text = "Credits exhausted.";
      if (auto url = error.top_up_url()) text += " Top up at: " + *url;
      return text;
    }
    default: return error.display();
  }
}

// The advice alone would read as a connection that failed at once, and a
// sign-in nobody made is no failed key.
std::string describe_failure(const ProviderError& error) {
  if (providers::is_unmade_sign_in(error))
    return capitalised_sentence(error.text()) + " Run `nuvex configure` to sign in.";
  std::string text = describe_error(error);
  if (providers::is_no_answer(error)) text += " " + capitalised_sentence(error.text());
  return text;
}

bool is_developer_platform_config(const config::ExtensionConfig& extension) {
  const bool builtin_or_platform =
      extension.as<config::ExtensionConfig::Builtin>() || extension.as<config::ExtensionConfig::Platform>();
  return builtin_or_platform && extension.key() == "developer";
}

}  // namespace nuvex::doctor
