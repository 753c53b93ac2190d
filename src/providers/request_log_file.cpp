#include "providers/request_log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/uuid.hpp"
#include "store/config/paths.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBufferSize = 8192;

base::Error os_error(int err) {
  return base::Error::of(std::error_code(err, std::generic_category()), std::generic_category().message(err));
}

// Parents get the default mode; only the folder holding the requests is
// narrowed, since that is where the prompts are.
base::Result<fs::path> ensure_log_dir() {
  fs::path dir = request_log_dir();
  auto failed = [&](int err) {
    return std::unexpected(base::Error(fmt::format("failed to create directory `{}`", dir.native())).caused_by(os_error(err)));
  };
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return failed(ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed(err == EEXIST ? ENOTDIR : err);
  }
  return dir;
}

// Two requests finishing together must not interleave their rename chains:
// one could move the other's fresh "0" away or overwrite it.
std::mutex& rotation_mutex() {
  static std::mutex m;
  return m;
}

// `rename(from, to)`, with `to` removed first when `from` is there to take
// its place: ext4 writes a file's data out before renaming it over another
// (its guard for files replaced by rename), a wait a log has no need of.
// In a rotation only the oldest slot is still taken; each lower one was
// moved up just before.
void move_into_free_slot(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == ENOENT) return;
  // Taken, or a file system that cannot refuse to replace.
  if (errno == EEXIST) ::unlink(to.c_str());
  ::rename(from.c_str(), to.c_str());
}

void rotate_in(const fs::path& in_progress, std::size_t max_files) {
  const fs::path dir = request_log_dir();
  std::lock_guard lock(rotation_mutex());
  if (max_files == 0) {
    ::unlink(in_progress.c_str());
    return;
  }
  // A missing source (a gap in the numbering) just fails this one move.
  for (std::size_t n = max_files - 1; n >= 1; --n) {
    move_into_free_slot(dir / finished_request_log_name(n - 1), dir / finished_request_log_name(n));
  }
  move_into_free_slot(in_progress, dir / finished_request_log_name(0));
}

}  // namespace

// Buffers like a stream but reports the OS error of a failed write.
class FileLogHandle::Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Whatever is still buffered goes out before the file closes, also when
  // the handle is dropped without a rotation.
  ~Writer() { (void)flush(); }

  base::Result<void> append(std::string_view text) {
    if (buffer_.size() + text.size() > kBufferSize) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (text.size() >= kBufferSize) return write_all(text);
    buffer_.append(text);
    return {};
  }

  base::Result<void> flush() {
    auto written = write_all(buffer_);
    // Bytes that could not be written are dropped, so a later flush does not
    // write a fragment in the middle of the file.
    buffer_.clear();
    return written;
  }

 private:
  base::Result<void> write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_.get(), text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  base::Fd fd_;
  std::string buffer_;
};

fs::path request_log_dir() { return config::Paths::get_dir(config::DirKind::State) / "logs"; }

std::string finished_request_log_name(std::size_t n) { return fmt::format("llm_request.{}.jsonl", n); }

base::Result<RequestLog> RequestLog::create(std::size_t max_files) {
  NUVEX_TRY(ensure_log_dir());
  return RequestLog(max_files);
}

base::Result<std::unique_ptr<provider_types::RequestLogHandle>> RequestLog::start() const {
  fs::path path = request_log_dir() / fmt::format("llm_request.{}.jsonl", base::uuid_v4());
  auto open_entry = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); };
  int fd = open_entry();
  // The folder is made again (and its failure told) only when the file
  // cannot be made in it: the folder is there for all but the first request.
  if (fd < 0) {
    NUVEX_TRY(ensure_log_dir());
    fd = open_entry();
  }
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(base::Error(fmt::format("failed to open file `{}`", path.native())).caused_by(os_error(err)));
  }
  return std::make_unique<FileLogHandle>(std::move(path), fd, max_files_);
}

FileLogHandle::FileLogHandle(fs::path path, int fd, std::size_t max_files)
    : path_(std::move(path)), writer_(std::make_unique<Writer>(fd)), max_files_(max_files) {}

FileLogHandle::~FileLogHandle() {
  // A request torn down by an exception keeps its file under the UUID name;
  // the writer still flushes and closes it.
  if (std::uncaught_exceptions() > 0) return;
  auto writer = std::move(writer_);
  if (!writer) return;
  if (!writer->flush()) return;
  rotate_in(path_, max_files_);
}

base::Result<void> FileLogHandle::write(std::string_view record) {
  if (!writer_) return base::fail("logger is finished");
  NUVEX_TRY(writer_->append(record));
  return writer_->append("\n");
}

base::Result<void> init_nuvex_request_log() {
  // The outcome of the one installation attempt of this process.
  static const std::optional<base::Error> failure = []() -> std::optional<base::Error> {
    auto log = RequestLog::create(10);
    if (!log) return std::move(log).error();
    if (auto installed = provider_types::request_log::install_logger(std::make_shared<RequestLog>(*log)); !installed)
      return base::Error(installed.error().display());
    return std::nullopt;
  }();
  if (failure) return base::fail("failed to set up logger: " + failure->message());
  return {};
}

}  // namespace nuvex::providers
