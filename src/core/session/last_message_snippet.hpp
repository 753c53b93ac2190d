#pragma once

// One-line previews of each listed session's latest visible message, fetched
// for a whole page of sessions at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "store/sqlite/pool.hpp"
#include "core/session/session.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::session {

// Only the newest rows of a session are considered for its snippet.
inline constexpr std::int64_t kSnippetRowsPerSession = 8;
inline constexpr std::size_t kSnippetMaxChars = 128;

// One stored message as the snippet query reads it.
struct RecentMessageRow {
  std::int64_t row_id = 0;
  std::string session_id;
  std::string role;
  std::string content_json;
  std::int64_t created_timestamp = 0;
  std::optional<std::string> metadata_json;
  std::optional<std::string> message_id;
};

// The newest rows of each session, grouped by session id (byte order) and
// newest first within a session; equal times put the later row first.
base::Result<std::vector<RecentMessageRow>> recent_message_rows(sqlite::Pool& pool,
                                                                std::span<const std::string> session_ids,
                                                                const base::CancellationToken& token);

// nullopt for a role other than user or assistant and for content that does
// not read; unreadable metadata falls back to the default.
std::optional<conversation::Message> message_from_recent_row(RecentMessageRow row);

// The user-visible text of the message on one line, cut to `max_chars`
// characters and marked with "…" when cut; nullopt when there is none.
std::optional<std::string> message_snippet(const conversation::Message& message, std::size_t max_chars);

// Sets every session's `last_message_snippet`, clearing those that get none.
// A database error leaves the sessions unchanged.
base::Result<void> hydrate_last_message_snippets(sqlite::Pool& pool, std::vector<Session>& sessions,
                                                const base::CancellationToken& token);

}  // namespace nuvex::session
