#pragma once

// Reading query rows by column name, the date-time forms the sessions
// database holds, and the session row reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/session/session.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::session {

// SQLite's own date-time text, as CURRENT_TIMESTAMP and datetime('now')
// write it: "2026-12-17 14:03:09", UTC, whole seconds. Date-times the store
// binds use this form, so stored values compare and sort as text.
std::string sqlite_datetime(TimePoint t);

// A stored date-time: SQLite's own text (optionally with fractional seconds),
// RFC 3339 text with any offset, or an integer of Unix seconds.
Result<TimePoint> parse_stored_datetime(std::string_view text);

// Typed reads of the current row's column `name`. A missing column, or a
// value of a type that does not convert, is an error naming the column.
Result<std::string> column_text(const sqlite::Statement& row, std::string_view name);
Result<std::optional<std::string>> column_optional_text(const sqlite::Statement& row, std::string_view name);
Result<std::int64_t> column_int64(const sqlite::Statement& row, std::string_view name);
Result<std::optional<std::int64_t>> column_optional_int64(const sqlite::Statement& row, std::string_view name);
Result<std::optional<std::int32_t>> column_optional_int32(const sqlite::Statement& row, std::string_view name);
Result<std::optional<double>> column_optional_double(const sqlite::Statement& row, std::string_view name);
Result<bool> column_bool(const sqlite::Statement& row, std::string_view name);
Result<TimePoint> column_datetime(const sqlite::Statement& row, std::string_view name);
Result<std::optional<TimePoint>> column_optional_datetime(const sqlite::Statement& row, std::string_view name);

// One row of a query over `sessions` as a Session. Columns are found by name,
// so a query may select them in any order and leave out the ones that have a
// default; `conversation` and `last_message_snippet` stay empty.
Result<Session> read_session_row(const sqlite::Statement& row);

namespace detail {

// A path as text for the database; invalid UTF-8 sequences become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace detail

}  // namespace nuvex::session
