#include "core/session/row.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/time.hpp"

namespace nuvex::session {

namespace {

using std::chrono::sys_days;

base::Error column_error(std::string_view name, std::string_view what) {
  return base::Error(fmt::format("error reading column \"{}\": {}", name, what));
}

Result<int> find_column(const sqlite::Statement& row, std::string_view name) {
  if (auto index = row.column_index(name)) return *index;
  return std::unexpected(column_error(name, "no such column"));
}

std::string_view type_name(sqlite::ColumnType type) {
  switch (type) {
    case sqlite::ColumnType::Integer: return "INTEGER";
    case sqlite::ColumnType::Float: return "REAL";
    case sqlite::ColumnType::Text: return "TEXT";
    case sqlite::ColumnType::Blob: return "BLOB";
    case sqlite::ColumnType::Null: return "NULL";
  }
  return "?";
}

base::Error mismatch(std::string_view name, sqlite::ColumnType got, std::string_view wanted) {
  return column_error(name, fmt::format("a {} value cannot be read as {}", type_name(got), wanted));
}

// Reads "YYYY-MM-DD HH:MM:SS[.fff...]" with "T" or a space between date and
// time and no zone, as SQLite writes it; the time is UTC.
std::optional<TimePoint> parse_sqlite_form(std::string_view text) {
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::chrono::nanoseconds fraction{0};
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::int64_t scale = 100'000'000;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += std::chrono::nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto t = sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second) + fraction;
  return std::chrono::time_point_cast<TimePoint::duration>(t);
}

std::optional<TimePoint> from_unix_seconds(std::int64_t seconds) {
  // The clock counts nanoseconds in 64 bits: about ±292 years around 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return TimePoint(std::chrono::seconds(seconds));
}

template <class T>
T or_default(Result<T> value, T fallback) {
  return value ? std::move(*value) : std::move(fallback);
}

}  // namespace

