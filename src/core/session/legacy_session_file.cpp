#include "core/session/legacy_session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/session/import_formats.hpp"

namespace nuvex::session::legacy {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Lines ended by "\n" (a "\r" before it dropped), the last one possibly
// without its end. A line whose bytes cannot be read, or are not UTF-8, is an
// error; its bytes are consumed all the same.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // nullopt at the end of the file.
  std::optional<base::Result<std::string>> next() {
    std::string line;
    bool any = false;
    bool ended = false;
    while (!ended) {
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Result<std::string>(base::fail(errno_text(errno)));
        }
        if (n == 0) break;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* start = buffer_ + pos_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const char* stop = newline ? newline : buffer_ + len_;
      line.append(start, stop);
      pos_ = static_cast<std::size_t>(stop - buffer_) + (newline ? 1 : 0);
      ended = newline != nullptr;
    }
    if (!any) return std::nullopt;
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) {
      return base::Result<std::string>(base::fail("stream did not contain valid UTF-8"));
    }
    return base::Result<std::string>(std::move(line));
  }

 private:
  int fd_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

TimePoint to_time_point(const struct statx_timestamp& ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
}

// The session JSON's date-time form: RFC 3339 in UTC, fractional seconds only
// when there are any, in groups of three digits.
std::string session_time_text(TimePoint t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
  std::string out = base::format_rfc3339(whole);
  if (nanos == 0) return out;
  out.pop_back();  // the "Z", put back after the fraction
  if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    out += fmt::format(".{:06}", nanos / 1000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Ids of the old store were the local time the session began, as
// "20240501_143000". Nothing when the id is not such a time, or when that
// local time is skipped or repeated by a clock change.
std::optional<TimePoint> time_from_id(std::string_view id) {
  if (id.size() != 15 || id[8] != '_') return std::nullopt;
  auto year = digits(id.substr(0, 4)), month = digits(id.substr(4, 2)), day = digits(id.substr(6, 2));
  auto hour = digits(id.substr(9, 2)), minute = digits(id.substr(11, 2)), second = digits(id.substr(13, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::tm wanted{};
  wanted.tm_year = *year - 1900;
  wanted.tm_mon = *month - 1;
  wanted.tm_mday = *day;
  wanted.tm_hour = *hour;
  wanted.tm_min = *minute;
  wanted.tm_sec = *second;
  // mktime quietly moves a time inside a gap and picks one side of an
  // overlap; trying both offsets and keeping those that map back to the
  // same wall time tells a unique local time from the other two cases.
  std::optional<std::time_t> found;
  for (int dst : {0, 1}) {
    std::tm attempt = wanted;
    attempt.tm_isdst = dst;
    const std::time_t t = std::mktime(&attempt);
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    if (back.tm_isdst != dst || back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon ||
        back.tm_mday != wanted.tm_mday || back.tm_hour != wanted.tm_hour || back.tm_min != wanted.tm_min ||
        back.tm_sec != wanted.tm_sec) {
      continue;
    }
    if (found && *found != t) return std::nullopt;
    found = t;
  }
  if (!found) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*found);
}

struct FileTimes {
  TimePoint created;
  TimePoint modified;
};

base::Result<Session> read_metadata_line(std::string_view name, std::string_view line, const FileTimes& times) {
  auto parsed = base::parse_json(line);
  if (!parsed) return base::fail("Invalid session metadata JSON");
  Json value = std::move(*parsed);
  if (value.is_object()) {
    auto add_absent = [&value](const char* key, Json v) {
      if (!value.contains(key)) value[key] = std::move(v);
    };
    add_absent("id", std::string(name));
    add_absent("created_at", session_time_text(times.created));
    add_absent("updated_at", session_time_text(times.modified));
    add_absent("extension_data", Json::object());
    add_absent("message_count", 0);
    add_absent("working_dir", "");
    import_formats::nest_legacy_token_fields(value);
    if (auto description = value.find("description"); description != value.end() && description->is_string()) {
      *description = base::collapse_white_space(description->get_ref<const std::string&>());
    }
  }
  return base::read_json_value<Session>(value);
}

std::optional<conversation::Message> read_message_line(std::string_view line) {
  auto value = base::parse_json(line);
  if (!value) return std::nullopt;
  if (value->is_object() && !value->contains("metadata")) (*value)["metadata"] = to_json(conversation::MessageMetadata{});
  auto message = base::read_json_value<conversation::Message>(*value);
  if (!message) return std::nullopt;
  return std::move(*message);
}

}  // namespace

base::Result<std::vector<std::pair<std::string, fs::path>>> list_sessions(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::fail(ec.message());
  std::vector<std::pair<std::string, fs::path>> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path file_name = it->path().filename();
    if (file_name.extension() != ".jsonl") continue;
    out.emplace_back(base::to_valid_utf8(file_name.stem().native()), it->path());
  }
  return out;
}

base::Result<Session> load_session(std::string_view name, const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(fmt::format("Failed to open session file {}: {}", path.string(), errno_text(errno)));

  struct statx info {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_BTIME, &info) != 0) {
    return base::fail(errno_text(errno));
  }
  if (info.stx_size > kMaxSessionFileBytes) return base::fail("Session file too large");
  if (info.stx_size == 0) return base::fail("Empty session file");

  FileTimes times;
  times.modified = (info.stx_mask & STATX_MTIME) ? to_time_point(info.stx_mtime) : std::chrono::system_clock::now();
  if (info.stx_mask & STATX_BTIME) {
    times.created = to_time_point(info.stx_btime);
  } else {
    times.created = time_from_id(name).value_or(times.modified);
  }

  Session session;
  LineReader reader(fd.get());
  if (auto first = reader.next(); first && *first) {
    session = NUVEX_TRY(read_metadata_line(name, **first, times));
  }
  session.id = std::string(name);

  std::vector<conversation::Message> messages;
  while (auto line = reader.next()) {
    if (!*line) break;
    if (auto message = read_message_line(**line)) messages.push_back(std::move(*message));
  }
  if (!messages.empty()) session.conversation = conversation::Conversation(std::move(messages));
  return session;
}

}  // namespace nuvex::session::legacy
