#include "core/session/listing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "base/utf8.hpp"
#include "core/session/last_message_snippet.hpp"
#include "core/session/row.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"

namespace nuvex::session {

namespace {

// SQLite allows at most 999 parameters per statement in older builds.
constexpr std::size_t kCountBatchSize = 900;


std::string placeholders(std::size_t count) {
  std::vector<std::string_view> marks(count, "?");
  return fmt::format("{}", fmt::join(marks, ", "));
}

std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t sql_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

base::Result<std::vector<Session>> read_sessions(sqlite::Statement& select) {
  std::vector<Session> sessions;
  while (NUVEX_TRY(select.step())) sessions.push_back(NUVEX_TRY(read_session_row(select)));
  return sessions;
}

// The listing with a limit leaves the counts at 0: counting only the sessions
// it returned is far cheaper than counting every session's messages.
base::Result<void> populate_visible_message_counts(sqlite::Connection& conn, std::vector<Session>& sessions) {
  std::unordered_map<std::string, std::int64_t> counts;
  for (std::size_t start = 0; start < sessions.size(); start += kCountBatchSize) {
    const std::size_t size = std::min(kCountBatchSize, sessions.size() - start);
    auto select = NUVEX_TRY(conn.prepare(fmt::format(
        "SELECT m.session_id,\n"
        "COUNT(m.id) FILTER (WHERE {}) as message_count\n"
        "FROM messages m\n"
        "WHERE m.session_id IN ({})\n"
        "GROUP BY m.session_id",
        user_visible_message_sql("m.metadata_json"), placeholders(size))));
    for (std::size_t i = 0; i < size; ++i) {
      NUVEX_TRY(select.bind_text(static_cast<int>(i + 1), sessions[start + i].id));
    }
    while (NUVEX_TRY(select.step())) {
      counts[NUVEX_TRY(column_text(select, "session_id"))] = NUVEX_TRY(column_int64(select, "message_count"));
    }
  }
  for (auto& session : sessions) {
    auto it = counts.find(session.id);
    session.message_count = it == counts.end() ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->second));
  }
  return {};
}

}  // namespace

std::vector<std::string> keyword_terms(const std::optional<std::string>& keyword) {
  std::vector<std::string> terms;
  if (!keyword) return terms;
  for (auto word : base::split_white_space(*keyword)) terms.push_back(base::to_lower(word));
  return terms;
}

