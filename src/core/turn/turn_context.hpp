#pragma once

// What a turn reads once, when it starts, and works from to its end: the
// session's row with its conversation, one read of the settings and the
// values the turn takes from them, the provider, the extensions' lease, the
// working directory and the model configuration. The loop, the tool
// dispatch and the model calls take them from here instead of asking the
// settings store or the session store again; the turn keeps the row current
// itself (the usage it books), and the next turn reads it afresh.
//
// Threading: built on the thread that starts the turn, then moved to the
// thread that runs it. Each thread that runs turn code holds a `pin()`, so
// that what lower layers read from the settings (a provider's model setup,
// an extension's text for the turn context) comes from the same one read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/turn_facts.hpp"
#include "core/otel/turn_span.hpp"
#include "core/session/session.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/thinking.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn {

// The settings a turn reads, as they were when it started.
struct TurnSettings {
  // NUVEX_MAX_TURNS; a turn that sets its own limit keeps that.
  std::uint32_t max_turns = 1000;
  // The configured number of tool pairs left unsummarised; absent, the loop
  // derives it from the model's context limit.
  std::optional<std::uint64_t> tool_call_cutoff;
  std::optional<provider_types::ThinkingEffort> thinking_effort;
  double auto_compact_threshold = 0;
  std::uint32_t stop_hook_block_cap = 0;
};

struct TurnContext {
  // Reads the settings (once) and the session with its messages (once, with
  // a lease in its directory taken under the same gate), and takes the
  // agent's provider and mode. Fails when the session cannot be read. With no
  // provider set, `provider` stays empty: commands and messages that are
  // only stored need none.
  static base::Result<TurnContext> begin(const Agent& agent, std::string_view session_id);

  // Makes this thread's settings reads answer from `settings` while it lives.
  config::Config::Pin pin() const { return config::Config::Pin(config::Config::global(), settings); }

  // The row; `conversation` holds the stored messages until the loop takes
  // them over. The loop keeps `usage` as it books it.
  session::Session session;
  std::shared_ptr<const config::Mapping> settings;
  TurnSettings values;
  conversation::NuvexMode mode = conversation::NuvexMode::Auto;
  std::shared_ptr<provider_types::Provider> provider;
  std::shared_ptr<extension_manager::ExtensionLease> lease;
  // The lease's directory, else the session's.
  std::filesystem::path working_dir;
  // What the tools are handed of the above, through the turn's leases.
  std::shared_ptr<const agents::TurnFacts> facts;
  // The session's model configuration as the provider runs it, settled by
  // the turn's first preparation and kept for its later model calls.
  provider_types::ModelConfig model_config;
  // The turn's "reply" span, null when no span is exported: the engine
  // records the turn's outcome on it when the turn ends.
  otel::ReplySpanHandle span;
};

// Keeps `session`, read with its messages, as a read would give it after the
// store appended `message` (which has an id): the message as reading its row
// back gives it, stored no earlier than the newest one, and the row's count
// of visible messages and latest message time. The row's own update time
// stays as read. False, with nothing changed, when the message would not read
// back (the row must then be read again).
bool append_as_stored(session::Session& session, const conversation::Message& message);

}  // namespace nuvex::turn
