#pragma once

// `docx_tool` of the computer controller: extracts the text and heading
// structure of Word documents and creates or changes them (append lines,
// styled paragraphs, replace paragraphs, add a picture).

#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::computercontroller {

mcp::ServerTool make_docx_tool();

}  // namespace nuvex::mcp_servers::computercontroller
