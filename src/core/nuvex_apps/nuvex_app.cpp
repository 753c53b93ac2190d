#include "core/nuvex_apps/nuvex_app.hpp"

namespace nuvex::nuvex_apps {

namespace {

using Strings = std::vector<std::string>;

Result<void> expect_object(const Json& v, std::string_view record) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, record));
  return {};
}

template <class T>
Result<std::optional<T>> optional_member(Json& object, std::string_view key) {
  Json* v = base::present(base::find_member(object, key));
  if (!v) return std::optional<T>();
  return std::optional<T>(NUVEX_TRY(base::read_json_value<T>(*v)));
}

template <class T>
void write_optional(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[key] = base::to_json_value(*value);
}

// The window travels as three top-level keys; anything short of all three
// with their types is no window, not an error.
std::optional<WindowProps> read_window(Json& object) {
  Json* width = base::find_member(object, "width");
  Json* height = base::find_member(object, "height");
  Json* resizable = base::find_member(object, "resizable");
  if (!width || !height || !resizable) return std::nullopt;
  auto w = base::read_u32(*width);
  auto h = base::read_u32(*height);
  auto r = base::read_bool(*resizable);
  if (!w || !h || !r) return std::nullopt;
  return WindowProps{*w, *h, *r};
}

}  // namespace

Json to_json(const CspMetadata& csp) {
  Json out = Json::object();
  write_optional(out, "connectDomains", csp.connect_domains);
  write_optional(out, "resourceDomains", csp.resource_domains);
  write_optional(out, "frameDomains", csp.frame_domains);
  write_optional(out, "baseUriDomains", csp.base_uri_domains);
  return out;
}

Json to_json(const PermissionsMetadata& p) {
  Json out = Json::object();
  if (p.camera) out["camera"] = true;
  if (p.microphone) out["microphone"] = true;
  if (p.geolocation) out["geolocation"] = true;
  if (p.clipboard_write) out["clipboardWrite"] = true;
  return out;
}

Json to_json(const UiMetadata& ui) {
  Json out = Json::object();
  write_optional(out, "csp", ui.csp);
  if (ui.permissions.any()) out["permissions"] = to_json(ui.permissions);
  write_optional(out, "domain", ui.domain);
  write_optional(out, "prefersBorder", ui.prefers_border);
  return out;
}

Json to_json(const ResourceMetadata& meta) {
  Json out = Json::object();
  write_optional(out, "ui", meta.ui);
  return out;
}

namespace {

void write_resource_fields(Json& out, const McpAppResource& r) {
  out["uri"] = r.uri;
  out["name"] = r.name;
  write_optional(out, "description", r.description);
  out["mimeType"] = r.mime_type;
  write_optional(out, "text", r.text);
  write_optional(out, "blob", r.blob);
  write_optional(out, "_meta", r.meta);
}

Result<McpAppResource> read_resource_fields(Json& v) {
  McpAppResource r;
  r.uri = NUVEX_TRY(base::take_required_string(base::find_member(v, "uri"), "uri"));
  r.name = NUVEX_TRY(base::take_required_string(base::find_member(v, "name"), "name"));
  r.description = NUVEX_TRY(base::take_optional_string(base::find_member(v, "description")));
  r.mime_type = NUVEX_TRY(base::take_required_string(base::find_member(v, "mimeType"), "mimeType"));
  r.text = NUVEX_TRY(base::take_optional_string(base::find_member(v, "text")));
  r.blob = NUVEX_TRY(base::take_optional_string(base::find_member(v, "blob")));
  r.meta = NUVEX_TRY(optional_member<ResourceMetadata>(v, "_meta"));
  return r;
}

}  // namespace

Json to_json(const McpAppResource& r) {
  Json out = Json::object();
  write_resource_fields(out, r);
  return out;
}

Json to_json(const WindowProps& w) {
  Json out = Json::object();
  out["width"] = w.width;
  out["height"] = w.height;
  out["resizable"] = w.resizable;
  return out;
}

