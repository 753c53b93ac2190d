#pragma once

// Runs the built `nuvex` in a settings root of the test's choosing and reads
// the log files it leaves there.

#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/child.hpp"
#include "base/process.hpp"
#include "fakes/scratch_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::testing {

struct NuvexRun {
  int status = -1;
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The provider settings of a run against the model at `origin`, telemetry
// already declined.
inline EnvList model_env(const std::string& origin) {
  return {{"NUVEX_PROVIDER", "openai"},
          {"NUVEX_MODEL", "gpt-4o"},
          {"OPENAI_API_KEY", "test-key"},
          {"OPENAI_HOST", origin},
          {"NUVEX_TELEMETRY_ENABLED", "false"}};
}

// Every `nuvex` a test starts gets an environment built from scratch: of the
// test's own it keeps only how programs are found and run (the search path,
// the temp folder, the terminal type, the locale and time zone, the
// sanitizers' options), so a user's provider settings, keys, hosts and
// folders never reach it, whatever shell the tests run in. On that come
// NUVEX_PATH_ROOT (and HOME below it) set to `root`, the keyring, the
// catalog download and the cloud metadata services switched off, then `env`.
inline std::vector<std::string> nuvex_env_removed() { return fakes::names_not_kept(); }
inline EnvList nuvex_env_set(const std::filesystem::path& root, const EnvList& env) {
  EnvList set = {{"NUVEX_PATH_ROOT", root.native()},
                 {"HOME", (root / "home").native()},
                 {"NUVEX_DISABLE_KEYRING", "1"},
                 {"NUVEX_MODEL_CATALOG_URL", ""},
                 {"NUVEX_AWS_INSTANCE_METADATA", "false"},
                 {"NUVEX_GCE_METADATA", "false"},
                 {"NUVEX_GLOBAL_CONFIG_PATH", (root / "etc" / "config.yaml").native()}};
  for (const auto& e : env) set.push_back(e);
  return set;
}

// `nuvex args...` in the settings root `root` (see above), plus `env`.
inline NuvexRun run_nuvex(const std::filesystem::path& root, std::vector<std::string> args, const EnvList& env = {},
                          std::string program = NUVEX_BINARY, std::optional<std::string> stdin_data = std::nullopt) {
  base::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env_remove = nuvex_env_removed();
  spec.env_set = nuvex_env_set(root, env);
  spec.stdin_data = std::move(stdin_data);
  spec.timeout = std::chrono::seconds(60);
  auto out = base::run_process(spec);
  if (!out) {
    ADD_FAILURE() << out.error().full_message();
    return {};
  }
  return {out->status.code.value_or(-1), std::move(out->stdout_data), std::move(out->stderr_data)};
}

// The same run as a child joined by pipes, for commands that keep running.
inline base::ChildSpec nuvex_child_spec(const std::filesystem::path& root, std::vector<std::string> args,
                                        const EnvList& env = {}) {
  base::ChildSpec spec;
  spec.program = NUVEX_BINARY;
  spec.args = std::move(args);
  spec.env_remove = nuvex_env_removed();
  spec.env_set = nuvex_env_set(root, env);
  return spec;
}

// `sh -c script` with the same environment; the script names the binary $NUVEX.
inline NuvexRun run_shell(const std::filesystem::path& root, const std::string& script) {
  return run_nuvex(root, {"-c", script}, {{"NUVEX", NUVEX_BINARY}}, "/bin/sh");
}

inline std::filesystem::path cli_log_dir(const std::filesystem::path& root) { return root / "state" / "logs" / "cli"; }

// Every line of every run log under `root`, parsed.
inline std::vector<base::Json> log_lines(const std::filesystem::path& root) {
  std::vector<base::Json> lines;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(cli_log_dir(root), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".log") continue;
    const std::string text = fakes::read_file(it->path());
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      lines.push_back(base::Json::parse(text.substr(start, nl - start)));
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
  }
  return lines;
}

// The "CLI command executed" lines under `root`, by their command field.
inline std::vector<std::string> executed_commands(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& line : log_lines(root))
    if (line["fields"].value("message", "") == "CLI command executed")
      out.push_back(line["fields"].value("command", ""));
  return out;
}

// Starts `nuvex args...` in the settings root `root` (see above), plus `env`,
// with `in_fd`, `out_fd` and, unless -1, `err_fd` as its standard streams,
// for tests that share the child's pipe descriptions (their flags, their
// ends). The child's pid, or -1 when it could not start.
inline pid_t spawn_nuvex_on(int in_fd, int out_fd, int err_fd, const std::filesystem::path& root,
                            std::vector<std::string> args, const EnvList& env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  std::string program = NUVEX_BINARY;
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (fakes::kept_from_test_env(entry.substr(0, entry.find('=')))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : nuvex_env_set(root, env)) {
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace nuvex::cli::testing
