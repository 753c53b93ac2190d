#pragma once

// An MCP app: an HTML page offered as a "ui://" resource, with the servers
// that offer it, the window it wants and its requirements text. The JSON form
// is what app listings hand to clients and what the app cache stores; the
// HTML form (the page with its metadata embedded in the head) is how apps
// travel as files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::nuvex_apps {

using base::Json;
using base::Result;
using base::Tag;

// The MIME type of an app page.
inline constexpr std::string_view kAppMimeType = "text/html;profile=mcp-app";
// Apps read from a page live under this URI prefix, followed by the name.
inline constexpr std::string_view kAppUriPrefix = "ui://apps/";
// The "@context" written into a page's metadata; nothing reads it back.
inline constexpr std::string_view kAppSchemaContext = "urn:nuvex:app";

// Origins the app's content security policy must allow, passed through as given.
struct CspMetadata {
  std::optional<std::vector<std::string>> connect_domains;   // "connectDomains"
  std::optional<std::vector<std::string>> resource_domains;  // "resourceDomains"
  std::optional<std::vector<std::string>> frame_domains;     // "frameDomains"
  std::optional<std::vector<std::string>> base_uri_domains;  // "baseUriDomains"
  bool operator==(const CspMetadata&) const = default;
};

struct PermissionsMetadata {
  bool camera = false;
  bool microphone = false;
  bool geolocation = false;
  bool clipboard_write = false;  // "clipboardWrite"
  bool any() const { return camera || microphone || geolocation || clipboard_write; }
  bool operator==(const PermissionsMetadata&) const = default;
};

// How a client should host the app.
struct UiMetadata {
  std::optional<CspMetadata> csp;
  PermissionsMetadata permissions;  // written only when a flag is set
  std::optional<std::string> domain;
  std::optional<bool> prefers_border;  // "prefersBorder"
  bool operator==(const UiMetadata&) const = default;
};

// The resource's "_meta".
struct ResourceMetadata {
  std::optional<UiMetadata> ui;
  bool operator==(const ResourceMetadata&) const = default;
};

struct McpAppResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::string mime_type;             // "mimeType"
  std::optional<std::string> text;   // the page
  std::optional<std::string> blob;
  std::optional<ResourceMetadata> meta;  // "_meta"
  bool operator==(const McpAppResource&) const = default;
};

struct WindowProps {
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  bool resizable = true;
  bool operator==(const WindowProps&) const = default;
};

struct NuvexApp {
  McpAppResource resource;  // its keys sit at the top level of the JSON form
  std::vector<std::string> mcp_servers;  // "mcpServers"
  std::optional<WindowProps> window;     // "width", "height", "resizable", all or none
  std::optional<std::string> prd;
  bool deletable = false;
  bool operator==(const NuvexApp&) const = default;

  // The page with the metadata block (and the requirements block when there
  // is a non-empty PRD) placed in its head. Fails with "App has no HTML
  // content" when the resource has no text.
  Result<std::string> to_html() const;
  // Reads a page written by `to_html` (or by hand): the metadata block gives
  // the name, description, window and servers; both blocks are cut out of
  // the page that becomes the resource's text. The URI is always
  // "ui://apps/" + name, whatever the page was written from.
  static Result<NuvexApp> from_html(std::string_view html);
};

Json to_json(const CspMetadata&);
Json to_json(const PermissionsMetadata&);
Json to_json(const UiMetadata&);
Json to_json(const ResourceMetadata&);
Json to_json(const McpAppResource&);
Json to_json(const WindowProps&);
Json to_json(const NuvexApp&);

Result<CspMetadata> from_json(Json&, Tag<CspMetadata>);
Result<PermissionsMetadata> from_json(Json&, Tag<PermissionsMetadata>);
Result<UiMetadata> from_json(Json&, Tag<UiMetadata>);
Result<ResourceMetadata> from_json(Json&, Tag<ResourceMetadata>);
Result<McpAppResource> from_json(Json&, Tag<McpAppResource>);
Result<WindowProps> from_json(Json&, Tag<WindowProps>);
Result<NuvexApp> from_json(Json&, Tag<NuvexApp>);

}  // namespace nuvex::nuvex_apps
