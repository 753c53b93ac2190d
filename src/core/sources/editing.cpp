#include "core/sources/editing.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "acp_sdk/errors.hpp"
#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/sources/frontmatter.hpp"
#include "store/config/paths.hpp"

namespace nuvex::sources {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxAgentNameChars = 80;
constexpr std::size_t kMaxSlugChars = 64;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string trim_hyphens(std::string text) {
  const auto first = text.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('-');
  return text.substr(first, last - first + 1);
}

jsonrpc::ErrorObject create_dir_error(const std::string& why) {
  return acp_sdk::internal_error("Failed to create source directory: " + why);
}

}  // namespace

base::Expected<void, jsonrpc::ErrorObject> validate_agent_name(std::string_view name) {
  const auto trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(acp_sdk::invalid_params("Agent name must not be empty"));
  if (base::count_code_points(trimmed) > kMaxAgentNameChars)
    return std::unexpected(acp_sdk::invalid_params(
        fmt::format("Invalid agent name \"{}\". Names must be at most 80 characters.", name)));
  if (trimmed.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(acp_sdk::invalid_params(
        fmt::format("Invalid agent name \"{}\". Names must not contain path separators.", name)));
  return {};
}

std::string slugify_agent_name(std::string_view name) {
  const auto lower = base::to_lower(name);
  std::string slug;
  // Every byte of a non-ASCII character turns into a hyphen; the runs collapse
  // below, so one character or several leave the same single hyphen.
  for (char c : lower) {
    const char out = is_ascii_alnum(c) ? c : '-';
    if (out == '-' && !slug.empty() && slug.back() == '-') continue;
    slug.push_back(out);
  }
  slug = trim_hyphens(std::move(slug));
  if (slug.empty()) return "agent";
  if (slug.size() > kMaxSlugChars) slug.resize(kMaxSlugChars);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

base::Expected<SourceEntry, jsonrpc::ErrorObject> create_agent_source(
    std::string_view name, std::string_view description, std::string_view content,
    const std::map<std::string, base::Json>& properties, bool global, const std::optional<std::string>& project_dir) {
  if (auto valid = validate_agent_name(name); !valid) return std::unexpected(valid.error());
  fs::path folder;
  if (global) {
    folder = config::Paths::get_dir(config::DirKind::SharedAgents);
  } else {
    if (!project_dir) return std::unexpected(acp_sdk::invalid_params("projectDir is required when global is false"));
    if (base::trim_white_space(*project_dir).empty())
      return std::unexpected(acp_sdk::invalid_params("projectDir must not be empty when global is false"));
    folder = fs::path(*project_dir) / ".agents" / "agents";
  }
  auto text = build_source_markdown(name, description, content, properties);
  if (!text) return std::unexpected(text.error());

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(create_dir_error(fmt::format("{}: {}", folder.string(), ec.message())));
  const auto canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(create_dir_error(fmt::format("{}: {}", folder.string(), ec.message())));

  // An exclusive create in the opened folder: a name taken meanwhile, by a
  // file, a folder or a link, moves on to the next number instead of being
  // overwritten or followed.
  const auto slug = slugify_agent_name(name);
  for (int n = 1;; ++n) {
    const auto file = n == 1 ? slug + ".md" : fmt::format("{}-{}.md", slug, n);
    auto created = base::create_source_file(canonical, file, *text);
    if (created) return agent_source_entry(canonical / file, global, true);
    if (base::file_error_code(created.error()) != std::errc::file_exists)
      return std::unexpected(acp_sdk::internal_error("Failed to write agent file: " + created.error().message()));
  }
}

}  // namespace nuvex::sources
