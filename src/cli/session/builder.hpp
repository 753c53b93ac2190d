#pragma once

// Building a terminal session from a `SessionBuilderConfig`: provider and
// model, the agent, the stored session, the extension set (connected in the
// background) and the session object itself.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "cli/session/builder_config.hpp"
#include "cli/session/cli_session.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::cli {

// What provider and model resolution settled on.
struct ResolvedProviderConfig {
  std::string provider_name;
  provider_types::ModelConfig model_config;
};

// The whole build; a failure's full message is the text to show the user. The
// session may already exist in the store when a late step fails. Returns as
// soon as the session object exists: extensions may still be connecting.
base::Result<std::unique_ptr<CliSession>> try_build_session(SessionBuilderConfig config);

}  // namespace nuvex::cli