std::string sqlite_datetime(TimePoint t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{seconds - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

Result<TimePoint> parse_stored_datetime(std::string_view text) {
  if (auto t = parse_sqlite_form(text)) return *t;
  if (auto t = base::parse_rfc3339(text)) return *t;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc() && end == text.data() + text.size()) {
    if (auto t = from_unix_seconds(seconds)) return *t;
  }
  return std::unexpected(base::Error(fmt::format("not a date-time: \"{}\"", text)));
}

Result<std::optional<std::string>> column_optional_text(const sqlite::Statement& row, std::string_view name) {
  int i = NUVEX_TRY(find_column(row, name));
  switch (auto type = row.column_type(i)) {
    case sqlite::ColumnType::Null: return std::optional<std::string>();
    case sqlite::ColumnType::Text: return std::optional<std::string>(row.column_text(i));
    default: return std::unexpected(mismatch(name, type, "TEXT"));
  }
}

Result<std::string> column_text(const sqlite::Statement& row, std::string_view name) {
  auto text = NUVEX_TRY(column_optional_text(row, name));
  if (!text) return std::unexpected(mismatch(name, sqlite::ColumnType::Null, "TEXT"));
  return std::move(*text);
}

Result<std::optional<std::int64_t>> column_optional_int64(const sqlite::Statement& row, std::string_view name) {
  int i = NUVEX_TRY(find_column(row, name));
  switch (auto type = row.column_type(i)) {
    case sqlite::ColumnType::Null: return std::optional<std::int64_t>();
    case sqlite::ColumnType::Integer: return std::optional<std::int64_t>(row.column_int64(i));
    default: return std::unexpected(mismatch(name, type, "INTEGER"));
  }
}

Result<std::int64_t> column_int64(const sqlite::Statement& row, std::string_view name) {
  auto value = NUVEX_TRY(column_optional_int64(row, name));
  if (!value) return std::unexpected(mismatch(name, sqlite::ColumnType::Null, "INTEGER"));
  return *value;
}

Result<std::optional<std::int32_t>> column_optional_int32(const sqlite::Statement& row, std::string_view name) {
  auto value = NUVEX_TRY(column_optional_int64(row, name));
  if (!value) return std::optional<std::int32_t>();
  // Counters are summed in 64 bits by SQL; one that outgrew 32 bits must not
  // make its session unreadable, so it reads as the largest count.
  if (*value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (*value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(*value);
}

Result<std::optional<double>> column_optional_double(const sqlite::Statement& row, std::string_view name) {
  int i = NUVEX_TRY(find_column(row, name));
  switch (auto type = row.column_type(i)) {
    case sqlite::ColumnType::Null: return std::optional<double>();
    case sqlite::ColumnType::Integer:
    case sqlite::ColumnType::Float: return std::optional<double>(row.column_double(i));
    default: return std::unexpected(mismatch(name, type, "REAL"));
  }
}

Result<bool> column_bool(const sqlite::Statement& row, std::string_view name) {
  auto value = NUVEX_TRY(column_optional_int64(row, name));
  if (!value) return std::unexpected(mismatch(name, sqlite::ColumnType::Null, "BOOLEAN"));
  return *value != 0;
}

Result<std::optional<TimePoint>> column_optional_datetime(const sqlite::Statement& row, std::string_view name) {
  int i = NUVEX_TRY(find_column(row, name));
  switch (auto type = row.column_type(i)) {
    case sqlite::ColumnType::Null: return std::optional<TimePoint>();
    case sqlite::ColumnType::Integer: {
      if (auto t = from_unix_seconds(row.column_int64(i))) return std::optional<TimePoint>(*t);
      return std::unexpected(column_error(name, "date-time out of range"));
    }
    case sqlite::ColumnType::Text: {
      auto t = parse_stored_datetime(row.column_text(i));
      if (!t) return std::unexpected(column_error(name, t.error().message()));
      return std::optional<TimePoint>(*t);
    }
    default: return std::unexpected(mismatch(name, type, "a date-time"));
  }
}

Result<TimePoint> column_datetime(const sqlite::Statement& row, std::string_view name) {
  auto t = NUVEX_TRY(column_optional_datetime(row, name));
  if (!t) return std::unexpected(mismatch(name, sqlite::ColumnType::Null, "a date-time"));
  return *t;
}

namespace {

// A turn reads its session's row several times, and the row's JSON columns
// seldom change between the reads: each thread keeps its last parse of a
// column and reuses it while the stored text is the same. Parsing is a pure
// function of that text, so what a read returns is unchanged; long texts are
// parsed every time rather than held.
constexpr std::size_t kMemoTextLimit = 64 * 1024;

template <typename T>
struct LastParse {
  std::string key;
  std::optional<T> value;
  bool set = false;

  template <typename Parse>
  std::optional<T> get(std::string_view text, Parse&& parse) {
    if (text.size() > kMemoTextLimit) return parse();
    if (!set || key != text) {
      value = parse();
      key.assign(text);
      set = true;
    }
    return value;
  }
};

std::optional<ExtensionData> parse_extension_data(std::string_view text) {
  thread_local LastParse<ExtensionData> memo;
  return memo.get(text, [&]() -> std::optional<ExtensionData> {
    auto data = base::read_json_text<ExtensionData>(text);
    return data ? std::optional<ExtensionData>(std::move(*data)) : std::nullopt;
  });
}

std::optional<provider_types::ModelConfig> parse_model_config(const std::optional<std::string>& text,
                                                              const std::optional<std::string>& provider_name) {
  // The provider's name takes part in the reading.
  struct Memo {
    std::optional<std::string> provider_name;
    LastParse<provider_types::ModelConfig> last;
  };
  thread_local Memo memo;
  if (!text) return deserialize_session_model_config(text, provider_name);
  if (memo.provider_name != provider_name) {
    memo.provider_name = provider_name;
    memo.last.set = false;
  }
  return memo.last.get(*text, [&] { return deserialize_session_model_config(text, provider_name); });
}

// A session with every field at its default but the working directory, which
// the row always gives: a default-made one asks the process for its current
// directory, on every read of a row.
Session blank_row_session() {
  static const Session blank = [] {
    Session session;
    session.working_dir.clear();
    return session;
  }();
  return blank;
}

}  // namespace

Result<Session> read_session_row(const sqlite::Statement& row) {
  Session s = blank_row_session();
  if (auto recipe = NUVEX_TRY(column_optional_text(row, "recipe_json"))) {
    if (auto parsed = base::parse_json(*recipe); parsed && parsed->is_object()) s.recipe = std::move(*parsed);
  }
  if (auto values = NUVEX_TRY(column_optional_text(row, "user_recipe_values_json"))) {
    using RecipeValues = std::map<std::string, std::string>;
    if (auto parsed = base::read_json_text<RecipeValues>(*values)) s.user_recipe_values = std::move(*parsed);
  }
  s.provider_name = or_default(column_optional_text(row, "provider_name"), {});
  s.model_config = parse_model_config(or_default(column_optional_text(row, "model_config_json"), {}), s.provider_name);
  s.name = or_default(column_text(row, "name"), {});
  if (s.name.empty()) s.name = or_default(column_text(row, "description"), {});
  s.user_set_name = or_default(column_bool(row, "user_set_name"), false);
  s.session_type = parse_session_type(or_default(column_text(row, "session_type"), {})).value_or(SessionType::User);
  if (auto last = or_default(column_optional_int64(row, "last_message_timestamp"), {})) {
    s.last_message_at = from_unix_seconds(message_timestamp_seconds(*last));
  }
  s.id = NUVEX_TRY(column_text(row, "id"));
  s.working_dir = NUVEX_TRY(column_text(row, "working_dir"));
  s.created_at = NUVEX_TRY(column_datetime(row, "created_at"));
  s.updated_at = NUVEX_TRY(column_datetime(row, "updated_at"));
  if (auto data = parse_extension_data(NUVEX_TRY(column_text(row, "extension_data")))) {
    s.extension_data = std::move(*data);
  }
  struct UsageColumns {
    std::string_view input, output, total, cache_read, cache_write;
  };
  static constexpr UsageColumns kUsage{"input_tokens", "output_tokens", "total_tokens", "cache_read_tokens",
                                       "cache_write_tokens"};
  static constexpr UsageColumns kAccumulated{"accumulated_input_tokens", "accumulated_output_tokens",
                                             "accumulated_total_tokens", "accumulated_cache_read_tokens",
                                             "accumulated_cache_write_tokens"};
  auto read_usage = [&](const UsageColumns& name) -> Result<conversation::Usage> {
    conversation::Usage usage;
    usage.input_tokens = NUVEX_TRY(column_optional_int32(row, name.input));
    usage.output_tokens = NUVEX_TRY(column_optional_int32(row, name.output));
    usage.total_tokens = NUVEX_TRY(column_optional_int32(row, name.total));
    usage.cache_read_input_tokens = or_default(column_optional_int32(row, name.cache_read), {});
    usage.cache_write_input_tokens = or_default(column_optional_int32(row, name.cache_write), {});
    return usage;
  };
  s.usage = NUVEX_TRY(read_usage(kUsage));
  s.accumulated_usage = NUVEX_TRY(read_usage(kAccumulated));
  s.accumulated_cost = or_default(column_optional_double(row, "accumulated_cost"), {});
  s.schedule_id = NUVEX_TRY(column_optional_text(row, "schedule_id"));
  s.message_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, or_default(column_int64(row, "message_count"), std::int64_t{0})));
  s.nuvex_mode = or_default(conversation::parse_nuvex_mode(or_default(column_text(row, "nuvex_mode"), {})),
                            conversation::NuvexMode::Auto);
  s.archived_at = or_default(column_optional_datetime(row, "archived_at"), {});
  s.project_id = or_default(column_optional_text(row, "project_id"), {});
  s.parent_session_id = or_default(column_optional_text(row, "parent_session_id"), {});
  return s;
}

namespace detail {

std::string path_text(const std::filesystem::path& path) { return base::to_valid_utf8(path.native()); }

}  // namespace detail

}  // namespace nuvex::session
