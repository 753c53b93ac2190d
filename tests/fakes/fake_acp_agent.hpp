#pragma once

// The scripted ACP agent of tests/fakes/fake_acp_agent.mjs, set up for one
// test: started through small scripts named as the five agent programs in a
// temp folder that NUVEX_SEARCH_PATHS names, with a scenario it plays and a
// record of everything it saw. Binaries using it get the script's path as
// NUVEX_FAKE_ACP_AGENT (and the pinned packages as NUVEX_NPM_DIR).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

using AcpJson = nlohmann::ordered_json;

class FakeAcpAgents {
 public:
  static constexpr const char* kPrograms[] = {"claude-agent-acp", "codex-acp", "copilot", "pi-acp", "amp-acp"};

  FakeAcpAgents()
      : bin_(dir_ / "bin"),
        scenario_(dir_ / "scenario.json"),
        record_(dir_ / "record.jsonl"),
        search_paths_value_(AcpJson::array({bin_.string()}).dump()),
        search_paths_("NUVEX_SEARCH_PATHS", search_paths_value_.c_str()),
        scenario_env_("FAKE_ACP_SCENARIO", scenario_.c_str()),
        record_env_("FAKE_ACP_RECORD", record_.c_str()) {
    std::filesystem::create_directories(bin_);
    for (const char* name : kPrograms)
      write_script(bin_ / name, fmt::format("FAKE_ACP_PROGRAM={} NUVEX_NPM_DIR='{}' exec /usr/bin/env node '{}' \"$@\"",
                                            name, NUVEX_NPM_DIR, NUVEX_FAKE_ACP_AGENT));
    set_scenario(AcpJson::object());
  }

  // The same three settings for a child whose environment is built from
  // scratch (the built program's runs).
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"NUVEX_SEARCH_PATHS", search_paths_value_},
            {"FAKE_ACP_SCENARIO", scenario_.string()},
            {"FAKE_ACP_RECORD", record_.string()}};
  }

  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  void set_scenario(const AcpJson& scenario) const { write_file(scenario_, scenario.dump()); }

  // Every event the agents recorded so far, in order.
  std::vector<AcpJson> records() const {
    std::vector<AcpJson> out;
    std::string text = std::filesystem::exists(record_) ? read_file(record_) : std::string();
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) break;
      auto parsed = AcpJson::parse(text.substr(start, end - start), nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
      start = end + 1;
    }
    return out;
  }
  // The requests and notifications of `method`, in order.
  std::vector<AcpJson> calls(std::string_view method) const {
    std::vector<AcpJson> out;
    for (auto& r : records())
      if (r.value("method", "") == method) out.push_back(r["params"]);
    return out;
  }
  // Waits until `ready` holds for the records (the agent writes them from
  // its own process); gives what is there after a generous wait otherwise.
  template <class Ready>
  std::vector<AcpJson> wait_for(Ready ready) const {
    for (int i = 0; i < 3000; ++i) {
      auto all = records();
      if (ready(all)) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return records();
  }

 private:
  TempDir dir_{"nuvex-acp-agents"};
  std::filesystem::path bin_;
  std::filesystem::path scenario_;
  std::filesystem::path record_;
  std::string search_paths_value_;
  testing::ScopedEnv search_paths_;
  testing::ScopedEnv scenario_env_;
  testing::ScopedEnv record_env_;
};

}  // namespace nuvex::fakes
