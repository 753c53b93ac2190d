#pragma once

// Runs the built `nuvex` in a settings root of the test's choosing and reads
// the log files it leaves there.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::testing {

struct NuvexRun {
  int status = -1;
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// `nuvex args...` with NUVEX_PATH_ROOT (and HOME below it) set to `root`
// and no provider settings from the environment, plus `env`.
inline NuvexRun run_nuvex(const std::filesystem::path& root, std::vector<std::string> args, const EnvList& env = {},
                          std::string program = NUVEX_BINARY) {
  base::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env_remove = {
      "NUVEX_PROVIDER", "NUVEX_MODEL",     "OPENAI_API_KEY", "OPENAI_HOST",    "NUVEX_LOG",
      "NUVEX_MODE",     "XDG_CONFIG_HOME", "XDG_DATA_HOME",  "XDG_STATE_HOME", "NUVEX_ADDITIONAL_CONFIG_FILES",
      "NO_COLOR",       "CLICOLOR_FORCE"};
  spec.env_set = {{"NUVEX_PATH_ROOT", root.native()},
                  {"HOME", (root / "home").native()},
                  {"NUVEX_DISABLE_KEYRING", "1"},
                  {"NUVEX_MODEL_CATALOG_URL", ""},
                  {"NUVEX_GLOBAL_CONFIG_PATH", (root / "etc" / "config.yaml").native()}};
  for (const auto& e : env) spec.env_set.push_back(e);
  spec.timeout = std::chrono::seconds(60);
  auto out = base::run_process(spec);
  if (!out) {
    ADD_FAILURE() << out.error().full_message();
    return {};
  }
  return {out->status.code.value_or(-1), std::move(out->stdout_data), std::move(out->stderr_data)};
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

}  // namespace nuvex::cli::testing
