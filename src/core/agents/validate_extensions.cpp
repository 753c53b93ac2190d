#include "core/agents/validate_extensions.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents {

namespace {

using base::Json;

// What every element must carry whatever its kind.
struct BundledExtensionEntry {
  std::string id;
  std::string name;
  std::string type;
  std::optional<bool> enabled;
};

base::Result<BundledExtensionEntry> read_entry(const Json& element) {
  if (!element.is_object()) return std::unexpected(base::invalid_type(element, "struct BundledExtensionEntry"));
  const auto text = [&](std::string_view key) -> base::Result<std::string> {
    const auto it = element.find(key);
    if (it == element.end()) return std::unexpected(base::missing_field(key));
    return base::read_string(*it);
  };
  BundledExtensionEntry entry;
  entry.id = NUVEX_TRY(text("id"));
  entry.name = NUVEX_TRY(text("name"));
  entry.type = NUVEX_TRY(text("type"));
  if (const auto it = element.find("enabled"); it != element.end() && !it->is_null()) {
    entry.enabled = NUVEX_TRY(base::read_bool(*it));
  }
  return entry;
}

// The element's text value of `key`, else "unknown".
std::string text_or_unknown(const Json& element, std::string_view key) {
  if (!element.is_object()) return "unknown";
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

std::optional<std::string> problem_of(std::size_t index, const Json& element) {
  auto entry = read_entry(element);
  if (!entry) {
    return fmt::format("[{}] {} (id={}): missing required metadata fields: {}", index, text_or_unknown(element, "name"),
                       text_or_unknown(element, "id"), entry.error().full_message());
  }
  const auto problem = [&](std::string_view what) {
    return fmt::format("[{}] {} (id={}): {}", index, entry->name, entry->id, what);
  };
  if (entry->type == "streamable_http" && element.contains("url") && !element.contains("uri")) {
    return problem("has \"url\" field but streamable_http expects \"uri\" \u2014 did you mean \"uri\"?");
  }
  if (entry->type == "stdio" && !element.contains("cmd")) {
    return problem("stdio extension is missing required \"cmd\" field");
  }
  Json copy = element;
  if (auto config = base::read_json_value<config::ExtensionConfig>(copy); !config) {
    return problem(config.error().full_message());
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> validate_bundled_extensions(const std::filesystem::path& path) {
  auto text = base::read_file_within(path, base::kSourceFileMaxBytes);
  if (!text) {
    // The system's own words, without the path the reader adds.
    const auto* code = text.error().find<std::error_code>();
    return base::fail(code ? code->message() : text.error().full_message());
  }
  Json elements = NUVEX_TRY(base::parse_json(*text));
  if (!elements.is_array()) return std::unexpected(base::invalid_type(elements, "a sequence"));

  std::vector<std::string> problems;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (auto problem = problem_of(i, elements[i])) problems.push_back(std::move(*problem));
  }
  if (problems.empty()) return fmt::format("\u2713 All {} extensions validated successfully.", elements.size());

  std::string report = fmt::format("\u2717 Found {} error(s) in {} extensions:\n", problems.size(), elements.size());
  for (const auto& problem : problems) report.append("\n  ").append(problem);
  return base::fail(std::move(report));
}

}  // namespace nuvex::agents