Json to_json(const NuvexApp& app) {
  Json out = Json::object();
  write_resource_fields(out, app.resource);
  if (!app.mcp_servers.empty()) out["mcpServers"] = app.mcp_servers;
  if (app.window) {
    out["width"] = app.window->width;
    out["height"] = app.window->height;
    out["resizable"] = app.window->resizable;
  }
  write_optional(out, "prd", app.prd);
  if (app.deletable) out["deletable"] = true;
  return out;
}

Result<CspMetadata> from_json(Json& v, Tag<CspMetadata>) {
  NUVEX_TRY(expect_object(v, "struct CspMetadata"));
  CspMetadata csp;
  csp.connect_domains = NUVEX_TRY(optional_member<Strings>(v, "connectDomains"));
  csp.resource_domains = NUVEX_TRY(optional_member<Strings>(v, "resourceDomains"));
  csp.frame_domains = NUVEX_TRY(optional_member<Strings>(v, "frameDomains"));
  csp.base_uri_domains = NUVEX_TRY(optional_member<Strings>(v, "baseUriDomains"));
  return csp;
}

Result<PermissionsMetadata> from_json(Json& v, Tag<PermissionsMetadata>) {
  NUVEX_TRY(expect_object(v, "struct PermissionsMetadata"));
  PermissionsMetadata p;
  p.camera = NUVEX_TRY(base::read_flag(base::find_member(v, "camera")));
  p.microphone = NUVEX_TRY(base::read_flag(base::find_member(v, "microphone")));
  p.geolocation = NUVEX_TRY(base::read_flag(base::find_member(v, "geolocation")));
  p.clipboard_write = NUVEX_TRY(base::read_flag(base::find_member(v, "clipboardWrite")));
  return p;
}

Result<UiMetadata> from_json(Json& v, Tag<UiMetadata>) {
  NUVEX_TRY(expect_object(v, "struct UiMetadata"));
  UiMetadata ui;
  ui.csp = NUVEX_TRY(optional_member<CspMetadata>(v, "csp"));
  if (Json* p = base::find_member(v, "permissions")) ui.permissions = NUVEX_TRY(from_json(*p, Tag<PermissionsMetadata>{}));
  ui.domain = NUVEX_TRY(base::take_optional_string(base::find_member(v, "domain")));
  ui.prefers_border = NUVEX_TRY(optional_member<bool>(v, "prefersBorder"));
  return ui;
}

Result<ResourceMetadata> from_json(Json& v, Tag<ResourceMetadata>) {
  NUVEX_TRY(expect_object(v, "struct ResourceMetadata"));
  ResourceMetadata meta;
  meta.ui = NUVEX_TRY(optional_member<UiMetadata>(v, "ui"));
  return meta;
}

Result<McpAppResource> from_json(Json& v, Tag<McpAppResource>) {
  NUVEX_TRY(expect_object(v, "struct McpAppResource"));
  return read_resource_fields(v);
}

Result<WindowProps> from_json(Json& v, Tag<WindowProps>) {
  NUVEX_TRY(expect_object(v, "struct WindowProps"));
  WindowProps w;
  Json* width = base::find_member(v, "width");
  if (!width) return std::unexpected(base::missing_field("width"));
  w.width = NUVEX_TRY(base::read_u32(*width));
  Json* height = base::find_member(v, "height");
  if (!height) return std::unexpected(base::missing_field("height"));
  w.height = NUVEX_TRY(base::read_u32(*height));
  w.resizable = NUVEX_TRY(base::read_required_bool(base::find_member(v, "resizable"), "resizable"));
  return w;
}

Result<NuvexApp> from_json(Json& v, Tag<NuvexApp>) {
  NUVEX_TRY(expect_object(v, "struct NuvexApp"));
  NuvexApp app;
  app.resource = NUVEX_TRY(read_resource_fields(v));
  if (Json* servers = base::find_member(v, "mcpServers")) app.mcp_servers = NUVEX_TRY(base::read_json_value<Strings>(*servers));
  app.window = read_window(v);
  app.prd = NUVEX_TRY(base::take_optional_string(base::find_member(v, "prd")));
  app.deletable = NUVEX_TRY(base::read_flag(base::find_member(v, "deletable")));
  return app;
}

}  // namespace nuvex::nuvex_apps