std::optional<std::vector<std::string>> raw_text_patterns(const std::vector<std::string>& terms) {
  // SQLite refuses LIKE patterns past 50,000 bytes; long terms take the
  // exact path only.
  constexpr std::size_t kMaxPrefilterTerm = 1024;
  std::vector<std::string> patterns;
  for (const auto& term : terms) {
    if (term.size() > kMaxPrefilterTerm) return std::nullopt;
    std::string pattern = "%";
    for (char c : term) {
      // Characters some JSON writers escape even when printable.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '/' || c == '<' || c == '>' || c == '&' ||
          c == '\'') {
        return std::nullopt;
      }
      if (c == '%' || c == '_') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

std::string message_keyword_clause(std::size_t term_count, bool raw_prefilter) {
  std::vector<std::string_view> tests(term_count, "instr(LOWER(json_extract(value, '$.text')), ?) > 0");
  // Parsing every stored message is what makes a keyword listing slow; SQLite's
  // LIKE ignores ASCII case as LOWER does, so a row whose raw text holds none
  // of the terms cannot match and is passed over unparsed.
  std::vector<std::string_view> raw_tests(raw_prefilter ? term_count : 0, "mq.content_json LIKE ? ESCAPE '\\'");
  const std::string prefilter = raw_prefilter ? fmt::format("({})\nAND ", fmt::join(raw_tests, " OR ")) : "";
  // json_each fails the whole statement on text that is not JSON, and
  // json_extract on an element that is not an object; a damaged row must only
  // fail to match.
  return fmt::format(
      "s.id IN (\n"
      "SELECT DISTINCT mq.session_id\n"
      "FROM messages mq\n"
      "WHERE {}{}\n"
      "AND EXISTS (\n"
      "SELECT 1\n"
      "FROM json_each(CASE WHEN json_valid(mq.content_json) THEN mq.content_json ELSE '[]' END)\n"
      "WHERE type = 'object'\n"
      "AND json_extract(value, '$.type') = 'text'\n"
      "AND ({})\n"
      ")\n"
      ")",
      prefilter, user_visible_message_sql("mq.metadata_json"), fmt::join(tests, " OR "));
}

base::Result<std::vector<Session>> SessionStorage::list_sessions_matching(const SessionListQuery& query,
                                                                          const base::CancellationToken& token) {
  if (query.session_types && query.session_types->empty()) return std::vector<Session>{};
  const auto terms = keyword_terms(query.keyword);

  const std::string message_time = normalized_message_timestamp_sql("m.created_timestamp");
  const std::string sort_time = fmt::format("COALESCE(MAX({}), unixepoch(s.updated_at))", message_time);

  std::vector<std::string> conditions;
  if (query.session_types) {
    conditions.push_back(fmt::format("s.session_type IN ({})", placeholders(query.session_types->size())));
  }
  if (query.working_dir) conditions.emplace_back("s.working_dir = ?");
  const auto raw_patterns = raw_text_patterns(terms);
  if (!terms.empty()) conditions.push_back(message_keyword_clause(terms.size(), raw_patterns.has_value()));

  std::vector<std::string> lines = {
      "SELECT s.id, s.working_dir, s.name, s.description, s.user_set_name, s.session_type, s.created_at, "
      "s.updated_at, s.extension_data,",
      "s.total_tokens, s.input_tokens, s.output_tokens,",
      "s.cache_read_tokens, s.cache_write_tokens,",
      "s.accumulated_total_tokens, s.accumulated_input_tokens, s.accumulated_output_tokens,",
      "s.accumulated_cache_read_tokens, s.accumulated_cache_write_tokens,",
      "s.accumulated_cost,",
      "s.schedule_id, s.recipe_json, s.user_recipe_values_json,",
      "s.provider_name, s.model_config_json, s.nuvex_mode,",
      "s.archived_at, s.project_id, s.parent_session_id,",
  };
  // A page of sessions that have messages starts from the messages: their
  // newest times come from the (session, time) index alone, and a session
  // row is read only once it has messages. Walking every session instead
  // reads each row, with its extension data, even for sessions with nothing
  // in them. Such a session's sort time is its newest message's, so the
  // order and the cursor test are those of the grouped form below.
  const bool from_messages = query.limit && query.only_sessions_with_messages;
  if (from_messages) {
    lines.emplace_back("0 as message_count,");
    lines.emplace_back("a.last_message_timestamp as last_message_timestamp,");
    lines.emplace_back("a.last_message_timestamp as sort_timestamp");
    lines.push_back(fmt::format(
        "FROM (SELECT m.session_id, MAX({}) as last_message_timestamp FROM messages m GROUP BY m.session_id) a",
        message_time));
    // Kept in this order: the sessions are looked up by id, one per group.
    lines.emplace_back("CROSS JOIN sessions s ON s.id = a.session_id");
    if (query.cursor) {
      conditions.emplace_back(
          "(a.last_message_timestamp < ? OR (a.last_message_timestamp = ? AND s.id < ?))");
    }
    if (!conditions.empty()) lines.push_back(fmt::format("WHERE {}", fmt::join(conditions, " AND ")));
  } else {
    lines.push_back(fmt::format(
        "{} as message_count,",
        query.limit ? std::string("0")
                    : fmt::format("COUNT(m.id) FILTER (WHERE {})", user_visible_message_sql("m.metadata_json"))));
    lines.push_back(fmt::format("MAX({}) as last_message_timestamp,", message_time));
    lines.push_back(fmt::format("{} as sort_timestamp", sort_time));
    lines.emplace_back("FROM sessions s");
    lines.emplace_back(query.only_sessions_with_messages ? "JOIN messages m ON s.id = m.session_id"
                                                         : "LEFT JOIN messages m ON s.id = m.session_id");
    if (!conditions.empty()) lines.push_back(fmt::format("WHERE {}", fmt::join(conditions, " AND ")));
    lines.emplace_back("GROUP BY s.id");
    if (query.cursor) lines.push_back(fmt::format("HAVING ({0} < ? OR ({0} = ? AND s.id < ?))", sort_time));
  }
  lines.emplace_back("ORDER BY sort_timestamp DESC, s.id DESC");
  if (query.limit) lines.emplace_back("LIMIT ?");
  const std::string sql = fmt::format("{}", fmt::join(lines, "\n"));

  auto bind_all = [&](sqlite::Statement& select) -> base::Result<void> {
    int index = 0;
    if (query.session_types) {
      for (auto type : *query.session_types) NUVEX_TRY(select.bind_text(++index, to_string(type)));
    }
    if (query.working_dir) NUVEX_TRY(select.bind_text(++index, detail::path_text(*query.working_dir)));
    if (!terms.empty() && raw_patterns) {
      for (const auto& pattern : *raw_patterns) NUVEX_TRY(select.bind_text(++index, pattern));
    }
    for (const auto& term : terms) NUVEX_TRY(select.bind_text(++index, term));
    if (query.cursor) {
      const auto sort_at = unix_seconds(query.cursor->sort_at);
      NUVEX_TRY(select.bind_int64(++index, sort_at));
      NUVEX_TRY(select.bind_int64(++index, sort_at));
      NUVEX_TRY(select.bind_text(++index, query.cursor->session_id));
    }
    if (query.limit) NUVEX_TRY(select.bind_int64(++index, sql_limit(*query.limit)));
    return {};
  };

  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  if (!query.limit) {
    auto select = NUVEX_TRY(conn->prepare(sql));
    NUVEX_TRY(bind_all(select));
    return read_sessions(select);
  }

  // One read transaction, so the counts describe the same state as the list.
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Deferred));
  std::vector<Session> sessions;
  {
    auto select = NUVEX_TRY(conn->prepare(sql));
    NUVEX_TRY(bind_all(select));
    sessions = NUVEX_TRY(read_sessions(select));
  }
  NUVEX_TRY(populate_visible_message_counts(*conn, sessions));
  NUVEX_TRY(tx.commit());
  return sessions;
}

