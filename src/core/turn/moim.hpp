#pragma once

// The turn context block: a user message only the model sees, put into the
// conversation before model calls, with the time, the working directory, the
// platform extensions' per-turn texts, how far the session is from automatic
// compaction and, late in a long turn, how much of the turn budget is used.
//
//   <turn-context>
//   <current-time>2026-12-17 11:34:00 +01:00</current-time>
//   <working-directory>/home/me/project</working-directory>
//
//   <compaction>~12k tokens remaining</compaction>
//   </turn-context>
//
// Nothing here fails: a lookup that fails only drops what it would have
// given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::moim {

// Models with a smaller context get no block: it would take too large a share.
inline constexpr std::size_t MIN_CONTEXT_LIMIT_FOR_TURN_CONTEXT = 32000;

// A time and the UTC offset it is shown in.
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  std::chrono::minutes offset{0};

  // In the local time zone of the process.
  static ZonedTime local(std::chrono::system_clock::time_point time);
};

// "<name>content</name>", the content's "&", "<" and ">" escaped.
std::string tag(std::string_view name, std::string_view content);

// "<used>/<limit> used" once half the turn budget is used; never without a
// limit.
std::optional<std::string> turn_budget_part(std::uint32_t turns_used, std::uint32_t turn_limit);

// "~<n>k tokens remaining" until the compaction point (threshold times
// limit), once the session's tokens reach half of it; negative past it.
std::optional<std::string> compaction_remaining_line(std::optional<std::int32_t> current_total_tokens,
                                                     bool context_limit_known, std::size_t context_limit,
                                                     double compaction_threshold);

// The compaction line for the session, from its current total tokens, its
// model's context limit and NUVEX_AUTO_COMPACT_THRESHOLD.
std::optional<std::string> compute_compaction_info(const session::SessionManager& session_manager,
                                                   std::string_view session_id, const Agent& agent,
                                                   const base::CancellationToken& token = {});
// The same from a session row already read; none when `session` is null.
std::optional<std::string> compute_compaction_info(const session::Session* session, const Agent& agent,
                                                   const base::CancellationToken& token = {});

// Lays the block out; none when the known limit is below the minimum.
// `extra_parts` that are only white space are left out.
std::optional<conversation::Message> turn_context_event(const std::filesystem::path& working_dir,
                                                        bool context_limit_known, std::size_t context_limit,
                                                        const std::vector<std::string>& extra_parts,
                                                        const ZonedTime& now);

// The block for the session's turn: its model's limit, the lease's (else the
// session's) working directory, the lease's extension texts, the compaction
// line when `compaction_info` is given and the turn budget line.
std::optional<conversation::Message> turn_context_message(const session::SessionManager& session_manager,
                                                          std::string_view session_id, const Agent& agent,
                                                          const extension_manager::ExtensionLease& lease,
                                                          const std::optional<std::string>& compaction_info,
                                                          std::uint32_t turns_used, std::uint32_t turn_limit,
                                                          std::chrono::system_clock::time_point turn_start,
                                                          const base::CancellationToken& token = {});
// The same from a session row already read (null: it could not be read).
std::optional<conversation::Message> turn_context_message(const session::Session* session, const Agent& agent,
                                                          const extension_manager::ExtensionLease& lease,
                                                          const std::optional<std::string>& compaction_info,
                                                          std::uint32_t turns_used, std::uint32_t turn_limit,
                                                          std::chrono::system_clock::time_point turn_start,
                                                          const base::CancellationToken& token = {});

}  // namespace nuvex::turn::moim
