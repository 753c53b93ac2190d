#include "core/plugins/install.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <system_error>

#include "base/file.hpp"
#include "base/folder.hpp"
#include "base/interrupt.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "core/plugins/discovery.hpp"
#include "core/plugins/formats/gemini.hpp"
#include "core/plugins/formats/open_plugins.hpp"
#include "core/subprocess/git_command.hpp"
#include "core/subprocess/secret_env.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

std::string trimmed_output(std::string_view bytes) {
  return std::string(base::trim_white_space(base::to_valid_utf8(bytes)));
}

base::Result<fs::path> plugins_folder() {
  auto dir = global_plugins_dir();
  if (!dir) return base::fail("Failed to find the plugins folder: no home folder is known");
  return *dir;
}

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

base::Error fs_error(std::string what, const std::error_code& ec) {
  return base::Error::of(ec, std::move(what) + ": " + ec.message());
}

// A scheme as git takes one: a letter or digit, then letters, digits and
// "+-.", followed by "://".
bool is_url(std::string_view source) {
  const auto colon = source.find(':');
  if (colon == 0 || colon == std::string_view::npos || source.substr(colon, 3) != "://") return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = source[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && (i == 0 || (c != '+' && c != '-' && c != '.'))) return false;
  }
  return true;
}

// An absolute canonical path for a relative one; the canonical form of the
// part that exists when the rest does not, so git's own error names it.
base::Result<std::string> pinned_local_source(const std::string& source) {
  std::error_code ec;
  fs::path absolute = fs::absolute(source, ec);
  if (!ec) absolute = fs::weakly_canonical(absolute, ec);
  if (ec) return std::unexpected(fs_error("Failed to resolve the plugin source " + base::quoted_path(source), ec));
  return absolute.native();
}

}  // namespace

bool is_relative_local_source(std::string_view source) {
  if (source.empty() || source.front() == '/' || is_url(source)) return false;
  // `host:path` is an ssh address unless a slash comes before the colon.
  const auto colon = source.find(':');
  return colon == std::string_view::npos || source.find('/') < colon;
}

base::Result<void> clone_git_repo(std::string_view url, const fs::path& destination, std::chrono::seconds timeout,
                                  const base::CancellationToken& token) {
  base::ProcessSpec spec = subprocess::git_command();
  // A repository address could name the `ext::` transport, which runs an
  // arbitrary command; plugins are fetched over the real transports only.
  spec.args.insert(spec.args.end(), {"-c", "protocol.ext.allow=never", "clone", "--depth", "1", "--"});
  spec.args.emplace_back(url);
  spec.args.push_back(destination.native());
  spec.env_remove = subprocess::secret_environment_names();
  // git runs in a process group of its own without a terminal: a question
  // for a password would wait until the time-out.
  spec.env_set.emplace_back("GIT_TERMINAL_PROMPT", "0");
  spec.stderr_mode = base::OutputMode::Tail;
  spec.timeout = timeout;
  auto ran = base::run_process(spec, token);
  if (!ran) {
    const auto* failure = ran.error().find<base::ProcessFailure>();
    if (failure && *failure == base::ProcessFailure::TimedOut)
      return base::fail("Failed to clone plugin repository: git clone timed out after " +
                        std::to_string(timeout.count()) + "s");
    if (failure && *failure == base::ProcessFailure::Cancelled)
      return base::fail("Failed to clone plugin repository: interrupted");
    return base::fail("Failed to run git clone: " + ran.error().message());
  }
  if (!ran->status.success()) {
    std::string reason = trimmed_output(ran->stderr_data);
    if (reason.empty()) reason = trimmed_output(ran->stdout_data);
    return base::fail("Failed to clone plugin repository: " + reason);
  }
  return {};
}

base::Result<PluginInstall> install_from_checkout_at_root(std::string_view source, const fs::path& checkout,
                                                          const fs::path& plugins_dir, bool auto_update,
                                                          std::optional<UpdateTime> last_update_check) {
  auto open =
      open_plugins::try_install_from_manifest_at_root(source, checkout, plugins_dir, auto_update, last_update_check);
  if (open || !is_format_not_supported(open.error())) return open;
  auto gem = gemini::try_install_from_manifest_at_root(source, checkout, plugins_dir, auto_update, last_update_check);
  if (gem || !is_format_not_supported(gem.error())) return gem;
  return base::fail("No supported plugin format found");
}

base::Result<PluginInstall> install_plugin_with_options(const std::string& url, bool auto_update) {
  const fs::path plugins_dir = NUVEX_TRY(plugins_folder());
  if (is_blank(url)) return base::fail("Plugin source URL must not be empty");
  const std::string source = is_relative_local_source(url) ? NUVEX_TRY(pinned_local_source(url)) : url;
  const StagingDir temp = NUVEX_TRY(StagingDir::create_in_system_temp());
  const fs::path checkout = temp.path() / "checkout";
  NUVEX_TRY(clone_git_repo(source, checkout, kInstallGitTimeout));
  std::optional<UpdateTime> last_check;
  if (auto_update) last_check = std::chrono::system_clock::now();
  return install_from_checkout_at_root(source, checkout, plugins_dir, auto_update, last_check);
}

