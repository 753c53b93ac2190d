#pragma once

// `nuvex mcp-probe`: one MCP server connected to an agent without a model,
// a probe script's requests run against it in order, and what came back
// printed as one JSON document {"results": [...]}. The server is reached as
// a session's extension would reach it (a stdio child process, or streamable
// HTTP for an http(s) URL), named "probe", in a hidden session "MCP Probe"
// that stays in the store.

#include <optional>
#include <string>

#include "base/error.hpp"

namespace nuvex::cli::mcp_probe {

// `script`: none for the default script, "-" for standard input, else a
// file. Any failure ends the command before anything is printed.
base::Result<void> handle_mcp_probe(const std::string& extension, const std::optional<std::string>& script);

}  // namespace nuvex::cli::mcp_probe