base::Result<std::vector<Session>> SessionStorage::list_sessions_by_types(std::span<const SessionType> types,
                                                                          const base::CancellationToken& token) {
  return list_sessions_matching(SessionListQuery{.session_types = std::vector<SessionType>(types.begin(), types.end())},
                                token);
}

base::Result<SessionPage> SessionStorage::list_sessions_paged(const SessionPageQuery& query,
                                                              const base::CancellationToken& token) {
  if ((query.session_types && query.session_types->empty()) || query.page_size == 0) return SessionPage{};

  SessionListQuery list{
      // One more than asked tells whether another page follows.
      .limit = query.page_size == std::numeric_limits<std::uint64_t>::max() ? query.page_size : query.page_size + 1,
      .session_types = query.session_types,
      .working_dir = query.working_dir ? std::optional<std::filesystem::path>(*query.working_dir) : std::nullopt,
      .keyword = query.keyword,
      .only_sessions_with_messages = query.only_sessions_with_messages,
      .cursor = query.cursor,
  };
  SessionPage page{.sessions = NUVEX_TRY(list_sessions_matching(list, token)), .next_cursor = std::nullopt};

  if (page.sessions.size() > query.page_size) {
    const Session& last_kept = page.sessions[query.page_size - 1];
    page.next_cursor = SessionPageCursor{
        .session_id = last_kept.id,
        .sort_at = last_kept.last_message_at.value_or(last_kept.updated_at),
    };
    page.sessions.resize(query.page_size);
  }

  if (query.include_last_message_snippet) {
    auto pool = NUVEX_TRY(this->pool(token));
    NUVEX_TRY(hydrate_last_message_snippets(pool, page.sessions, token));
  }
  return page;
}

base::Result<std::vector<Session>> SessionManager::list_sessions(const base::CancellationToken& token) const {
  constexpr SessionType kListed[] = {SessionType::User, SessionType::Scheduled};
  return list_sessions_by_types(kListed, token);
}

base::Result<std::vector<Session>> SessionManager::list_sessions_by_types(std::span<const SessionType> types,
                                                                          const base::CancellationToken& token) const {
  return storage_->list_sessions_by_types(types, token);
}

}  // namespace nuvex::session
