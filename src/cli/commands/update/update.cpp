#include "cli/commands/update/update.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "base/child.hpp"
#include "net/http_status.hpp"

namespace nuvex::cli::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBinaryName = "nuvex";

// Removes the unpacking folder, whatever is in it, when the update ends.
class TempFolder {
 public:
  static base::Result<TempFolder> create() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::string pattern = ((ec ? fs::path("/tmp") : base) / "nuvex-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(base::Error("Failed to create temp directory").caused_by(system_error(errno)));
    return TempFolder(pattern);
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

base::Result<std::string> download_archive(const ReleaseSettings& settings, const UpdateLimits& limits,
                                           const std::string& url) {
  const net::HttpClient client = update_client(settings);
  auto response = client.send_streaming(net::HttpRequest{.url = url, .timeout = limits.archive_timeout});
  if (!response) return std::unexpected(base::Error("Failed to download release archive").caused_by(response.error()));
  if (response->status < 200 || response->status > 299)
    return base::fail("Download failed with HTTP status " + status_text(response->status) + ". URL: " + url);
  return read_capped_body(
      *response, limits.archive_bytes,
      "Release archive is larger than " + size_text(limits.archive_bytes) + "; refusing to download it",
      "Failed to read response body");
}

base::Result<fs::path> current_executable(const UpdateRun& run) {
  if (run.current_executable) return *run.current_executable;
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        base::Error("Failed to determine current executable path").caused_by(base::Error(ec.message())));
  return path;
}

base::Result<void> run_configure(const fs::path& program, std::ostream& err) {
  // The new program owns the terminal while it runs: it reads the answers
  // of the dialogs, and stays in this group for Ctrl-C to reach it.
  auto child = base::Child::spawn(base::ChildSpec{.program = program.string(),
                                                  .args = {"configure"},
                                                  .stdin_io = base::ChildStdio::Inherit,
                                                  .stdout_io = base::ChildStdio::Inherit,
                                                  .stderr_io = base::ChildStdio::Inherit,
                                                  .own_group = false});
  if (!child) return std::unexpected(base::Error("Failed to run nuvex configure").caused_by(child.error()));
  // Ctrl-C and Ctrl-\ at the terminal are the child's to answer while this
  // process only waits for it, as a shell's parent does.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  auto status = child->wait();
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  if (!status) return base::fail("Failed to run nuvex configure");
  if (!status->success()) err << "Warning: nuvex configure exited with " << status->to_string() << std::endl;
  return {};
}

}  // namespace

base::Result<void> update(const UpdateRun& run) {
  std::ostream& out = run.out ? *run.out : std::cout;
  std::ostream& err = run.err ? *run.err : std::cerr;
  const ReleaseSettings& settings = run.settings;
  const std::string tag = run.canary ? "canary" : "stable";
  const std::string workflow = tag == "canary" ? "canary.yml" : "release.yml";
  const std::string url =
      settings.release_host + "/" + settings.repository + "/releases/download/" + tag + "/" + settings.archive_name;

  out << "Downloading " << settings.archive_name << " from " << tag << " release..." << std::endl;
  std::string archive = NUVEX_TRY(download_archive(settings, run.limits, url));
  out << "Downloaded " << archive.size() << " bytes." << std::endl;
  const std::string digest = sha256_hex(archive);
  out << "Archive SHA-256: " << digest << std::endl;
  const auto token = github_token();

  std::unique_ptr<ProvenanceChecker> own_checker;
  ProvenanceChecker* checker = run.checker;
  if (checker == nullptr) {
    own_checker = sigstore_checker();
    checker = own_checker.get();
  }
  NUVEX_TRY(verify_provenance(ProvenanceContext{settings, run.limits, *checker, out}, digest, workflow, token));

  fs::path current;
  {
    // Gone before `configure` runs, which may be interrupted with this
    // process: nothing of it is needed once the program is in place.
    const TempFolder folder = NUVEX_TRY(TempFolder::create());
    NUVEX_TRY(extract_tar_bz2(archive, folder.path(), run.limits.unpacked_bytes));
    std::string().swap(archive);
    const auto binary = find_binary(folder.path(), kBinaryName);
    if (!binary) return base::fail("Could not find " + std::string(kBinaryName) + " in extracted archive");
    current = NUVEX_TRY(current_executable(run));
    if (auto replaced = replace_binary(*binary, current, run.replace_fault); !replaced)
      return std::unexpected(std::move(replaced).error().context("Failed to replace current binary"));
  }
  out << "nuvex updated successfully (verified with Sigstore SLSA provenance)." << std::endl;

  if (run.reconfigure) {
    out << "Running nuvex configure..." << std::endl;
    NUVEX_TRY(run_configure(current, err));
  }
  return {};
}

base::Result<void> update_command(bool canary, bool reconfigure) {
  UpdateRun run{.canary = canary, .reconfigure = reconfigure};
  run.settings = NUVEX_TRY(with_host_overrides(built_in_release_settings()));
  if (run.settings.repository.empty())
    return base::fail("Self-update is not configured for this build: no release repository was set");
  return update(run);
}

}  // namespace nuvex::cli::update
