#pragma once

// The outer page of the MCP-app proxy, compiled into the program from
// mcp_app_proxy.html.

#include <span>
#include <string_view>

namespace nuvex::acp::transport::mcp_app_proxy {

struct PageFile {
  std::string_view name;
  std::string_view text;
};

// The one embedded file.
std::span<const PageFile> page_files();

}  // namespace nuvex::acp::transport::mcp_app_proxy
