#pragma once

// The pure steps of building a session: turning the extension flags into
// labelled configurations, dropping builtins that are already there, keeping
// automatically named stdio extensions apart, and the two provider checks.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/session/builder_config.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::cli {

// One extension from the command line. `auto_named` is set for a stdio value
// whose name came from its command rather than from a "name:" prefix.
struct CliExtensionEntry {
  std::string label;
  config::ExtensionConfig config;
  bool auto_named = false;
};

// An extension to load with the label the session's messages use for it.
using LabelledExtension = std::pair<std::string, config::ExtensionConfig>;

// At most five characters unchanged, else the first five and "…".
std::string truncate_with_ellipsis(std::string_view text);

// The stdio values ("stdio #N(...)"), then the HTTP ones ("http #N(...)"),
// then each builtin piece (labelled with its name). A stdio value the parser
// refuses is skipped with a yellow warning on standard error; it still
// counts in the numbering.
std::vector<CliExtensionEntry> parse_cli_flag_extensions(const std::vector<std::string>& extensions,
                                                         const std::vector<StreamableHttpOptions>& streamable_http,
                                                         const std::vector<std::string>& builtins);

// Drops every builtin or platform entry whose key a configured builtin or
// platform extension, or an earlier entry, already has.
std::vector<CliExtensionEntry> deduplicate_cli_builtins(const std::vector<LabelledExtension>& configured,
                                                        std::vector<CliExtensionEntry> entries);

// Fails when two explicitly named extensions share a key ("extension name
// '<name>' is already in use"), changing nothing. Otherwise renames every
// auto-named stdio entry (position in `extensions`) whose key is shared to
// the name derived from its whole command line, with "_2", "_3", ... added
// until its key is free.
agents::extension::ExtensionResult<void> disambiguate_stdio_extension_names(std::vector<LabelledExtension>& extensions,
                                                                            const std::set<std::size_t>& auto_named);

// Whether the error's own message says a setting is missing.
bool is_provider_unavailable_error(const base::Error& error);

// Refuses to resume, with another provider or model, a session whose
// provider keeps the conversation on its own side.
base::Result<void> validate_provider_override_context(const SessionBuilderConfig& config,
                                                      const std::optional<std::string>& stored_provider,
                                                      const std::optional<std::string>& stored_model,
                                                      std::string_view provider, std::string_view model,
                                                      bool manages_own_context);

}  // namespace nuvex::cli
