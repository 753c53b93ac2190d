#include "cli/session/editor.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/record.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "store/config/config.hpp"

extern char** environ;

namespace nuvex::cli::editor {
namespace {

constexpr std::string_view kPromptHeading = "# Your prompt:";
constexpr std::string_view kRecentHeading = "# Recent conversation for context";

base::Error os_error(int err) {
  std::error_code code(err, std::system_category());
  return base::Error::of(code, code.message() + " (os error " + std::to_string(err) + ")");
}

// ---- the temporary file and its removal on signals ----
//
// The path lives in static storage so that a signal handler can remove the
// file with async-signal-safe calls only.

constexpr std::array<int, 3> kCleanupSignals{SIGINT, SIGTERM, SIGHUP};
char g_path[PATH_MAX];
struct sigaction g_previous[kCleanupSignals.size()];
// The running editor, which must not stay behind on the terminal of a
// program that is ending.
volatile sig_atomic_t g_editor_pid = 0;

std::size_t signal_slot(int sig) {
  for (std::size_t i = 0; i < kCleanupSignals.size(); ++i)
    if (kCleanupSignals[i] == sig) return i;
  return 0;
}

void remove_and_reraise(int sig) {
  int saved = errno;
  if (g_path[0] != '\0') ::unlink(g_path);
  if (g_editor_pid > 0) ::kill(static_cast<pid_t>(g_editor_pid), sig);
  ::sigaction(sig, &g_previous[signal_slot(sig)], nullptr);
  // Delivered as soon as this handler returns, now with the disposition the
  // program had before: a default one ends the process.
  ::raise(sig);
  errno = saved;
}

// A private temporary file (mode 0600, random name) that is removed when
// this object goes away, or by a SIGINT, SIGTERM or SIGHUP before that.
// One at a time per process.
class EditorFile {
 public:
  static base::Result<EditorFile> create(std::string_view prefix, std::string_view suffix) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string name = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).native();
    if (name.size() >= sizeof g_path) return std::unexpected(os_error(ENAMETOOLONG));
    EditorFile file;
    file.install_handlers();
    // mkostemps fills in the name in place, so the handlers see it as soon
    // as the file exists.
    std::memcpy(g_path, name.c_str(), name.size() + 1);
    int fd = ::mkostemps(g_path, static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      g_path[0] = '\0';
      return std::unexpected(os_error(err).context("Failed to create temporary file in " + base::quoted_path(dir)));
    }
    file.fd_.reset(fd);
    file.path_ = g_path;
    return file;
  }

  EditorFile(EditorFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  EditorFile& operator=(EditorFile&&) = delete;
  ~EditorFile() {
    if (!armed_) return;
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    g_path[0] = '\0';
    for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) ::sigaction(kCleanupSignals[i], &g_previous[i], nullptr);
  }

  const std::filesystem::path& path() const { return path_; }

  base::Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The editor opens the file by name; this descriptor is done.
    int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
    return {};
  }

 private:
  EditorFile() = default;

  void install_handlers() {
    armed_ = true;
    g_path[0] = '\0';
    struct sigaction action {};
    action.sa_handler = remove_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kCleanupSignals.size(); ++i) {
      ::sigaction(kCleanupSignals[i], nullptr, &g_previous[i]);
      // An ignored signal (a program started under nohup) stays ignored.
      bool ignored = (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
      if (!ignored) ::sigaction(kCleanupSignals[i], &action, nullptr);
    }
  }

  base::Fd fd_;
  std::filesystem::path path_;
  bool armed_ = false;
};

base::Result<std::string> read_text(const std::filesystem::path& path) {
  std::string text = NUVEX_TRY(base::read_file(path));
  if (!base::is_valid_utf8(text))
    return std::unexpected(
        base::Error::of(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));
  return text;
}

