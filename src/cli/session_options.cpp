#include "cli/session_options.hpp"

#include "cli/program/exit.hpp"
#include "cli/session/builder.hpp"
#include "cli/session/output/message_render.hpp"

namespace nuvex::cli {

SessionBuilderConfig session_config_from_options(const ExtensionOptions& extensions, const ModelOptions& model,
                                                 const SessionOptions& session) {
  SessionBuilderConfig config;
  config.extensions = extensions.extensions;
  config.streamable_http_extensions = extensions.streamable_http_extensions;
  config.builtins = extensions.builtins;
  config.no_profile = extensions.no_profile;
  config.provider = model.provider;
  config.model = model.model;
  config.container = session.container;
  config.max_tool_repetitions = session.max_tool_repetitions;
  config.max_turns = session.max_turns;
  config.debug = session.debug;
  return config;
}

base::Result<std::unique_ptr<CliSession>> build_session(SessionBuilderConfig config) {
  auto session = try_build_session(std::move(config));
  if (!session) {
    output::render_error(session.error().full_message());
    return std::unexpected(exit_with(1));
  }
  return session;
}

}  // namespace nuvex::cli
