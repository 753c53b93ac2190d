#pragma once

// The model configuration a session runs with: the one stored with it, else
// the configured provider's and model's.

#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/session.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::session {

class SessionManager;

// The configured active provider's and model's; fails with "missing
// provider", "missing model" or the settings' own error.
base::Result<provider_types::ModelConfig> configured_model_config();

// `session`'s stored configuration, else the configured one.
base::Result<provider_types::ModelConfig> model_config_of(const Session* session);

// The same for a session read by id; a session that cannot be read (or an
// empty id) falls back to the settings.
base::Result<provider_types::ModelConfig> model_config_of(const SessionManager& sessions, std::string_view session_id,
                                                          const base::CancellationToken& token = {});

}  // namespace nuvex::session
