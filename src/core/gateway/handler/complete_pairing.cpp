// Turning a user who presented a valid code into a paired user with a
// session of its own.

#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "core/execution/manager.hpp"
#include "core/gateway/handler/gateway_handler.hpp"
#include "core/gateway/handler/session_extensions.hpp"
#include "core/gateway/pairing_store.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_manager.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::gateway {

namespace fs = std::filesystem;

namespace {

base::Error io_error(const std::error_code& ec, const fs::path& path) {
  return base::Error(ec.message() + ": " + path.string());
}

// The desktop channel's workspace when one is configured, else the user's
// own folder under the configuration directory; created when missing.
base::Result<fs::path> pairing_working_dir(const base::Json& platform_config, const PlatformUser& user) {
  fs::path dir;
  auto it = platform_config.is_object() ? platform_config.find("vodever_working_dir") : platform_config.end();
  if (platform_config.is_object() && it != platform_config.end() && it->is_string()) {
    const fs::path given = it->get<std::string>();
    std::error_code ec;
    if (!given.is_absolute() || !fs::is_directory(given, ec)) return base::fail("Vodever workspace unavailable");
    dir = fs::canonical(given, ec);
    if (ec) return std::unexpected(io_error(ec, given));
  } else {
    dir = gateway_working_dir(user.platform, user.user_id);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec, dir));
  return dir;
}

}  // namespace

base::Result<void> GatewayHandler::complete_pairing(const PlatformUser& user) {
  const fs::path working_dir = NUVEX_TRY(pairing_working_dir(config_.platform_config, user));
  const std::string name = user.platform + "/" + user.display_name.value_or(user.user_id);
  const auto& config = config::Config::global();
  // A mode setting that is there but unreadable may have meant an approval
  // mode; a session reached from a chat must not then run tools unasked.
  const conversation::NuvexMode mode = config.effective_nuvex_mode();

  const auto provider = config::providers::get_active_provider(config);
  const auto model = config::providers::get_active_model(config);
  const auto extensions = configured_session_extensions(working_dir);

  // The session is stored with its provider, model and extensions in one
  // write, so no one sees it half set up.
  auto initial = [&](session::SessionUpdateBuilder builder) {
    if (provider) {
      builder = std::move(builder).provider_name(*provider);
      if (model) {
        if (auto model_config = providers::model_config_from_user_config(*provider, *model))
          builder = std::move(builder).model_config(std::move(*model_config));
      }
    }
    session::ExtensionData data;
    if (auto written = session::EnabledExtensionsState(extensions).to_extension_data(data); !written) {
      base::log::warn("failed to initialize gateway session extensions", {{"error", written.error().full_message()}});
    } else {
      builder = std::move(builder).extension_data(std::move(data));
    }
    return builder;
  };
  const auto& sessions = agent_manager_->sessions();
  auto session =
      NUVEX_TRY(sessions->create_session(working_dir, name, session::SessionType::Gateway, mode, initial, {}));

  NUVEX_TRY(pairing_store_->set(user, Paired{session.id, static_cast<std::int64_t>(std::time(nullptr))}));
  return send_text(user, "Paired! You can now chat with nuvex.");
}

}  // namespace nuvex::gateway
