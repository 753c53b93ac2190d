#include "core/hooks/command_hook.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/utf8.hpp"
#include "core/subprocess/login_shell.hpp"
#include "core/subprocess/secret_env.hpp"

namespace nuvex::hooks {
namespace {

using namespace std::chrono_literals;

// The placeholder is already the shell's own expansion of the variable; it
// only needs quotes where none surround it.
constexpr std::string_view kPlaceholder = "${PLUGIN_ROOT}";
constexpr std::string_view kQuotedVariable = "\"${PLUGIN_ROOT}\"";

std::string root_text(const std::filesystem::path& root) { return base::to_valid_utf8(root.native()); }

// The process-wide PATH for hooks: filled once by a background resolver,
// read by every run; runs that find it still open wait for it.
class HookPathCell {
 public:
  static HookPathCell& instance() {
    static HookPathCell cell;
    return cell;
  }

  std::optional<std::string> get(base::Deadline deadline, const base::CancellationToken& token) {
    std::unique_lock lock(mu_);
    while (!closed_) {
      if (token.is_cancelled()) return std::nullopt;
      // Woken at least every 50 ms, so a cancel is seen while waiting.
      auto until = base::Clock::now() + 50ms;
      if (deadline && *deadline < until) until = *deadline;
      cv_.wait_until(lock, until);
      if (deadline && base::Clock::now() >= *deadline && !closed_) return std::nullopt;
    }
    return value_;
  }

