#pragma once

// `xlsx_tool` of the computer controller: reads Excel workbooks (worksheets,
// header row, ranges, text search, single cells) and changes one cell at a
// time in the file.

#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::computercontroller {

mcp::ServerTool make_xlsx_tool();

}  // namespace nuvex::mcp_servers::computercontroller
