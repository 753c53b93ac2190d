// The HTML form of an app: its metadata as a JSON-LD block and its
// requirements text as a second block, both in the page's head.

#include <fmt/format.h>

#include "base/regex.hpp"
#include "core/nuvex_apps/nuvex_app.hpp"

namespace nuvex::nuvex_apps {

namespace {

constexpr std::string_view kMetadataType = "application/ld+json";
constexpr std::string_view kPrdType = "application/x-nuvex-prd";

std::string script_element(std::string_view type, std::string_view content) {
  return fmt::format("  <script type=\"{}\">\n{}\n  </script>", type, content);
}

std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The type attribute must open the tag; other attributes may follow it.
Result<base::Regex> script_pattern(std::string_view type) {
  auto re = base::Regex::compile(fmt::format(R"(<script type="{}"[^>]*>\s*(.*?)\s*</script>)", escape_literal(type)),
                                 base::Regex::DotAll);
  if (!re) return std::unexpected(std::move(re).error().context("Regex error"));
  return re;
}

std::string remove_first(std::string html, const base::Regex& re) {
  if (auto m = re.find(html)) html.erase(m->begin(), m->end() - m->begin());
  return html;
}

std::optional<std::uint32_t> window_size(const Json& metadata, std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_number_unsigned()) return std::nullopt;
  // A size beyond 32 bits keeps its low bits, as a narrowing cast does.
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

Result<std::string> NuvexApp::to_html() const {
  if (!resource.text) return base::fail("App has no HTML content");
  const std::string& html = *resource.text;

  Json metadata = Json::object();
  metadata["@context"] = kAppSchemaContext;
  metadata["@type"] = "NuvexApp";
  metadata["name"] = resource.name;
  if (resource.description) metadata["description"] = *resource.description;
  if (window) {
    metadata["width"] = window->width;
    metadata["height"] = window->height;
    metadata["resizable"] = window->resizable;
  }
  if (!mcp_servers.empty()) metadata["mcpServers"] = mcp_servers;

  std::string head = script_element(kMetadataType, base::to_pretty(metadata)) + "\n";
  if (prd && !prd->empty()) head += script_element(kPrdType, *prd) + "\n";

  if (auto at = html.find("</head>"); at != std::string::npos) return html.substr(0, at) + head + html.substr(at);
  if (auto open = html.find("<html"); open != std::string::npos) {
    auto close = html.find('>', open);
    if (close == std::string::npos) return "<head>\n" + head + "</head>\n" + html;
    return html.substr(0, close + 1) + "\n<head>\n" + head + "</head>" + html.substr(close + 1);
  }
  return "<html>\n<head>\n" + head + "</head>\n<body>\n" + html + "\n</body>\n</html>";
}

Result<NuvexApp> NuvexApp::from_html(std::string_view html) {
  // Compiled once; matching with a compiled pattern is safe from any thread.
  static const Result<base::Regex> metadata_pattern = script_pattern(kMetadataType);
  static const Result<base::Regex> prd_pattern = script_pattern(kPrdType);
  if (!metadata_pattern) return std::unexpected(metadata_pattern.error());
  if (!prd_pattern) return std::unexpected(prd_pattern.error());
  const base::Regex& metadata_re = *metadata_pattern;
  const base::Regex& prd_re = *prd_pattern;

  auto found = metadata_re.find(html);
  if (!found) return base::fail("No NuvexApp JSON-LD metadata found in HTML");
  auto parsed = base::parse_json(found->group(1).value_or(""));
  if (!parsed) return std::unexpected(std::move(parsed).error().context("Failed to parse metadata JSON"));
  const Json& metadata = *parsed;

  const Json* name = metadata.is_object() && metadata.contains("name") ? &metadata["name"] : nullptr;
  if (!name || !name->is_string()) return base::fail("Missing 'name' in metadata");

  NuvexApp app;
  app.resource.name = name->get<std::string>();
  app.resource.uri = std::string(kAppUriPrefix) + app.resource.name;
  app.resource.mime_type = std::string(kAppMimeType);
  if (auto d = metadata.find("description"); d != metadata.end() && d->is_string())
    app.resource.description = d->get<std::string>();

  auto width = window_size(metadata, "width");
  auto height = window_size(metadata, "height");
  std::optional<bool> resizable;
  if (auto r = metadata.find("resizable"); r != metadata.end() && r->is_boolean()) resizable = r->get<bool>();
  if (width || height || resizable)
    app.window = WindowProps{width.value_or(800), height.value_or(600), resizable.value_or(true)};

  if (auto s = metadata.find("mcpServers"); s != metadata.end() && s->is_array())
    for (const auto& item : *s)
      if (item.is_string()) app.mcp_servers.push_back(item.get<std::string>());

  // The pattern leaves the white space around the content outside its group.
  if (auto prd = prd_re.find(html)) app.prd = std::string(prd->group(1).value_or(""));

  app.resource.text = remove_first(remove_first(std::string(html), metadata_re), prd_re);
  return app;
}

}  // namespace nuvex::nuvex_apps
