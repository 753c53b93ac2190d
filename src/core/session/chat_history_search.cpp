#include "core/session/chat_history_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/session/row.hpp"

namespace nuvex::session {

namespace {

// Metadata that is not valid JSON, or lacks the member, counts as visible to
// the agent and as ordinary (not turn context) rather than failing the read.
constexpr std::string_view kAgentVisibleAndNotTurnContext =
    "COALESCE(\n"
    "    CASE\n"
    "        WHEN json_valid(m.metadata_json)\n"
    "        THEN json_extract(m.metadata_json, '$.agentVisible')\n"
    "    END,\n"
    "    1\n"
    ") = 1\n"
    "AND COALESCE(\n"
    "    CASE\n"
    "        WHEN json_valid(m.metadata_json)\n"
    "        THEN json_extract(m.metadata_json, '$.turnContext')\n"
    "    END,\n"
    "    0\n"
    ") = 0";


}  // namespace

ChatHistorySearch::ChatHistorySearch(sqlite::Pool pool, const ChatHistoryQuery& query)
    : pool_(std::move(pool)),
      query_(query.query),
      limit_(query.limit),
      after_date_(query.after_date),
      before_date_(query.before_date),
      exclude_session_id_(query.exclude_session_id),
      session_types_(query.session_types),
      working_dir_(query.working_dir) {}

std::vector<std::string> ChatHistorySearch::parse_keywords() const {
  std::vector<std::string> patterns;
  for (auto word : base::split_white_space(query_)) patterns.push_back(fmt::format("%{}%", base::to_lower(word)));
  return patterns;
}

std::string ChatHistorySearch::build_sql(std::size_t pattern_count) const {
  std::string sql =
      "SELECT\n"
      "    s.id as session_id,\n"
      "    CASE WHEN s.name != '' THEN s.name ELSE s.description END as session_name,\n"
      "    s.working_dir as session_working_dir,\n"
      "    s.created_at as session_created_at,\n"
      "    m.role,\n"
      "    m.content_json,\n"
      "    m.timestamp,\n"
      "    m.message_id\n"
      "FROM messages m\n"
      "INNER JOIN sessions s ON m.session_id = s.id\n"
      "WHERE ";
  sql += kAgentVisibleAndNotTurnContext;
  // Content that is not JSON, and elements that are not objects, would make
  // json_each / json_extract fail the whole statement over one damaged row.
  sql +=
      "\nAND EXISTS (\n"
      "    SELECT 1 FROM json_each(CASE WHEN json_valid(m.content_json) THEN m.content_json ELSE '[]' END) AS content\n"
      "    WHERE content.type = 'object'\n"
      "    AND json_extract(content.value, '$.type') = 'text'\n"
      "    AND (\n"
      "        json_type(content.value, '$.annotations.audience') IS NULL\n"
      "        OR EXISTS (\n"
      "            SELECT 1\n"
      "            FROM json_each(content.value, '$.annotations.audience') AS audience\n"
      "            WHERE audience.value = 'assistant'\n"
      "        )\n"
      "    )\n"
      "    AND (";
  for (std::size_t i = 0; i < pattern_count; ++i) {
    if (i > 0) sql += " OR ";
    sql += "LOWER(json_extract(content.value, '$.text')) LIKE ?";
  }
  sql += ")\n)";
  if (exclude_session_id_) sql += " AND s.id != ?";
  if (!session_types_.empty()) {
    sql += " AND s.session_type IN (";
    for (std::size_t i = 0; i < session_types_.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  if (working_dir_) sql += " AND s.working_dir = ?";
  if (after_date_) sql += " AND m.timestamp >= ?";
  if (before_date_) sql += " AND m.timestamp <= ?";
  sql += " ORDER BY m.timestamp DESC LIMIT ?";
  return sql;
}

base::Result<std::vector<ChatHistorySearch::Row>> ChatHistorySearch::fetch_rows(std::span<const std::string> patterns,
                                                                                const base::CancellationToken& token) {
  auto conn = NUVEX_TRY(pool_.acquire(token));
  auto st = NUVEX_TRY(conn->prepare(build_sql(patterns.size())));
  int index = 0;
  for (const auto& pattern : patterns) NUVEX_TRY(st.bind_text(++index, pattern));
  if (exclude_session_id_) NUVEX_TRY(st.bind_text(++index, *exclude_session_id_));
  for (SessionType type : session_types_) NUVEX_TRY(st.bind_text(++index, to_string(type)));
  if (working_dir_) NUVEX_TRY(st.bind_text(++index, detail::path_text(*working_dir_)));
  // The column holds SQLite's CURRENT_TIMESTAMP text, so the bounds must be
  // in that form for the text comparison to order correctly.
  // Stored times are whole seconds: a lower bound within a second starts at
  // the next one, an upper bound keeps its own (`sqlite_datetime` floors).
  if (after_date_) {
    NUVEX_TRY(st.bind_text(++index, sqlite_datetime(std::chrono::ceil<std::chrono::seconds>(*after_date_))));
  }
  if (before_date_) NUVEX_TRY(st.bind_text(++index, sqlite_datetime(*before_date_)));
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  NUVEX_TRY(st.bind_int64(++index, static_cast<std::int64_t>(std::min(limit_, kMaxLimit))));

  std::vector<Row> rows;
  while (NUVEX_TRY(st.step())) {
    Row row;
    row.session_id = NUVEX_TRY(column_text(st, "session_id"));
    row.session_name = NUVEX_TRY(column_text(st, "session_name"));
    row.session_working_dir = NUVEX_TRY(column_text(st, "session_working_dir"));
    row.session_created_at = NUVEX_TRY(column_datetime(st, "session_created_at"));
    row.role = NUVEX_TRY(column_text(st, "role"));
    row.content_json = NUVEX_TRY(column_text(st, "content_json"));
    row.timestamp = NUVEX_TRY(column_datetime(st, "timestamp"));
    row.message_id = NUVEX_TRY(column_optional_text(st, "message_id"));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> ChatHistorySearch::extract_text_content(
    std::span<const conversation::MessageContentBlock> blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    if (const auto* text = block.as<mcp::TextContent>()) {
      texts.push_back(text->text);
    } else if (const auto* request = block.as<conversation::ToolRequest>()) {
      texts.push_back(fmt::format("[Tool: {}]", request->to_readable_string()));
    } else if (block.as<conversation::ToolResponse>()) {
      texts.emplace_back("[Tool Response]");
    } else if (const auto* thinking = block.as<conversation::ThinkingContent>()) {
      texts.push_back(fmt::format("[Thinking: {}]", thinking->thinking));
    }
  }
  return texts;
}

std::vector<ChatHistorySearch::SessionGroup> ChatHistorySearch::process_rows(std::vector<Row> rows) {
  std::vector<SessionGroup> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (auto& row : rows) {
    auto content = base::read_json_text<std::vector<conversation::MessageContentBlock>>(row.content_json);
    if (!content) {
      base::log::warn("Skipping a stored message whose content cannot be read",
                      {{"session_id", row.session_id},
                       {"message_id", row.message_id.value_or("")},
                       {"error", content.error().message()}});
      continue;
    }
    std::vector<conversation::MessageContentBlock> kept;
    for (const auto& block : *content) {
      if (auto visible = block.filter_for_audience(conversation::Role::Assistant)) kept.push_back(std::move(*visible));
    }
    auto texts = extract_text_content(kept);
    if (texts.empty()) continue;

    auto [it, inserted] = group_of.try_emplace(row.session_id, groups.size());
    if (inserted) {
      groups.push_back(SessionGroup{.session_id = row.session_id,
                                    .name = std::move(row.session_name),
                                    .working_dir = std::move(row.session_working_dir),
                                    .created_at = row.session_created_at,
                                    .messages = {}});
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    groups[it->second].messages.push_back(
        ChatRecallMessage{.role = std::move(row.role), .content = std::move(joined), .timestamp = row.timestamp});
  }
  return groups;
}

std::map<std::string, std::uint64_t> ChatHistorySearch::get_session_totals(const std::vector<SessionGroup>& groups,
                                                                            const base::CancellationToken& token) {
  const std::string sql = fmt::format("SELECT COUNT(*) FROM messages m WHERE m.session_id = ?\nAND {}",
                                      kAgentVisibleAndNotTurnContext);
  // The count only decorates the result; a failure must not lose the matches
  // already found, so a failed statement leaves the totals out.
  std::map<std::string, std::uint64_t> totals;
  if (groups.empty()) return totals;
  auto conn = pool_.acquire(token);
  if (!conn) return totals;
  auto st = (*conn)->prepare(sql);
  if (!st) return totals;
  auto count = [&](const std::string& session_id) -> base::Result<std::uint64_t> {
    // A reset reports the failure of the previous step, which belongs to the
    // previous session; the statement is reset either way.
    static_cast<void>(st->reset());
    NUVEX_TRY(st->bind_text(1, session_id));
    if (!NUVEX_TRY(st->step())) return std::unexpected(base::Error("no count returned"));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->column_int64(0)));
  };
  for (const auto& group : groups) {
    if (auto n = count(group.session_id)) totals[group.session_id] = *n;
  }
  return totals;
}

ChatRecallResults ChatHistorySearch::convert_to_results(std::vector<SessionGroup> groups,
                                                        const std::map<std::string, std::uint64_t>& totals) {
  ChatRecallResults out;
  out.results.reserve(groups.size());
  for (auto& group : groups) {
    ChatRecallResult result;
    result.session_id = std::move(group.session_id);
    result.session_name = std::move(group.name);
    result.session_working_dir = std::move(group.working_dir);
    if (auto it = totals.find(result.session_id); it != totals.end()) result.total_messages_in_session = it->second;
    if (group.messages.empty()) {
      result.last_activity = std::chrono::system_clock::now();
    } else {
      result.last_activity = std::ranges::max(group.messages, {}, &ChatRecallMessage::timestamp).timestamp;
    }
    result.messages = std::move(group.messages);
    out.total_matches += result.messages.size();
    out.results.push_back(std::move(result));
  }
  std::ranges::stable_sort(out.results, std::ranges::greater{}, &ChatRecallResult::last_activity);
  return out;
}

base::Result<ChatRecallResults> ChatHistorySearch::execute(const base::CancellationToken& token) {
  auto patterns = parse_keywords();
  if (patterns.empty()) return ChatRecallResults{};
  auto rows = NUVEX_TRY(fetch_rows(patterns, token));
  auto groups = process_rows(std::move(rows));
  auto totals = get_session_totals(groups, token);
  // Missing totals are tolerated as a failed count, but a cancelled search
  // must not pass for a complete one.
  if (token.is_cancelled()) return std::unexpected(base::cancelled_error("searching the chat history was cancelled"));
  return convert_to_results(std::move(groups), totals);
}

}  // namespace nuvex::session