std::vector<std::string> split_at_whitespace(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    std::size_t start = i;
    while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string prompt_file_text(const std::vector<std::string>& recent_messages,
                             const std::optional<std::string>& prefill) {
  std::string text = "# Nuvex Prompt Editor\n\n";
  text += std::string(kPromptHeading) + "\n\n";
  if (prefill && !prefill->empty()) text += *prefill + "\n";
  if (!recent_messages.empty()) {
    text += std::string(kRecentHeading) + " (newest first):\n\n";
    for (auto it = recent_messages.rbegin(); it != recent_messages.rend(); ++it) text += *it + "\n";
    text += "\n";
  }
  return text;
}

std::string_view prompt_part(std::string_view text) {
  auto heading = text.find(kPromptHeading);
  if (heading == std::string_view::npos) return text;
  text.remove_prefix(heading + kPromptHeading.size());
  if (auto recent = text.find(kRecentHeading); recent != std::string_view::npos) text = text.substr(0, recent);
  return text;
}

}  // namespace

std::optional<std::string> resolve_editor_command() {
  if (auto configured = config::Config::global().get_nuvex_prompt_editor(); configured && *configured &&
                                                                            !(*configured)->empty())
    return **configured;
  if (auto visual = non_empty_env("VISUAL")) return visual;
  return non_empty_env("EDITOR");
}

std::string resolve_editor_or_default() { return resolve_editor_command().value_or("vi"); }

base::Result<void> launch_editor(std::string_view command, const std::filesystem::path& file) {
  std::vector<std::string> words;
  if (command.find_first_of("\"'") != std::string_view::npos) {
    auto split = base::split_shell_words(command, {.comments = true});
    if (!split) return base::fail("Invalid editor command: unmatched quotes in '" + std::string(command) + "'");
    words = std::move(*split);
  } else {
    words = split_at_whitespace(command);
  }
  if (words.empty()) return base::fail("Empty editor command");
  words.push_back(file.native());

  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The editor gets the terminal and this process's signal defaults, not
  // the handlers that guard the temporary file.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(os_error(err));

  g_editor_pid = pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int wait_err = errno;
      g_editor_pid = 0;
      return std::unexpected(os_error(wait_err));
    }
  }
  g_editor_pid = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return base::fail("Editor exited with non-zero status: " + std::to_string(code));
}

base::Result<EditorInput> get_editor_input(std::string_view editor_command,
                                           const std::vector<std::string>& recent_messages,
                                           const std::optional<std::string>& prefill) {
  auto file = NUVEX_TRY(EditorFile::create("nuvex_prompt_", ".md"));
  NUVEX_TRY(file.write(prompt_file_text(recent_messages, prefill)));
  NUVEX_TRY(launch_editor(editor_command, file.path()));
  std::string text = NUVEX_TRY(read_text(file.path()));
  std::string prompt(base::trim_white_space(prompt_part(text)));
  bool has_content = !prompt.empty();
  return EditorInput{std::move(prompt), has_content};
}

base::Result<std::vector<conversation::Message>> edit_conversation(const std::vector<conversation::Message>& messages) {
  base::Json list = base::Json::array();
  for (const auto& message : messages) list.push_back(conversation::to_json(message));
  std::string yaml = base::json_to_yaml(list);

  auto file = NUVEX_TRY(EditorFile::create(".tmp", ".yaml"));
  if (auto written = file.write(yaml); !written)
    return std::unexpected(std::move(written).error().context("Failed to write " + base::quoted_path(file.path())));
  std::string editor = resolve_editor_or_default();
  if (auto launched = launch_editor(editor, file.path()); !launched)
    return std::unexpected(std::move(launched).error().context("failed to launch editor '" + editor + "'"));
  std::string text = NUVEX_TRY(read_text(file.path()));
  auto parsed = base::read_yaml_text<std::vector<conversation::Message>>(text);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("invalid YAML — session unchanged"));
  return std::move(*parsed);
}

}  // namespace nuvex::cli::editor