base::Result<void> replace_plugin_dir(const fs::path& new_dir, const fs::path& installed) {
  const fs::path parent = installed.parent_path();
  std::error_code ec;
  if (parent.empty() || !fs::is_directory(parent, ec)) return base::fail("Plugin destination has no parent directory");
  // One exchange: at every instant the plugin's place holds the old plugin
  // or the new one, whenever the process is killed. The old one ends where
  // the new one was, in its staging folder, which goes with it.
  {
    const auto step = NUVEX_TRY(base::StagedStep::begin());
    auto exchanged = base::exchange_at(AT_FDCWD, new_dir.native(), AT_FDCWD, installed.native());
    if (exchanged) return {};
    if (base::file_error_code(exchanged.error()) != std::errc::invalid_argument)
      return std::unexpected(
          fs_error("Failed to swap " + base::quoted_path(new_dir) + " with " + base::quoted_path(installed),
                   base::file_error_code(exchanged.error())));
  }
  // A file system that cannot exchange: two renames, the old plugin put
  // back when the second fails.
  // The old plugin goes aside under its own name, so that a start after a
  // kill between the renames knows where to put it back.
  const StagingDir temp = NUVEX_TRY(StagingDir::create(parent));
  const fs::path old = temp.path() / installed.filename();
  // Both renames or neither: an interrupt between them would remove the
  // installed plugin with the staging folder.
  const auto step = NUVEX_TRY(base::StagedStep::begin());
  fs::rename(installed, old, ec);
  if (ec)
    return std::unexpected(
        fs_error("Failed to move " + base::quoted_path(installed) + " to " + base::quoted_path(old), ec));
  fs::rename(new_dir, installed, ec);
  if (!ec) return {};
  auto first = fs_error("Failed to move " + base::quoted_path(new_dir) + " to " + base::quoted_path(installed), ec);
  std::error_code back;
  fs::rename(old, installed, back);
  if (back)
    return std::unexpected(
        fs_error("Failed to move " + base::quoted_path(old) + " back to " + base::quoted_path(installed), back));
  return std::unexpected(std::move(first));
}

base::Result<PluginInstall> update_plugin_at_root(UpdateTime now, const fs::path& plugins_dir, const std::string& name,
                                                  std::chrono::seconds git_timeout,
                                                  const base::CancellationToken& token) {
  if (is_blank(name)) return base::fail("Plugin name must not be empty");
  const fs::path plugin_dir = plugins_dir / name;
  std::error_code ec;
  if (!fs::is_directory(plugin_dir, ec)) return base::fail("Plugin '" + name + "' is not installed");
  const InstallMetadata metadata = NUVEX_TRY(read_install_metadata(plugin_dir));
  if (metadata.source_type != "git")
    return base::fail("Plugin '" + name + "' was installed from '" + metadata.source_type +
                      "' and cannot be updated with this command");
  // Resolved against today's folder it could name any repository there.
  if (is_relative_local_source(metadata.source))
    return base::fail("Plugin '" + name + "' was installed from the relative path '" + metadata.source +
                      "', which does not say which folder it is in; install it again from its absolute path or URL");
  fs::create_directories(plugins_dir, ec);
  if (ec) return std::unexpected(fs_error("Failed to create " + base::quoted_path(plugins_dir), ec));
  remove_stale_staging(plugins_dir);
  const StagingDir temp = NUVEX_TRY(StagingDir::create(plugins_dir));
  const fs::path checkout = temp.path() / "checkout";
  NUVEX_TRY(clone_git_repo(metadata.source, checkout, git_timeout, token));
  PluginInstall install =
      NUVEX_TRY(install_from_checkout_at_root(metadata.source, checkout, temp.path(), metadata.auto_update, now));
  if (install.name != name)
    return base::fail("Updated plugin name '" + install.name + "' does not match installed plugin '" + name + "'");
  NUVEX_TRY(replace_plugin_dir(install.path, plugin_dir));
  for (auto& skill : install.skills) skill.path = plugin_dir / skill.path.lexically_relative(install.path);
  install.path = plugin_dir;
  return install;
}

base::Result<PluginInstall> update_plugin(const std::string& name) {
  const fs::path plugins_dir = NUVEX_TRY(plugins_folder());
  return update_plugin_at_root(std::chrono::system_clock::now(), plugins_dir, name);
}

std::vector<PluginAutoUpdateResult> auto_update_plugins_at_root(const fs::path& plugins_dir, UpdateTime now,
                                                                std::chrono::seconds git_timeout) {
  std::vector<PluginAutoUpdateResult> out;
  std::error_code ec;
  fs::directory_iterator it(plugins_dir, ec);
  if (ec) return out;
  std::vector<fs::path> folders;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) folders.push_back(it->path());
  }
  const base::CancellationToken interrupted = base::next_interrupt_token();
  for (const auto& folder : folders) {
    if (interrupted.is_cancelled()) break;
    auto metadata = read_install_metadata(folder);
    if (!metadata) continue;
    const bool due = metadata->auto_update && metadata->source_type == "git" &&
                     (!metadata->last_update_check || now - *metadata->last_update_check >= kAutoUpdateInterval);
    if (!due) continue;
    const std::string name = base::to_valid_utf8(folder.filename().native());
    // The check is recorded before the update runs, so a failing update is
    // tried again only a day later.
    auto recorded = [&]() -> base::Result<void> {
      const InstallMetadata current = NUVEX_TRY(read_install_metadata(folder));
      return write_install_metadata(folder, current.source, current.format, current.auto_update, now);
    }();
    if (!recorded) {
      out.push_back({name, std::unexpected(std::move(recorded).error())});
      continue;
    }
    out.push_back({name, update_plugin_at_root(now, plugins_dir, name, git_timeout, interrupted)});
  }
  return out;
}

}  // namespace nuvex::plugins
