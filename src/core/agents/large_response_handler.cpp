#include "core/agents/large_response_handler.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sentence.hpp"
#include "base/utf8.hpp"
#include "store/config/paths.hpp"

namespace nuvex::agents::large_response_handler {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilePrefix = "nuvex_mcp_response_";
constexpr std::string_view kFileSuffix = ".txt";

bool kept_in_folder_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One "_" per character, so the name says nothing the id did not, and can
// never be "", "." or "..".
std::string folder_name(std::string_view session_id) {
  std::string name;
  for (std::size_t pos = 0; pos < session_id.size();) {
    const std::size_t size = base::decode_code_point(session_id, pos).size;
    name += size == 1 && kept_in_folder_name(session_id[pos]) ? session_id[pos] : '_';
    pos += size;
  }
  if (name.empty()) name = "_";
  return name;
}

base::Error os_error(std::string_view verb, const fs::path& path, int err) {
  const std::error_code code(err, std::generic_category());
  return base::Error::of(code, fmt::format("Failed to {} {}: {}", verb, base::quoted_path(path), code.message()));
}

// `dir` as an owner-only folder: created so, or narrowed when it exists with
// another mode. A symbolic link in its place is refused.
base::Result<void> ensure_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("create folder", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("create folder", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error("create folder", dir, ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(os_error("restrict folder", dir, errno));
  }
  return {};
}

base::Result<fs::path> prepare_session_folder(std::string_view session_id) {
  const fs::path parent = config::Paths::state_dir();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_error("create folder", parent, ec.value()));
  NUVEX_TRY(ensure_private_folder(responses_dir()));
  fs::path folder = session_folder(session_id);
  NUVEX_TRY(ensure_private_folder(folder));
  return folder;
}

// A new file of the folder holding `text`. mkostemps makes the unique name
// (exclusively, mode 0600); the kit's atomic write then fills it, so the
// file is whole or absent. Nothing is left behind on failure.
base::Result<fs::path> write_response_file(const fs::path& folder, std::string_view text) {
  std::string name = (folder / fmt::format("{}XXXXXX{}", kFilePrefix, kFileSuffix)).native();
  const int fd = ::mkostemps(name.data(), static_cast<int>(kFileSuffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("create a file in", folder, errno));
  fs::path path(std::move(name));
  auto written = base::Fd(fd).close();
  if (written) written = base::write_file_atomically(path, text, base::FileMode::OwnerOnly);
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(written).error());
  }
  return path;
}

constexpr std::string_view kToolResponse = "The response returned from the tool call";
constexpr std::string_view kToolError = "The error returned from the tool call";

std::string stored_notice(std::string_view what, std::size_t characters, const fs::path& path) {
  return fmt::format(
      "{} was larger ({} characters) and is stored in the file which you can use other tools to examine or search in: "
      "{}",
      what, characters, base::to_valid_utf8(path.native()));
}

std::string failure_notice(const base::Error& error, std::string_view text) {
  return fmt::format("Warning: Failed to write large response to file: {} Showing full content instead.\n\n{}",
                     base::as_sentence(error.full_message()), text);
}

// A text of more characters than `limit` goes to a file of the session's
// folder (made once, on first need, through `folder`), the notice in its
// place; a shorter one stays as it is.
void move_when_long(std::string& text, std::string_view what, std::uint64_t limit, std::string_view session_id,
                    std::optional<base::Result<fs::path>>& folder) {
  // A text has at most as many characters as bytes.
  if (text.size() <= limit) return;
  const std::size_t characters = base::count_code_points(text);
  if (characters <= limit) return;
  if (!folder) folder = prepare_session_folder(session_id);
  auto path = *folder ? write_response_file(**folder, text) : std::unexpected(folder->error());
  text = path ? stored_notice(what, characters, *path) : failure_notice(path.error(), text);
}

}  // namespace

fs::path responses_dir() { return config::Paths::state_dir() / "tool_responses"; }

fs::path session_folder(std::string_view session_id) { return responses_dir() / folder_name(session_id); }

ToolCallOutcome process_tool_response(ToolCallOutcome outcome, std::string_view session_id) {
  const std::uint64_t limit = skills::max_tool_response_size();
  std::optional<base::Result<fs::path>> folder;  // prepared once, for the first long text
  if (!outcome) {
    // A server's or a tool's error text reaches the model as the call's
    // result just as its output would.
    move_when_long(outcome.error().message, kToolError, limit, session_id, folder);
    return outcome;
  }
  for (auto& item : outcome->content) {
    auto* text = std::get_if<mcp::TextContent>(&item);
    if (!text || text->text.size() <= limit) continue;
    std::string replacement = std::move(text->text);
    move_when_long(replacement, kToolResponse, limit, session_id, folder);
    item = mcp::TextContent{std::move(replacement), std::nullopt, std::nullopt};
  }
  return outcome;
}

std::string store_when_long(std::string text, std::string_view what, std::string_view session_id) {
  std::optional<base::Result<fs::path>> folder;
  move_when_long(text, what, skills::max_tool_response_size(), session_id, folder);
  return text;
}

void remove_session_folder(std::string_view session_id) {
  const fs::path folder = session_folder(session_id);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    base::log::warn("Failed to remove tool response folder", {{"path", folder.native()}, {"error", ec.message()}});
  }
}

void sweep_stale_session_folders(const fs::path& dir, std::chrono::system_clock::duration max_age) {
  const auto cutoff = fs::file_time_type::clock::now() - max_age;
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    const auto changed = it->last_write_time(entry_ec);
    if (!entry_ec && changed < cutoff) stale.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    base::log::warn("Failed to list tool response folders", {{"path", dir.native()}, {"error", ec.message()}});
  }
  for (const auto& folder : stale) {
    fs::remove_all(folder, ec);
    if (ec) {
      base::log::warn("Failed to remove tool response folder", {{"path", folder.native()}, {"error", ec.message()}});
    }
  }
}

}  // namespace nuvex::agents::large_response_handler
