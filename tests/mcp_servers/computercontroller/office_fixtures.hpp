#pragma once

// What the document tool tests share: calling a tool as the server would,
// the pinned npm writers and readers run under node, and the parts of a
// package for comparing two of them.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp_sdk/server.hpp"
#include "mcp_servers/computercontroller/office/zip_package.hpp"

namespace nuvex::mcp_servers::computercontroller::testing {

using base::Json;

inline const std::filesystem::path kOfficeNode =
    std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "mcp_servers/computercontroller/office_node.mjs";

// Runs office_node.mjs with `args`; its standard output.
inline std::string run_node(const std::vector<std::string>& args) {
  base::ProcessSpec spec{.program = "node"};
  spec.args.push_back(kOfficeNode.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env_set.emplace_back("NODE_PATH", std::string(NUVEX_NPM_DIR) + "/node_modules");
  spec.timeout = std::chrono::seconds(60);
  auto out = base::run_process(spec);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return {};
  }
  EXPECT_TRUE(out->status.success()) << out->stderr_data;
  return out->stdout_data;
}

inline Json node_json(const std::vector<std::string>& args) { return Json::parse(run_node(args)); }

// The tool's answer to `arguments`: its one text, or the error.
struct Answer {
  bool ok = false;
  std::string text;
  int code = 0;
};

inline Answer call(const mcp::ServerTool& tool, Json arguments) {
  mcp::ServerRequestContext ctx{Json(nullptr), {}, nullptr};
  auto result = tool.call(arguments, ctx);
  if (!result) return {false, result.error().message, result.error().code};
  if (result->content.size() != 1) return {true, "<not one content item>", 0};
  return {true, std::get<mcp::TextContent>(result->content.front()).text, 0};
}

// Every part of the package at `path`, by name.
inline std::map<std::string, std::string> parts_of(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  auto package = office::ZipPackage::open(fakes::read_file(path));
  if (!package) {
    ADD_FAILURE() << package.error().message();
    return out;
  }
  for (const auto& name : std::vector<std::string>(package->names())) {
    auto bytes = package->read(name);
    if (bytes) out[name] = *bytes;
  }
  return out;
}

// The names of the parts that differ between two packages (or are in one only).
inline std::vector<std::string> changed_parts(const std::map<std::string, std::string>& before,
                                              const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : after) {
    auto old = before.find(name);
    if (old == before.end() || old->second != bytes) changed.push_back(name);
  }
  for (const auto& [name, bytes] : before)
    if (!after.contains(name)) changed.push_back(name);
  return changed;
}

}  // namespace nuvex::mcp_servers::computercontroller::testing
