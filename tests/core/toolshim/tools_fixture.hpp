#pragma once

// Tool lists for the tool-shim tests.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "mcp_sdk/types.hpp"

namespace nuvex::toolshim::testing {

inline std::vector<mcp::Tool> tools_named(std::initializer_list<std::string_view> names) {
  std::vector<mcp::Tool> tools;
  for (auto name : names) tools.push_back(mcp::Tool{.name = std::string(name)});
  return tools;
}

}  // namespace nuvex::toolshim::testing
