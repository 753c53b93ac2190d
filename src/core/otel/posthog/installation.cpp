#include "core/otel/posthog/installation.hpp"

#include <fcntl.h>

#include <functional>
#include <limits>
#include <optional>
#include <system_error>

#include "base/file.hpp"
#include "base/private_file.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "store/config/paths.hpp"

namespace nuvex::otel::posthog {

using std::chrono::system_clock;

namespace {

// The file is ours and small; anything much larger was not written by us.
constexpr std::size_t kMaxFileSize = 64 * 1024;

base::Result<system_clock::time_point> read_time(base::Json& value) {
  if (!value.is_string())
    return base::fail("invalid type: " + base::describe_value(value) + ", expected an RFC 3339 date-time");
  return base::parse_rfc3339(value.get_ref<const std::string&>());
}

std::string write_time(system_clock::time_point t) {
  std::string text = base::format_rfc3339_utc_offset(t);
  constexpr std::string_view kUtc = "+00:00";
  if (text.ends_with(kUtc)) text.replace(text.size() - kUtc.size(), kUtc.size(), "Z");
  return text;
}

// The member `key` of `object`, which every reader of the file requires.
base::Result<base::Json*> required(base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(base::missing_field(key));
  return &*it;
}

std::optional<InstallationData> read_installation(const std::filesystem::path& path) {
  auto fd = base::open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = base::read_to_end(fd->get(), kMaxFileSize + 1);
  if (!text || text->size() > kMaxFileSize) return std::nullopt;
  auto parsed = parse_installation(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Runs `change` holding the file's lock. Without a lock (the folder cannot
// be made, the lock file cannot be opened) the change still runs: the record
// in memory serves the event, as it does when the file cannot be written.
InstallationData under_lock(const std::filesystem::path& path, const std::function<InstallationData()>& change) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto lock = base::FileLock::acquire(path.native() + ".lock");
  return change();
}

}  // namespace

InstallationData InstallationData::create() { return {base::uuid_v4(), system_clock::now(), 0}; }

base::Json to_json(const InstallationData& data) {
  base::Json out = base::Json::object();
  out["installation_id"] = data.installation_id;
  out["first_seen"] = write_time(data.first_seen);
  out["session_count"] = data.session_count;
  return out;
}

base::Result<InstallationData> from_json(base::Json& value, base::Tag<InstallationData>) {
  if (!value.is_object())
    return base::fail("invalid type: " + base::describe_value(value) + ", expected struct InstallationData");
  InstallationData data;
  data.installation_id = NUVEX_TRY(base::read_json_value<std::string>(*NUVEX_TRY(required(value, "installation_id"))));
  data.first_seen = NUVEX_TRY(read_time(*NUVEX_TRY(required(value, "first_seen"))));
  data.session_count = NUVEX_TRY(base::read_json_value<std::uint32_t>(*NUVEX_TRY(required(value, "session_count"))));
  return data;
}

base::Result<InstallationData> parse_installation(std::string_view text) {
  auto document = NUVEX_TRY(base::parse_json(text));
  return from_json(document, base::Tag<InstallationData>{});
}

std::string installation_text(const InstallationData& data) { return base::to_pretty(to_json(data)); }

std::filesystem::path installation_path() { return config::Paths::in_state_dir(std::string(kInstallationFileName)); }

void save_installation(const std::filesystem::path& path, const InstallationData& data) {
  (void)base::write_private_file(path, installation_text(data));
}

InstallationData load_or_create_installation(const std::filesystem::path& path) {
  return under_lock(path, [&] {
    if (auto stored = read_installation(path)) return std::move(*stored);
    auto fresh = InstallationData::create();
    save_installation(path, fresh);
    return fresh;
  });
}

InstallationData count_session(const std::filesystem::path& path) {
  return under_lock(path, [&] {
    auto record = read_installation(path).value_or(InstallationData::create());
    if (record.session_count < std::numeric_limits<std::uint32_t>::max()) ++record.session_count;
    save_installation(path, record);
    return record;
  });
}

}  // namespace nuvex::otel::posthog
