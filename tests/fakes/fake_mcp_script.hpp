#pragma once

// Drives tests/fakes/fake_mcp_server: writes its script into a temp dir and
// reads back what it recorded (its start-up facts and every message it got).

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

class FakeMcpScript {
 public:
  explicit FakeMcpScript(const base::Json& script = base::Json::object()) { set(script); }

  void set(const base::Json& script) { write_file(dir_ / "script.json", script.dump()); }

  // The variables that point the fake at this script and record file.
  std::map<std::string, std::string> env() const {
    return {{"FAKE_MCP_SCRIPT", (dir_ / "script.json").string()}, {"FAKE_MCP_RECORD", record_path().string()}};
  }
  std::filesystem::path record_path() const { return dir_ / "record.jsonl"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Every recorded line.
  std::vector<base::Json> records() const {
    std::vector<base::Json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(base::Json::parse(line));
    return out;
  }
  // The start-up line: argv, cwd, env, pid.
  std::optional<base::Json> startup() const {
    for (auto& r : records())
      if (r.contains("argv")) return r;
    return std::nullopt;
  }
  // The messages the fake received, in order.
  std::vector<base::Json> received() const {
    std::vector<base::Json> out;
    for (auto& r : records())
      if (r.contains("message")) out.push_back(r["message"]);
    return out;
  }
  // The first received message with this method.
  std::optional<base::Json> first(std::string_view method) const {
    for (auto& m : received())
      if (m.value("method", "") == method) return m;
    return std::nullopt;
  }

 private:
  TempDir dir_{"nuvex-fake-mcp"};
};

}  // namespace nuvex::fakes
