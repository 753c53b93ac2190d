#pragma once

// What a turn knows of its session from its start, handed to every tool
// listing and tool call the turn makes: a tool takes the session's type,
// directory, recipe and stored model configuration, and the settings, from
// here instead of reading the session's row or the settings files again.
// Built once per turn and never changed; the turn's leases and call
// contexts share it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::session {
struct Session;
}

namespace nuvex::agents {

struct TurnFacts {
  std::string session_id;
  // A subagent's session neither delegates further nor manages extensions.
  bool subagent = false;
  // The turn's directory: its lease's, else the session's.
  std::filesystem::path working_dir;
  // The session's recipe in its JSON form, as stored.
  std::optional<base::Json> recipe;
  // The model configuration stored with the session.
  std::optional<provider_types::ModelConfig> model_config;
  // The turn's one read of the settings files; never null.
  std::shared_ptr<const base::Json> settings;

  // From the session's row as the turn read it.
  static std::shared_ptr<const TurnFacts> of(const session::Session& session, std::filesystem::path working_dir,
                                             std::shared_ptr<const base::Json> settings);
};

}  // namespace nuvex::agents
