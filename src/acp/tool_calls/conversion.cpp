#include "acp/tool_calls/conversion.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "acp/meta/message_meta.hpp"
#include "core/agents/extension_manager/call.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::acp::tool_calls {

namespace {

using agents::extension_manager::kAcpAwareMetaKey;
using agents::extension_manager::kToolUpdateMetaKey;

constexpr std::size_t kWholeSummaryBytes = 60;
constexpr std::size_t kTruncatedSummaryChars = 57;

constexpr std::string_view kShellKeys[] = {"command", "path", "file",    "query", "url",
                                           "uri",     "name", "pattern", "source"};
constexpr std::string_view kOtherKeys[] = {"path", "file", "command", "query", "url",
                                           "uri",  "name", "pattern", "source"};

std::string blanks_for_underscores(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

std::string argument_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return base::to_compact(value);
}

std::string summarise(std::string_view text) {
  const auto line_feed = text.find('\n');
  std::string_view line = text.substr(0, line_feed);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const bool more = line_feed != std::string_view::npos && line_feed + 1 < text.size();
  if (line.size() <= kWholeSummaryBytes && !more) return std::string(line);
  return conversation::safe_truncate(line, kTruncatedSummaryChars) + "\u2026";
}

std::optional<std::uint32_t> line_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

const Json* meta_member(const std::optional<Json>& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return nullptr;
  auto found = meta->find(std::string(key));
  return found == meta->end() ? nullptr : &*found;
}

acp_sdk::ToolCallContent text_content(std::string text) {
  acp_sdk::TextContent block;
  block.text = std::move(text);
  acp_sdk::ToolCallContentBlock content;
  content.content = std::move(block);
  return content;
}

std::optional<acp_sdk::ContentBlock> convert_content(const mcp::Content& item) {
  return std::visit(
      [](const auto& block) -> std::optional<acp_sdk::ContentBlock> {
        using T = std::decay_t<decltype(block)>;
        if constexpr (std::is_same_v<T, mcp::TextContent>) {
          acp_sdk::TextContent out;
          out.text = block.text;
          return out;
        } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
          acp_sdk::ImageContent out;
          out.data = block.data;
          out.mime_type = block.mime_type;
          return out;
        } else if constexpr (std::is_same_v<T, mcp::EmbeddedResource>) {
          acp_sdk::EmbeddedResource out;
          if (const auto* text = std::get_if<mcp::TextResourceContents>(&block.resource)) {
            acp_sdk::TextResourceContents contents;
            contents.mime_type = text->mime_type;
            contents.text = text->text;
            contents.uri = text->uri;
            out.resource = std::move(contents);
          } else {
            const auto& blob = std::get<mcp::BlobResourceContents>(block.resource);
            acp_sdk::BlobResourceContents contents;
            contents.blob = blob.blob;
            contents.mime_type = blob.mime_type;
            contents.uri = blob.uri;
            out.resource = std::move(contents);
          }
          return out;
        } else {
          // Audio and resource links have no tool-call form.
          return std::nullopt;
        }
      },
      item);
}

std::vector<acp_sdk::ToolCallContent> build_tool_call_content(const std::vector<mcp::Content>& items) {
  std::vector<acp_sdk::ToolCallContent> out;
  for (const auto& item : items)
    if (auto block = convert_content(item)) {
      acp_sdk::ToolCallContentBlock content;
      content.content = std::move(*block);
      out.emplace_back(std::move(content));
    }
  return out;
}

std::vector<acp_sdk::ToolCallLocation> reported_locations(const Json& value) {
  std::vector<acp_sdk::ToolCallLocation> out;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    auto path = element.find("path");
    if (path == element.end() || !path->is_string()) continue;
    acp_sdk::ToolCallLocation location;
    location.path = path->get<std::string>();
    if (auto line = element.find("line"); line != element.end()) location.line = line_number(*line);
    out.push_back(std::move(location));
  }
  return out;
}

// Developer tools say where they worked through their "path" argument.
std::optional<std::vector<acp_sdk::ToolCallLocation>> locations_from_request(const conversation::ToolRequest& request) {
  auto parts = request.tool_name_parts();
  if (!parts || parts->extension_name != std::string_view("developer")) return std::nullopt;
  if (!request.tool_call || !request.tool_call->arguments) return std::nullopt;
  const Json& arguments = *request.tool_call->arguments;
  if (!arguments.is_object()) return std::nullopt;
  auto path = arguments.find("path");
  if (path == arguments.end() || !path->is_string()) return std::nullopt;
  acp_sdk::ToolCallLocation location;
  location.path = path->get<std::string>();
  if (parts->tool_name == "write" || parts->tool_name == "edit") {
    location.line = 1;
  } else if (parts->tool_name == "read") {
    if (auto line = arguments.find("line"); line != arguments.end()) location.line = line_number(*line);
  } else {
    return std::nullopt;
  }
  return std::vector<acp_sdk::ToolCallLocation>{std::move(location)};
}

}  // namespace

acp_sdk::ToolCallUpdate make_tool_call_update(std::string tool_call_id, ToolCallUpdateFields fields,
                                              std::optional<Json> meta) {
  acp_sdk::ToolCallUpdate update;
  update.tool_call_id = std::move(tool_call_id);
  update.kind = fields.kind;
  update.status = fields.status;
  update.title = std::move(fields.title);
  update.content = std::move(fields.content);
  update.locations = std::move(fields.locations);
  update.raw_input = std::move(fields.raw_input);
  update.raw_output = std::move(fields.raw_output);
  update.meta = std::move(meta);
  return update;
}

