#include "providers/command_auth.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string_view>
#include <system_error>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace nuvex::providers {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};
// A credential is short; anything near this is a misconfigured command.
constexpr std::size_t kOutputLimit = std::size_t{1} << 20;
constexpr std::size_t kStderrQuoteLimit = 500;

std::filesystem::path fixed_cwd(const std::optional<std::string>& configured) {
  std::filesystem::path dir = configured.value_or(".");
  if (dir.is_absolute()) return dir;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? dir : here / dir;
}

// At most `limit` bytes of valid UTF-8, never splitting a character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

CommandAuthProvider::CommandAuthProvider(const declarative::AuthConfig& config, std::string header_name,
                                         std::string value_prefix)
    : command_(config.command),
      args_(config.args),
      cwd_(fixed_cwd(config.cwd)),
      header_name_(std::move(header_name)),
      value_prefix_(std::move(value_prefix)),
      refresh_interval_(config.refresh_interval),
      timeout_(config.timeout_seconds ? std::chrono::seconds(*config.timeout_seconds) : kDefaultTimeout) {}

bool CommandAuthProvider::is_fresh(const Cached& cached) const {
  return refresh_interval_.count() == 0 || base::Clock::now() - cached.fetched_at < refresh_interval_;
}

std::pair<std::string, std::string> CommandAuthProvider::header(const std::string& credential) const {
  return {header_name_, value_prefix_ + credential};
}

base::Result<std::pair<std::string, std::string>> CommandAuthProvider::get_auth_header(
    const base::CancellationToken& token) {
  {
    std::shared_lock read(mutex_);
    if (cache_ && is_fresh(*cache_)) return header(cache_->credential);
  }
  // Callers that queued behind the one running the command find its result here.
  std::unique_lock write(mutex_);
  if (cache_ && is_fresh(*cache_)) return header(cache_->credential);
  std::string credential = NUVEX_TRY(run_command(token));
  cache_ = Cached{credential, base::Clock::now()};
  return header(credential);
}

base::Result<void> CommandAuthProvider::refresh_credentials(const base::CancellationToken&) {
  std::unique_lock write(mutex_);
  cache_.reset();
  return {};
}

base::Result<std::string> CommandAuthProvider::run_command(const base::CancellationToken& token) const {
  base::ProcessSpec spec;
  std::filesystem::path program(command_);
  // A bare name goes to the PATH search; a relative path with a directory in
  // it is meant relative to the configured working directory.
  const bool has_directory = command_.find('/') != std::string::npos;
  spec.program = (has_directory && program.is_relative() ? cwd_ / program : program).string();
  spec.args = args_;
  spec.cwd = cwd_;
  spec.output_limit = kOutputLimit;
  spec.timeout = timeout_;

  auto run = base::run_process(spec, token);
  if (!run) {
    const auto* kind = run.error().find<base::ProcessFailure>();
    if (kind && *kind == base::ProcessFailure::TimedOut)
      return base::fail(fmt::format("auth command '{}' timed out after {}s", command_, timeout_.count()));
    return std::unexpected(std::move(run).error().context(fmt::format("failed to run auth command '{}'", command_)));
  }
  if (run->stdout_truncated)
    return base::fail(fmt::format("failed to run auth command '{}': output exceeds {} bytes", command_, kOutputLimit));

  if (!run->status.success()) {
    const std::string err = base::to_valid_utf8(run->stderr_data);
    return base::fail(fmt::format("auth command '{}' exited with {}: {}", command_, run->status.to_string(),
                                  cut_at_char_boundary(err, kStderrQuoteLimit)));
  }
  if (!base::is_valid_utf8(run->stdout_data))
    return base::fail(fmt::format("auth command '{}' wrote non-UTF-8 data to stdout", command_));
  std::string_view credential = base::trim_white_space(run->stdout_data);
  if (credential.empty()) return base::fail(fmt::format("auth command '{}' produced an empty credential", command_));
  return std::string(credential);
}

}  // namespace nuvex::providers
