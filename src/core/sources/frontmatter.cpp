#include "core/sources/frontmatter.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "base/contained_file.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"

namespace nuvex::sources {

namespace {

constexpr std::string_view kMarker = "---";

std::vector<std::string_view> split_markers(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(kMarker, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + kMarker.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

MarkdownSource whole_body(std::string_view text) { return {{}, std::string(text)}; }

}  // namespace

FrontmatterParse parse_frontmatter(std::string_view text) {
  const auto pieces = split_markers(text);
  if (pieces.size() < 3) return NoFrontmatter{};
  const std::string_view yaml_text = base::trim_white_space(pieces[1]);
  std::string body(pieces[2]);
  for (std::size_t i = 3; i < pieces.size(); ++i) {
    body += kMarker;
    body += pieces[i];
  }
  body = std::string(base::trim_white_space(body));
  if (yaml_text.empty()) return FrontmatterError{"EOF while parsing a value"};
  auto yaml = base::yaml_to_json(yaml_text);
  if (!yaml) return FrontmatterError{yaml.error().message()};
  return Frontmatter{std::move(*yaml), std::move(body)};
}

base::Result<MarkdownSourceFrontmatter> read_markdown_source_frontmatter(const nlohmann::ordered_json& yaml) {
  MarkdownSourceFrontmatter out;
  if (yaml.is_null()) return out;
  if (!yaml.is_object()) return base::fail("invalid type: expected a mapping");
  for (const auto& [key, value] : yaml.items()) {
    if (key == "name" || key == "description") {
      if (!value.is_string()) return base::fail(fmt::format("invalid type for `{}`: expected a string", key));
      (key == "name" ? out.name : out.description) = value.get<std::string>();
      continue;
    }
    out.properties[key] = value;
  }
  return out;
}

SourceResult<MarkdownSource> parse_agent_frontmatter(std::string_view text) {
  auto parsed = parse_frontmatter(text);
  if (auto* error = std::get_if<FrontmatterError>(&parsed))
    return invalid("Invalid agent frontmatter: " + error->message);
  if (std::holds_alternative<NoFrontmatter>(parsed)) return invalid("Agent file is missing frontmatter");
  auto& found = std::get<Frontmatter>(parsed);
  auto record = read_markdown_source_frontmatter(found.yaml);
  if (!record) return invalid("Invalid agent frontmatter: " + record.error().message());
  return MarkdownSource{std::move(*record), std::move(found.body)};
}

MarkdownSource parse_project_frontmatter(std::string_view text) {
  if (!base::trim_white_space(text).starts_with(kMarker)) return whole_body(text);
  auto parsed = parse_frontmatter(text);
  auto* found = std::get_if<Frontmatter>(&parsed);
  if (!found) return whole_body(text);
  auto record = read_markdown_source_frontmatter(found->yaml);
  if (!record) return whole_body(text);
  return {std::move(*record), std::move(found->body)};
}

SourceResult<std::string> build_source_markdown(std::string_view name, std::string_view description,
                                                std::string_view content,
                                                const std::map<std::string, base::Json>& properties) {
  nlohmann::ordered_json mapping = nlohmann::ordered_json::object();
  mapping["name"] = std::string(name);
  mapping["description"] = std::string(description);
  for (const auto& [key, value] : properties) {
    if (key == "name" || key == "description") continue;
    mapping[key] = value;
  }
  std::string text;
  try {
    text = "---\n" + base::json_to_yaml(mapping, base::YamlWriteOptions{.front_matter = true}) + "---\n";
  } catch (const std::exception& e) {
    return failed(std::string("Failed to serialize source: ") + e.what());
  }
  if (!content.empty()) {
    text += "\n";
    text += content;
    text += "\n";
  }
  return text;
}

base::Result<std::string> read_source_path(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(base::Error::of(ec, fmt::format("{}: {}", folder.string(), ec.message())));
  if (!path.has_filename())
    return std::unexpected(
        base::Error::of(std::make_error_code(std::errc::invalid_argument), "source path has no file name"));
  return base::read_source_file(canonical, path.filename());
}

}  // namespace nuvex::sources