std::string default_tool_title(std::string_view tool_name, const std::optional<Json>& arguments) {
  const auto parts = conversation::ToolNameParts::from(tool_name);
  std::string title = parts.extension_name ? blanks_for_underscores(*parts.extension_name) + ": " +
                                                 blanks_for_underscores(parts.tool_name)
                                           : blanks_for_underscores(parts.tool_name);
  if (!arguments || !arguments->is_object()) return title;
  const bool shell = tool_name == "shell" || tool_name == "developer__shell";
  for (std::string_view key :
       shell ? std::span<const std::string_view>(kShellKeys) : std::span<const std::string_view>(kOtherKeys)) {
    auto found = arguments->find(std::string(key));
    if (found == arguments->end()) continue;
    std::string text = argument_text(*found);
    if (text.empty()) continue;
    return title + " \u00b7 " + summarise(text);
  }
  return title;
}

acp_sdk::ToolCall build_initial_tool_call_with_message_meta(const conversation::ToolRequest& request,
                                                            const conversation::Message& message,
                                                            bool use_generated_title) {
  const bool parsed = request.tool_call.has_value();
  const std::string tool_name = parsed ? request.tool_call->name : std::string("error");
  std::optional<Json> arguments = parsed ? request.tool_call->arguments : std::nullopt;

  std::string title = default_tool_title(tool_name, arguments);
  if (use_generated_title)
    if (auto generated = request.generated_title()) title = std::move(*generated);

  Json meta = Json::object();
  if (parsed) {
    Json tool_call = Json::object();
    tool_call["toolName"] = tool_name;
    if (auto parts = request.tool_name_parts(); parts && parts->extension_name)
      tool_call["extensionName"] = std::string(*parts->extension_name);
    meta["nuvex"] = Json{{"toolCall", std::move(tool_call)}};
  }
  message_meta::extend_message_meta(meta, message, message.metadata.steer);

  acp_sdk::ToolCall call;
  call.tool_call_id = request.id;
  call.title = std::move(title);
  call.kind = acp_sdk::ToolKind::Other;
  call.status = acp_sdk::ToolCallStatus::Pending;
  call.raw_input = std::move(arguments);
  call.meta = std::move(meta);
  return call;
}

ToolCallUpdateFields tool_call_update_fields_from_response(const conversation::ToolResponse& response,
                                                           const conversation::ToolRequest* request, bool replay) {
  ToolCallUpdateFields fields;
  if (!response.tool_result) {
    fields.status = acp_sdk::ToolCallStatus::Failed;
    fields.content = std::vector<acp_sdk::ToolCallContent>{text_content(response.tool_result.error().message)};
  } else {
    const mcp::CallToolResult& result = *response.tool_result;
    const bool is_error = result.is_error == true;
    fields.status = is_error ? acp_sdk::ToolCallStatus::Failed : acp_sdk::ToolCallStatus::Completed;
    fields.raw_output = result.structured_content;
    const Json* aware = meta_member(result.meta, kAcpAwareMetaKey);
    const bool acp_aware = aware && aware->is_boolean() && aware->get<bool>();
    if (acp_aware && !is_error && !replay) return fields;
    fields.content = build_tool_call_content(result.content);
    if (acp_aware) return fields;
    if (const Json* reported = meta_member(result.meta, kToolLocationsKey); reported && reported->is_array()) {
      auto locations = reported_locations(*reported);
      if (!locations.empty()) {
        fields.locations = std::move(locations);
        return fields;
      }
    }
  }
  if (request) fields.locations = locations_from_request(*request);
  return fields;
}

std::optional<Json> trusted_update_meta(const conversation::ToolResponse& response) {
  if (!response.tool_result) return std::nullopt;
  const Json* update = meta_member(response.tool_result->meta, kToolUpdateMetaKey);
  if (!update) return std::nullopt;
  return Json{{"nuvex", *update}};
}

acp_sdk::ToolCallUpdate build_permission_tool_call_update(std::string tool_call_id, std::string_view tool_name,
                                                          const Json& arguments,
                                                          const std::optional<std::string>& prompt) {
  ToolCallUpdateFields fields;
  fields.kind = acp_sdk::ToolKind::Other;
  fields.status = acp_sdk::ToolCallStatus::Pending;
  fields.title = default_tool_title(tool_name, arguments);
  fields.raw_input = arguments;
  if (prompt) fields.content = std::vector<acp_sdk::ToolCallContent>{text_content(*prompt)};
  return make_tool_call_update(std::move(tool_call_id), std::move(fields));
}

mcp::CallToolResult AcpAwareToolMeta::with_acp_aware_meta(mcp::CallToolResult result) {
  result.meta = Json{{std::string(kAcpAwareMetaKey), true}};
  return result;
}

std::vector<mcp::Role> mcp_audience_annotations(const std::vector<acp_sdk::Role>& roles) {
  std::vector<mcp::Role> out;
  out.reserve(roles.size());
  for (auto role : roles) out.push_back(role == acp_sdk::Role::Assistant ? mcp::Role::Assistant : mcp::Role::User);
  return out;
}

}  // namespace nuvex::acp::tool_calls
