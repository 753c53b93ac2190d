#pragma once

// Finding earlier messages by their words across every stored session.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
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

struct ChatRecallMessage {
  std::string role;
  std::string content;
  TimePoint timestamp{};
  bool operator==(const ChatRecallMessage&) const = default;
};

struct ChatRecallResult {
  std::string session_id;
  // The name, or the older description column when the name is empty.
  std::string session_name;
  std::string session_working_dir;
  // Newest first.
  std::vector<ChatRecallMessage> messages;
  std::uint64_t total_messages_in_session = 0;
  TimePoint last_activity{};
  bool operator==(const ChatRecallResult&) const = default;
};

struct ChatRecallResults {
  // Latest activity first.
  std::vector<ChatRecallResult> results;
  std::uint64_t total_matches = 0;
  bool operator==(const ChatRecallResults&) const = default;
};

struct ChatHistoryQuery {
  std::string query;
  std::uint64_t limit = 10;
  std::optional<TimePoint> after_date{};
  std::optional<TimePoint> before_date{};
  std::optional<std::string> exclude_session_id{};
  // Empty: every type.
  std::vector<SessionType> session_types{};
  // Present: only sessions whose working directory is exactly this one.
  std::optional<std::filesystem::path> working_dir{};
};


// One search: a single statement over the messages, grouping by session in
// memory, then one count per session found. Built for one call.
class ChatHistorySearch {
 public:
  // One row of the search statement.
  struct Row {
    std::string session_id;
    std::string session_name;
    std::string session_working_dir;
    TimePoint session_created_at{};
    std::optional<std::string> message_id;
    std::string role;
    std::string content_json;
    TimePoint timestamp{};
  };

  // The matches of one session, in the order the statement returned them.
  struct SessionGroup {
    std::string session_id;
    std::string name;
    std::string working_dir;
    TimePoint created_at{};
    std::vector<ChatRecallMessage> messages;
  };

  ChatHistorySearch(sqlite::Pool pool, const ChatHistoryQuery& query);

  // Nothing for an empty or all-white-space query.
  base::Result<ChatRecallResults> execute(const base::CancellationToken& token);

  // "%word%" per white-space separated word, lower-cased. The word is not
  // escaped: "%" and "_" inside it keep their LIKE meaning.
  std::vector<std::string> parse_keywords() const;
  std::string build_sql(std::size_t pattern_count) const;
  base::Result<std::vector<Row>> fetch_rows(std::span<const std::string> patterns,
                                            const base::CancellationToken& token);
  // Groups in order of first appearance, i.e. by newest match.
  static std::vector<SessionGroup> process_rows(std::vector<Row> rows);
  // A text block gives its text, a tool request "[Tool: <readable form>]",
  // a tool response "[Tool Response]", thinking "[Thinking: <text>]"; other
  // kinds give nothing.
  static std::vector<std::string> extract_text_content(std::span<const conversation::MessageContentBlock> blocks);
  // Agent-visible, non-turn-context message counts; a session whose count
  // failed is missing.
  std::map<std::string, std::uint64_t> get_session_totals(const std::vector<SessionGroup>& groups,
                                                          const base::CancellationToken& token);
  static ChatRecallResults convert_to_results(std::vector<SessionGroup> groups,
                                              const std::map<std::string, std::uint64_t>& totals);

 private:
  sqlite::Pool pool_;
  std::string query_;
  std::uint64_t limit_;
  std::optional<TimePoint> after_date_;
  std::optional<TimePoint> before_date_;
  std::optional<std::string> exclude_session_id_;
  // Empty: every type.
  std::vector<SessionType> session_types_;
  std::optional<std::filesystem::path> working_dir_;
};

}  // namespace nuvex::session
