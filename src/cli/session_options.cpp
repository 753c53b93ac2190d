#include "cli/session_options.hpp"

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

}  // namespace nuvex::cli