 private:
  HookPathCell() {
    base::spawn([this] {
      std::optional<std::string> path;
      if (auto login = subprocess::resolve_login_shell_path()) {
        const auto own = base::env_utf8("PATH");
        path = merge_paths(*login, own.value_or(""));
      }
      std::lock_guard lock(mu_);
      value_ = std::move(path);
      closed_ = true;
      cv_.notify_all();
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<std::string> value_;
};

std::string duration_text(std::chrono::seconds timeout) {
  return timeout.count() == 0 ? std::string("0ns") : fmt::format("{}s", timeout.count());
}

}  // namespace

std::string expand_plugin_root(std::string_view command) {
  // Where the scan stands: the command itself, a "$(...)" or `...`
  // substitution (each starts its quoting afresh), or double quotes.
  enum class Kind { Plain, Paren, Backtick, Double };
  struct Frame {
    Kind kind;
    int parens = 0;  // "(" still open inside a "$(" frame
  };
  std::vector<Frame> stack{{Kind::Plain}};
  std::string out;
  out.reserve(command.size() + 16);
  auto at_word_start = [&](std::size_t i) {
    return i == 0 || std::string_view(" \t\n;&|()<>`").find(command[i - 1]) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < command.size();) {
    Frame& top = stack.back();
    if (command.substr(i).starts_with(kPlaceholder)) {
      out.append(top.kind == Kind::Double ? kPlaceholder : kQuotedVariable);
      i += kPlaceholder.size();
      continue;
    }
    const char c = command[i];
    if (c == '\\') {
      out.append(command.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < command.size() && command[i + 1] == '(') {
      stack.push_back({Kind::Paren});
      out.append("$(");
      i += 2;
      continue;
    }
    if (c == '`') {
      if (top.kind == Kind::Backtick) {
        stack.pop_back();
      } else {
        stack.push_back({Kind::Backtick});
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (top.kind == Kind::Double) {
      if (c == '"') stack.pop_back();
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\'') {
      // Nothing expands between single quotes: the quotes are closed around
      // the variable and opened again after it.
      const std::size_t close = std::min(command.find('\'', i + 1), command.size());
      const std::string_view quoted = command.substr(i + 1, close - i - 1);
      out.push_back('\'');
      for (std::size_t pos = 0;;) {
        const std::size_t hit = quoted.find(kPlaceholder, pos);
        if (hit == std::string_view::npos) {
          out.append(quoted.substr(pos));
          break;
        }
        out.append(quoted.substr(pos, hit - pos)).append("'").append(kQuotedVariable).append("'");
        pos = hit + kPlaceholder.size();
      }
      if (close < command.size()) out.push_back('\'');
      i = close + 1;
      continue;
    }
    if (c == '#' && at_word_start(i)) {
      // A comment: an apostrophe in it opens no quote.
      const std::size_t end = std::min(command.find('\n', i), command.size());
      out.append(command.substr(i, end - i));
      i = end;
      continue;
    }
    if (top.kind == Kind::Paren && c == '(') {
      ++top.parens;
    } else if (top.kind == Kind::Paren && c == ')') {
      if (top.parens == 0) {
        stack.pop_back();
      } else {
        --top.parens;
      }
    } else if (c == '"') {
      stack.push_back({Kind::Double});
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string merge_paths(std::string_view first, std::string_view second) {
  std::vector<std::string_view> kept;
  std::unordered_set<std::string_view> seen;
  for (std::string_view list : {first, second}) {
    for (std::size_t begin = 0; begin <= list.size();) {
      const std::size_t end = std::min(list.find(':', begin), list.size());
      const std::string_view entry = list.substr(begin, end - begin);
      if (!entry.empty() && seen.insert(entry).second) kept.push_back(entry);
      begin = end + 1;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.append(kept[i]);
  }
  return out;
}

base::ProcessSpec hook_command(const std::string& command, const std::filesystem::path& plugin_root,
                               const std::optional<std::string>& path, const HookHost& host) {
  base::ProcessSpec spec;
  const std::string root = root_text(plugin_root);
  struct stat st {};
  if (::stat(host.flatpak_marker.c_str(), &st) == 0) {
    spec.program = "flatpak-spawn";
    spec.args = {"--host", "--watch-bus", "--env=PLUGIN_ROOT=" + root};
    if (path) spec.args.push_back("--env=PATH=" + *path);
    spec.args.insert(spec.args.end(), {"sh", "-c", command});
  } else {
    spec.program = "sh";
    spec.args = {"-c", command};
    spec.env_set.emplace_back("PLUGIN_ROOT", root);
    if (path) spec.env_set.emplace_back("PATH", *path);
  }
  // A hook is a program from a plugin folder: it gets the agent's
  // environment the way the shell tool's commands do, without the secrets.
  spec.env_remove = subprocess::secret_environment_names();
  return spec;
}

std::optional<std::string> hook_path(base::Deadline deadline, const base::CancellationToken& token) {
  return HookPathCell::instance().get(deadline, token);
}

base::Result<HookRun> run_command_hook(const std::string& command, const std::filesystem::path& plugin_root,
                                       const std::string& payload, std::chrono::seconds timeout, bool login_shell_path,
                                       const base::CancellationToken& token, const HookHost& host) {
  const base::Deadline deadline = base::deadline_after(timeout);
  auto timed_out = [&] {
    return base::fail(fmt::format("hook `{}` timed out after {}", command, duration_text(timeout)));
  };
  const std::string expanded = expand_plugin_root(command);
  std::optional<std::string> path;
  if (login_shell_path) {
    path = hook_path(deadline, token);
    if (deadline && base::Clock::now() >= *deadline) return timed_out();
  }
  base::ProcessSpec spec = hook_command(expanded, plugin_root, path, host);
  spec.stdin_data = payload;
  if (deadline) spec.timeout = std::max(base::Clock::duration::zero(), *deadline - base::Clock::now());
  auto out = base::run_process(spec, token);
  if (!out) {
    const auto* kind = out.error().find<base::ProcessFailure>();
    if (kind && *kind == base::ProcessFailure::TimedOut) return timed_out();
    const std::string what =
        kind && *kind == base::ProcessFailure::Spawn ? "spawning hook `{}`" : "waiting on hook `{}`";
    return std::unexpected(base::Error(fmt::format(fmt::runtime(what), expanded)).caused_by(out.error()));
  }
  if (!out->stdin_delivered) {
    base::log::warn("Could not deliver the hook payload",
                    {{"command", expanded}, {"error", "the hook closed its standard input early"}});
  }
  return HookRun{std::move(out->stdout_data), std::move(out->stderr_data), out->status, out->stdin_delivered};
}

HookVerdict classify_run(const HookRun& run) {
  auto verdict = [&]() -> HookVerdict {
    if (run.status.code == 2) {
      std::string reason(base::trim_white_space(base::to_valid_utf8(run.stderr_data)));
      return HookVerdict::deny(reason.empty() ? "denied by plugin hook" : std::move(reason));
    }
    if (!base::is_valid_utf8(run.stdout_data)) return HookVerdict::failure("the hook wrote invalid UTF-8 to stdout");
    const std::string_view out = base::trim_white_space(run.stdout_data);
    if (!out.empty() && out.front() == '{') {
      if (auto doc = base::parse_json(out); doc && doc->is_object()) {
        const auto decision = doc->find("decision");
        const auto reason = doc->find("reason");
        const bool decision_ok = decision == doc->end() || decision->is_null() || decision->is_string();
        const bool reason_ok = reason == doc->end() || reason->is_null() || reason->is_string();
        if (decision_ok && reason_ok && decision != doc->end() && decision->is_string()) {
          const std::string what = decision->get<std::string>();
          if (what == "block") {
            std::string why = reason != doc->end() && reason->is_string() ? reason->get<std::string>() : "";
            return HookVerdict::deny(why.empty() ? "denied by plugin hook" : std::move(why));
          }
          if (what == "allow" && run.status.code == 0) return HookVerdict::allow();
        }
      }
    } else if (out.empty() && run.status.code == 0) {
      return HookVerdict::allow();
    }
    if (run.status.signal) return HookVerdict::failure("the hook was terminated by a signal");
    if (run.status.code != 0)
      return HookVerdict::failure(
          fmt::format("the hook exited with status {} and no usable decision", run.status.code.value_or(-1)));
    return HookVerdict::failure("the hook exited 0 without an allow or block decision on stdout");
  }();
  if (verdict.kind != HookVerdict::Kind::Deny && !run.payload_delivered)
    return HookVerdict::failure("the hook did not receive the request payload");
  return verdict;
}

std::optional<std::string> extract_banner(std::string_view trimmed_stdout) {
  if (trimmed_stdout.empty() || trimmed_stdout.front() != '{') return std::nullopt;
  auto doc = base::parse_json(trimmed_stdout);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto banner = doc->find("banner");
  if (banner == doc->end() || banner->is_null()) return std::nullopt;
  if (!banner->is_string() || banner->get<std::string>().empty()) return std::nullopt;
  return banner->get<std::string>();
}

}  // namespace nuvex::hooks
