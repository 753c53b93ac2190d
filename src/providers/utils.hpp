#pragma once

// Small routines shared by provider kinds and provider set-up: the tool used
// to check a newly configured provider, the directory an external agent runs
// in, and the pieces every kind declaration needs (token files under the
// config directory).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/canonical/catalog.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

// "get_weather", sent with the one test request of a provider check.
mcp::Tool create_sample_weather_tool();

// The process's current directory, "." when the system cannot report it
// (for example after the directory was deleted).
std::filesystem::path current_working_dir();

// The model listing of a provider that may carry configured models (a
// provider file's): the service's listing without them; only their names when
// the file switches dynamic listing off; otherwise the service's, falling back
// to the configured names when the service has no listing endpoint.
// The positive context limits configured for a provider file's models, as
// `ContextLimitResolver::with_configured_limits` takes them.
std::vector<std::pair<std::string, std::size_t>> configured_context_limits(
    const std::optional<std::vector<provider_types::ModelInfo>>& configured);

provider_types::ProviderResult<std::vector<std::string>> listing_with_configured_models(
    std::string_view provider, const std::optional<std::vector<provider_types::ModelInfo>>& configured,
    std::optional<bool> dynamic_models,
    const std::function<provider_types::ProviderResult<std::vector<std::string>>()>& fetch);

// The string "model" of a provider's JSON reply, else "Unknown".
std::string get_model(const base::Json& response);

// `relative` under the config directory.
std::filesystem::path config_file(const std::filesystem::path& relative);

// The JSON document stored at `path`, or why it cannot be read.
base::Result<base::Json> read_json_file(const std::filesystem::path& path);

// The JSON object stored at `path`; none when the file cannot be read or
// does not hold an object.
std::optional<base::Json> read_json_object(const std::filesystem::path& path);

// Checks on a member of a stored token record.
bool is_text_member(const base::Json& object, std::string_view key);
// Absent, null or text.
bool is_optional_text_member(const base::Json& object, std::string_view key);
// The text of an absent-null-or-text member; a member of any other type sets
// `bad` and gives none.
std::optional<std::string> optional_text(const base::Json& object, const char* key, bool& bad);
// Text holding an RFC 3339 date-time.
bool is_timestamp_member(const base::Json& object, std::string_view key);

// The system prompt without its "# Extensions" section (up to the next
// top-level heading, or to the end), for the local agent programs, which get
// the session's MCP servers through their own configuration if at all.
std::string filter_extensions_from_system_prompt(std::string_view prompt);

// Removes the file at `path`; a file that is not there counts as removed.
base::Result<void> remove_file_if_present(const std::filesystem::path& path);

}  // namespace nuvex::providers
