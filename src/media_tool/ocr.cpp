#include "media_tool/ocr.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <stb_image_write.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "media_tool/confine.hpp"

extern char** environ;

namespace vestrel {

namespace {

// Owned by the effective user or root, and writable by nobody else.
bool trusted(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens `name` below `dir` as a folder without following a link, when it is
// trusted.
Fd trusted_folder(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !trusted(st)) return Fd();
  return fd;
}

std::string random_uuid() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // the kernel always has randomness for us
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The private temporary folder of one recognition, removed with everything
// in it when this goes.
class TempFolder {
 public:
  static Result<TempFolder> make() {
    const char* base = std::getenv("TMPDIR");
    std::string path = base != nullptr && *base != '\0' ? base : "/tmp";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += "/velmora-ocr-" + random_uuid();
    if (::mkdir(path.c_str(), 0700) != 0) return fail(system_error_text(errno));
    TempFolder t;
    t.path_ = path;
    t.fd_ = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!t.fd_.valid()) return fail(system_error_text(errno));
    return t;
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    if (fd_.valid()) {
      // Only what the recognition put there: flat files.
      if (DIR* d = ::fdopendir(::dup(fd_.get())); d != nullptr) {
        while (const dirent* e = ::readdir(d)) {
          const std::string_view n = e->d_name;
          if (n != "." && n != "..") ::unlinkat(fd_.get(), e->d_name, 0);
        }
        ::closedir(d);
      }
    }
    ::rmdir(path_.c_str());
  }

  const std::string& path() const { return path_; }
  const Fd& fd() const { return fd_; }

 private:
  TempFolder() = default;
  std::string path_;
  Fd fd_;
};

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::string> recognize_in_process(const Picture& picture) {
  tesseract::TessBaseAPI api;
  std::vector<std::string> names = {"debug_file"};
  std::vector<std::string> values = {"/dev/null"};
  if (api.Init(nullptr, "rus+eng", tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false) != 0)
    return fail("Text recognition unavailable");
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(picture.rgb.data(), picture.width, picture.height, 3, picture.width * 3);
  if (api.Recognize(nullptr) != 0) return fail("Text recognition failed");
  std::string text;
  bool first = true;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!line) continue;
      std::string s(line.get());
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.empty()) continue;
      if (!first) text += '\n';
      text += s;
      first = false;
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.End();
  return text;
}

// The child's wait status once it ends, or none when `deadline` comes
// first.
std::optional<int> wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
    if (got < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    } else {
      ::usleep(10000);
    }
  }
}

}  // namespace

std::string trusted_ocr_runtime(std::string_view program) {
  if (program.empty()) return {};
  const std::string folder = parent_of(resolve(program));
  Fd beside(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!beside.valid()) return {};
  Fd runtime = trusted_folder(beside.get(), "ocr-runtime");
  if (!runtime.valid()) return {};
  Fd bin = trusted_folder(runtime.get(), "bin");
  if (!bin.valid()) return {};
  struct stat st {};
  if (::fstatat(bin.get(), "tesseract", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !trusted(st) ||
      (st.st_mode & S_IXUSR) == 0)
    return {};
  return folder == "/" ? "/ocr-runtime" : folder + "/ocr-runtime";
}

Result<std::string> run_bundled(const std::string& runtime, const std::vector<std::string>& args,
                                std::size_t output_limit, std::chrono::milliseconds time_limit) {
  // The program is started from the folder that was checked, by its
  // descriptor, so a name swapped in since is never run.
  Fd runtime_fd(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!runtime_fd.valid()) return fail(system_error_text(errno));
  Fd bin = trusted_folder(runtime_fd.get(), "bin");
  if (!bin.valid()) return fail("Bundled local OCR failed");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail(system_error_text(errno));
  Fd null_dev(null_fd);

  std::vector<std::string> argv_text = {runtime + "/bin/tesseract"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(system_error_text(errno));
  if (pid == 0) {
    ::dup2(null_dev.get(), STDIN_FILENO);
    ::dup2(write_end.get(), STDOUT_FILENO);
    ::dup2(null_dev.get(), STDERR_FILENO);
    // A script's interpreter reads the program through the folder's
    // descriptor, which therefore stays open across the exec.
    ::fcntl(bin.get(), F_SETFD, 0);
    ::execveat(bin.get(), "tesseract", argv.data(), environ, AT_SYMLINK_NOFOLLOW);
    ::_exit(127);
  }
  write_end = Fd();

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string out;
  bool failed = false;
  std::vector<char> buf(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    // Never more than one byte past the limit is taken.
    const std::size_t want = std::min(buf.size(), output_limit + 1 - out.size());
    const ssize_t n = ::read(read_end.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > output_limit) {
      failed = true;
      break;
    }
  }
  read_end = Fd();
  std::optional<int> status;
  if (!failed) status = wait_for(pid, deadline);
  if (!status) {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail("Bundled local OCR failed");
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || !valid_utf8(out)) return fail("Bundled local OCR failed");
  return out;
}

Result<std::string> recognize_slide_text(const Picture& picture, std::string_view program) {
  const std::string runtime = trusted_ocr_runtime(program);
  if (runtime.empty()) return recognize_in_process(picture);

  TempFolder temp = VESTREL_TRY(TempFolder::make());
  std::string png;
  if (picture.width <= 0 || picture.height <= 0 ||
      stbi_write_png_to_func(append_bytes, &png, picture.width, picture.height, 3, picture.rgb.data(), picture.width * 3) == 0 ||
      png.empty())
    return fail("Cannot prepare slide for OCR");
  {
    Fd file = VESTREL_TRY(create_output(temp.fd(), "slide.png"));
    std::string_view rest = png;
    while (!rest.empty()) {
      const ssize_t n = ::write(file.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(system_error_text(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return run_bundled(runtime,
                     {temp.path() + "/slide.png", "stdout", "--tessdata-dir", runtime + "/tessdata", "-l", "rus+eng",
                      "--psm", "3"},
                     kOcrOutputLimit, kOcrTimeLimit);
}

}  // namespace vestrel
