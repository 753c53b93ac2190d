#pragma once

// The fake local agent programs of tests/fakes/fake_cli_agent.cpp, set up for
// one test: the fake linked as claude, codex, cursor-agent and gemini in a
// temp folder that NUVEX_SEARCH_PATHS names, a scenario file it replays, and
// the folder where each run records its command line, environment and input.
// Binaries using it get the fake's path as NUVEX_FAKE_CLI_AGENT.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

using CliJson = nlohmann::ordered_json;

// Steps of a scenario, in the order a run takes them.
namespace cli_step {
inline CliJson write(std::string_view line) { return {{"write", line}}; }
inline CliJson json(CliJson value) { return {{"json", std::move(value)}}; }
inline CliJson repeat(int count, std::string_view line) { return {{"repeat", count}, {"write", line}}; }
inline CliJson raw(std::string_view bytes) { return {{"raw", bytes}}; }
inline CliJson long_line(std::size_t bytes) { return {{"long_line", bytes}}; }
inline CliJson stderr_flood(std::size_t bytes) { return {{"stderr", bytes}}; }
inline CliJson sleep_ms(int ms) { return {{"sleep_ms", ms}}; }
inline CliJson read_line() { return {{"read_line", true}}; }
inline CliJson exit(int code) { return {{"exit", code}}; }
inline CliJson close_stdout() { return {{"close_stdout", true}}; }
inline CliJson hang() { return {{"hang", true}}; }
inline CliJson grandchild() { return {{"grandchild", true}}; }
inline CliJson compute_ms(int ms) { return {{"compute_ms", ms}}; }
inline CliJson heartbeat_ms(int ms) { return {{"heartbeat_ms", ms}}; }
}  // namespace cli_step

// Lines of the claude program's stream-json output.
namespace claude_line {
inline CliJson text_delta(std::string_view text) {
  return {{"type", "stream_event"},
          {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
}
inline CliJson result(CliJson usage = CliJson::object()) {
  return {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"usage", std::move(usage)}};
}
inline CliJson can_use_tool(std::string_view request_id, std::string_view tool, CliJson input,
                            std::string_view tool_use_id) {
  return {{"type", "control_request"},
          {"request_id", request_id},
          {"request",
           {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)}, {"tool_use_id", tool_use_id}}}};
}
}  // namespace claude_line

class FakeCliAgents {
 public:
  static constexpr const char* kPrograms[] = {"claude", "codex", "cursor-agent", "gemini"};

  FakeCliAgents()
      : bin_(dir_ / "bin"),
        logs_(dir_ / "runs"),
        scenario_(dir_ / "scenario.json"),
        search_paths_value_(CliJson::array({bin_.string()}).dump()),
        search_paths_("NUVEX_SEARCH_PATHS", search_paths_value_.c_str()),
        scenario_env_("FAKE_CLI_SCENARIO", scenario_.c_str()),
        logs_env_("FAKE_CLI_LOG_DIR", logs_.c_str()) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(logs_);
    for (const char* name : kPrograms) std::filesystem::create_symlink(NUVEX_FAKE_CLI_AGENT, bin_ / name);
    set_scenario(CliJson::object());
  }

  // The same three settings for a child whose environment is built from
  // scratch (the built program's runs).
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"NUVEX_SEARCH_PATHS", search_paths_value_},
            {"FAKE_CLI_SCENARIO", scenario_.string()},
            {"FAKE_CLI_LOG_DIR", logs_.string()}};
  }

  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path program(std::string_view name) const { return bin_ / name; }
  const std::filesystem::path& root() const { return dir_.path(); }

  void set_scenario(const CliJson& scenario) const { write_file(scenario_, scenario.dump()); }

  // The scenario of a claude run: control answers, then one step list per
  // user line.
  static CliJson claude(std::vector<CliJson> turns, CliJson control = CliJson::object()) {
    CliJson run = {{"stdin", "lines"}, {"turns", CliJson::array()}};
    for (auto& turn : turns) run["turns"].push_back(std::move(turn));
    return {{"claude", {{"control", std::move(control)}, {"runs", CliJson::array({std::move(run)})}}}};
  }

  // The records of every run so far, in the order they started.
  std::vector<CliJson> runs() const {
    std::vector<std::pair<int, CliJson>> found;
    for (const auto& entry : std::filesystem::directory_iterator(logs_)) {
      if (entry.path().extension() != ".json") continue;
      auto parsed = CliJson::parse(read_file(entry.path()), nullptr, false);
      if (parsed.is_object()) found.emplace_back(std::stoi(entry.path().stem().string()), std::move(parsed));
    }
    std::ranges::sort(found, {}, &std::pair<int, CliJson>::first);
    std::vector<CliJson> out;
    for (auto& [n, run] : found) out.push_back(std::move(run));
    return out;
  }

  // Waits until run `n` exists and `ready` holds for it; gives the record
  // as it stands after a generous wait otherwise, for the test to refute.
  template <class Ready>
  CliJson wait_run(std::size_t n, Ready ready) const {
    for (int i = 0; i < 3000; ++i) {
      auto all = runs();
      if (all.size() > n && ready(all[n])) return all[n];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto all = runs();
    return all.size() > n ? all[n] : CliJson();
  }
  CliJson wait_run(std::size_t n) const {
    return wait_run(n, [](const CliJson&) { return true; });
  }

 private:
  TempDir dir_{"nuvex-cli-agents"};
  std::filesystem::path bin_;
  std::filesystem::path logs_;
  std::filesystem::path scenario_;
  std::string search_paths_value_;
  testing::ScopedEnv search_paths_;
  testing::ScopedEnv scenario_env_;
  testing::ScopedEnv logs_env_;
};

}  // namespace nuvex::fakes
