#pragma once

// `nuvex serve`: ACP over HTTP and WebSocket (optionally TLS) until the
// process is ended.

#include <string>
#include <string_view>
#include <vector>

#include "acp/agent.hpp"
#include "base/error.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

// "nuvex-acp-" and 32 letters and digits from OpenSSL's CSPRNG.
std::string generate_serve_secret_key();

// Trimmed values, in order; the first bad one is the error.
base::Result<std::vector<std::string>> validate_allowed_origins(const std::vector<std::string>& values);

// Each path made absolute with links resolved, else kept as written.
std::vector<acp::SourceRoot> source_roots_from(const std::vector<std::string>& paths);

// Returns only when start-up fails.
base::Result<void> handle_serve_command(const command_variants::Serve& options, std::string version);

}  // namespace nuvex::cli
