// The session's extensions: waiting for the background load started with the
// session, and adding more while it runs.

#include <mutex>
#include <optional>

#include "cli/session/cli_session.hpp"
#include "cli/session/interrupt_watcher.hpp"
#include "cli/session/output/attention.hpp"
#include "cli/session/output/render_support.hpp"

namespace nuvex::cli {

base::Result<void> CliSession::ensure_extensions_loaded(bool notice) {
  if (!extensions_task_) return {};
  ExtensionsTask task = std::move(*extensions_task_);
  extensions_task_.reset();
  const bool was_finished = task.is_finished();
  // Ctrl-C during the wait gives up the extensions still starting, not the
  // session: each is reported as failed, and the session goes on without it.
  base::CancellationToken interrupted;
  const auto give_up = interrupted.on_cancel([&task] { task.abort(); });
  std::optional<InterruptWatcher> watcher;
  if (!was_finished && notice) {
    // Watching first: a Ctrl-C that answers the notice must find the watcher.
    watcher.emplace(interrupted);
    output::show_waiting_for_extensions();
  }
  auto failures = NUVEX_TRY(task.wait());
  // The terminal echoed the Ctrl-C where the cursor stood: the warnings
  // start a line of their own, as they do without it.
  if (interrupted.is_cancelled()) output::err("\n");
  output::show_extension_failures(failures);
  if (notice && (!was_finished || loading_notice_shown_)) output::show_extensions_ready();
  loading_notice_shown_ = false;
  return {};
}

base::Result<void> CliSession::add_and_persist_extensions(std::vector<config::ExtensionConfig> extensions) {
  NUVEX_TRY(ensure_extensions_loaded(true));
  for (const auto& extension : extensions) {
    if (auto added = agent_->add_extension(extension, session_id_); !added)
      return base::fail("Failed to start extension: " + added.error().display());
  }
  completion_cache_->write([](CompletionCache& cache) {
    cache.prompts.clear();
    cache.prompt_info.clear();
  });
  return {};
}

}  // namespace nuvex::cli
