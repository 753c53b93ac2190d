#pragma once

// The conversations of recently read sessions, kept in memory so that reading
// a session again (each turn reads its whole history) does not parse every
// stored message anew. The database stays the source of truth:
//
// - an entry is used only while the session's message rows still number and
//   end as they did when it was built (`MessageRowsStamp`: row numbers are
//   never reused, so any row added or removed, by any process, changes it);
// - a message the store adds is appended as reading it back would give it,
//   and only when the entry matched the rows the insert saw;
// - every other write to a session's messages (replacing, truncating,
//   changing a stored message in place, deleting the session) drops the
//   entry once it is committed, and a read that overlapped such a write does
//   not store what it read.
//
// Bounded by a number of sessions and by the stored size of their messages;
// the least recently used go first. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/conversation.hpp"

namespace nuvex::session {

// How many message rows a session has, and the largest row number among
// them (0 without rows).
struct MessageRowsStamp {
  std::int64_t rows = 0;
  std::int64_t newest_row = 0;
  bool operator==(const MessageRowsStamp&) const = default;
};

// A connection that saw an entry's rows as they are stored, with that
// connection's data version and count of its own changed rows at that moment
// (read before the rows, or at the end of the write transaction that changed
// them). While the same connection reports both unchanged, no other
// connection has committed to the file and this one has changed nothing, so
// the entry is still what is stored and its rows need not be counted again.
// Connection 0 vouches for nothing.
struct RowsVouch {
  std::uint64_t connection = 0;
  std::int64_t data_version = 0;
  std::int64_t changes = 0;
  bool operator==(const RowsVouch&) const = default;
};

// A session's messages as `load_session` reads them, with what it derives.
struct CachedConversation {
  MessageRowsStamp stamp;
  conversation::Conversation conversation;
  std::uint64_t visible_count = 0;
  std::optional<std::chrono::system_clock::time_point> last_message_at;
  // The largest stored `created_timestamp`, as stored: rows read back in
  // that order, so an appended row must not sort before it.
  std::int64_t newest_created = 0;
  // The stored text of the messages, what the size bound counts.
  std::size_t bytes = 0;
};

// A stored message changed in place, its row kept: the stamp the change left
// and the row as reading it back gives it (nullopt: a row reading back would
// skip or not read, or more rows than one carry its id).
struct ChangedMessage {
  MessageRowsStamp stamp;
  std::optional<conversation::Message> message;
  RowsVouch vouch;
};

class ConversationCache {
 public:
  static constexpr std::size_t kDefaultMaxSessions = 16;
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;

  explicit ConversationCache(std::size_t max_sessions = kDefaultMaxSessions, std::size_t max_bytes = kDefaultMaxBytes);

  // Changes whenever an entry is dropped; taken before a read whose result
  // is to be stored.
  std::uint64_t generation() const;
  bool contains(std::string_view session_id) const;

  // A copy of the session's entry when it was built from rows with `stamp`;
  // `seen` then vouches for it.
  std::optional<CachedConversation> find(std::string_view session_id, const MessageRowsStamp& stamp,
                                         const RowsVouch& seen = {});
  // A copy of the session's entry when `now` is what vouches for it.
  std::optional<CachedConversation> find_vouched(std::string_view session_id, const RowsVouch& now);
  // Its stamp alone, likewise.
  std::optional<MessageRowsStamp> vouched_stamp(std::string_view session_id, const RowsVouch& now);
  // Keeps what a read that began at `generation` gave, unless an entry was
  // dropped meanwhile.
  void store(std::string_view session_id, CachedConversation entry, std::uint64_t generation,
             const RowsVouch& vouch = {});

  // One row added by the store: `before` is what the insert found, `after`
  // what it left. Appends `message` (as read back, its `created` as stored;
  // nullopt: a row reading back would skip) to an entry that matched
  // `before`; any other entry is dropped.
  // `at` is the message's time as the session's latest-message time counts it.
  // `vouch` is the writer's, from inside its transaction.
  void append(std::string_view session_id, const MessageRowsStamp& before, const MessageRowsStamp& after,
              std::optional<conversation::Message> message, std::optional<std::chrono::system_clock::time_point> at,
              std::size_t bytes, const RowsVouch& vouch = {});

  // The committed in-place change of message `message_id`, its stored size
  // changed by `bytes_delta`: replaces the one message of that id in an
  // entry that matched the change's stamp; any other entry is dropped.
  // Either way a read that overlapped the change does not store what it read.
  void replace(std::string_view session_id, std::string_view message_id, ChangedMessage change,
               std::ptrdiff_t bytes_delta);

  // After a committed change the stamp may not show.
  void invalidate(std::string_view session_id);

  // A write transaction of `before`'s connection that changed no message
  // committed, leaving `after`: the entries `before` vouched for stay
  // vouched for.
  void revouch(const RowsVouch& before, const RowsVouch& after);

 private:
  struct Slot {
    std::string session_id;
    CachedConversation entry;
    std::uint64_t used = 0;
    RowsVouch vouch;
  };

  Slot* find_slot(std::string_view session_id);
  void drop(std::vector<Slot>::iterator slot);
  void trim();

  const std::size_t max_sessions_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace nuvex::session
