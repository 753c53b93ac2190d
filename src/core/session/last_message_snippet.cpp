#include "core/session/last_message_snippet.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "base/utf8.hpp"
#include "core/session/row.hpp"

namespace nuvex::session {

namespace {

constexpr std::string_view kRecentRowsBlock =
    "\n"
    "SELECT row_id, session_id, role, content_json, created_timestamp, metadata_json, message_id\n"
    "FROM (\n"
    "SELECT id AS row_id, session_id, role, content_json, created_timestamp, metadata_json, message_id\n"
    "FROM messages\n"
    "WHERE session_id = ?\n"
    "ORDER BY created_timestamp DESC, id DESC\n"
    "LIMIT ?\n"
    ")\n"
    "    ";

// SQLite refuses a compound SELECT of more than 500 terms, so a larger page
// is read with several statements.
constexpr std::size_t kBlocksPerStatement = 500;

base::Result<RecentMessageRow> read_recent_row(const sqlite::Statement& row) {
  return RecentMessageRow{
      .row_id = NUVEX_TRY(column_int64(row, "row_id")),
      .session_id = NUVEX_TRY(column_text(row, "session_id")),
      .role = NUVEX_TRY(column_text(row, "role")),
      .content_json = NUVEX_TRY(column_text(row, "content_json")),
      .created_timestamp = NUVEX_TRY(column_int64(row, "created_timestamp")),
      .metadata_json = NUVEX_TRY(column_optional_text(row, "metadata_json")),
      .message_id = NUVEX_TRY(column_optional_text(row, "message_id")),
  };
}


}  // namespace

base::Result<std::vector<RecentMessageRow>> recent_message_rows(sqlite::Pool& pool,
                                                                std::span<const std::string> session_ids,
                                                                const base::CancellationToken& token) {
  std::vector<RecentMessageRow> rows;
  auto conn = NUVEX_TRY(pool.acquire(token));
  for (std::size_t start = 0; start < session_ids.size(); start += kBlocksPerStatement) {
    const auto batch = session_ids.subspan(start, std::min(kBlocksPerStatement, session_ids.size() - start));
    std::vector<std::string_view> blocks(batch.size(), kRecentRowsBlock);
    auto select = NUVEX_TRY(conn->prepare(fmt::format("{}", fmt::join(blocks, " UNION ALL "))));
    int index = 0;
    for (const auto& id : batch) {
      NUVEX_TRY(select.bind_text(++index, id));
      NUVEX_TRY(select.bind_int64(++index, kSnippetRowsPerSession));
    }
    while (NUVEX_TRY(select.step())) rows.push_back(NUVEX_TRY(read_recent_row(select)));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RecentMessageRow& a, const RecentMessageRow& b) {
    if (a.session_id != b.session_id) return a.session_id < b.session_id;
    if (a.created_timestamp != b.created_timestamp) return a.created_timestamp > b.created_timestamp;
    return a.row_id > b.row_id;
  });
  return rows;
}

std::optional<conversation::Message> message_from_recent_row(RecentMessageRow row) {
  conversation::Message message;
  if (row.role == "assistant") {
    message.role = conversation::Role::Assistant;
  } else if (row.role == "user") {
    message.role = conversation::Role::User;
  } else {
    return std::nullopt;
  }
  auto content = base::read_json_text<std::vector<conversation::MessageContentBlock>>(row.content_json);
  if (!content) return std::nullopt;
  message.content = std::move(*content);
  if (row.metadata_json) {
    if (auto metadata = base::read_json_text<conversation::MessageMetadata>(*row.metadata_json)) {
      message.metadata = std::move(*metadata);
    }
  }
  message.id = std::move(row.message_id);
  message.created = row.created_timestamp;
  return message;
}

std::optional<std::string> message_snippet(const conversation::Message& message, std::size_t max_chars) {
  if (!message.metadata.user_visible) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& block : message.content) {
    auto visible = block.filter_for_audience(conversation::Role::User);
    if (!visible) continue;
    if (const auto* text = visible->as<mcp::TextContent>()) texts.push_back(text->text);
  }
  std::string line = base::collapse_white_space(fmt::format("{}", fmt::join(texts, "\n")));
  if (line.empty()) return std::nullopt;
  if (base::count_code_points(line) <= max_chars) return line;
  std::string cut(base::trim_end_white_space(std::string_view(line).substr(0, base::code_point_offset(line, max_chars))));
  cut += "\u2026";
  return cut;
}

base::Result<void> hydrate_last_message_snippets(sqlite::Pool& pool, std::vector<Session>& sessions,
                                                const base::CancellationToken& token) {
  if (sessions.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& session : sessions) ids.push_back(session.id);

  auto rows = NUVEX_TRY(recent_message_rows(pool, ids, token));
  std::map<std::string, std::string, std::less<>> snippets;
  for (auto& row : rows) {
    if (snippets.contains(row.session_id)) continue;
    std::string session_id = row.session_id;
    auto message = message_from_recent_row(std::move(row));
    if (!message) continue;
    if (auto snippet = message_snippet(*message, kSnippetMaxChars)) snippets.emplace(std::move(session_id), std::move(*snippet));
  }
  for (auto& session : sessions) {
    auto it = snippets.find(session.id);
    session.last_message_snippet = it == snippets.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  return {};
}

}  // namespace nuvex::session
