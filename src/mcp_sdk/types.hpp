#pragma once

// Content, tool-call and error records of the Model Context Protocol, in the
// JSON forms the protocol gives them. Members this program does not interpret
// (`_meta`, structured content, ...) are carried through unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::mcp {

using base::Json;
using base::Result;
using base::Tag;

enum class Role { User, Assistant };  // "user", "assistant"

struct Annotations {
  std::optional<std::vector<Role>> audience;   // "audience"
  std::optional<double> priority;              // "priority"
  std::optional<std::string> last_modified;    // "lastModified"
  bool operator==(const Annotations&) const = default;
};

struct TextContent {
  std::string text;
  std::optional<Json> meta;                // "_meta"
  std::optional<Annotations> annotations;
  bool operator==(const TextContent&) const = default;
};

struct ImageContent {
  std::string data;       // Base64
  std::string mime_type;  // "mimeType"
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  std::string data;
  std::string mime_type;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  bool operator==(const AudioContent&) const = default;
};

struct TextResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::string text;
  std::optional<Json> meta;
  bool operator==(const TextResourceContents&) const = default;
};

struct BlobResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::string blob;  // Base64
  std::optional<Json> meta;
  bool operator==(const BlobResourceContents&) const = default;
};

using ResourceContents = std::variant<TextResourceContents, BlobResourceContents>;

struct EmbeddedResource {
  ResourceContents resource;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  bool operator==(const EmbeddedResource&) const = default;
};

struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;
  std::optional<Json> icons;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
  bool operator==(const ResourceLink&) const = default;
};

// Tagged by "type": "text", "image", "audio", "resource", "resource_link".
using Content = std::variant<TextContent, ImageContent, AudioContent, EmbeddedResource, ResourceLink>;

// Annotations of a content item, when it has any.
const std::optional<Annotations>& annotations_of(const Content& c);

struct CallToolRequestParams {
  std::optional<Json> meta;             // "_meta"
  std::string name;
  std::optional<Json> arguments;        // always a JSON object when present
  std::optional<Json> input_responses;  // "inputResponses"
  std::optional<Json> request_state;    // "requestState"
  bool operator==(const CallToolRequestParams&) const = default;
};

struct CallToolResult {
  std::optional<std::string> result_type;  // "resultType"
  std::vector<Content> content;
  std::optional<Json> structured_content;  // "structuredContent"
  std::optional<bool> is_error;            // "isError"
  std::optional<Json> meta;                // "_meta"
  bool operator==(const CallToolResult&) const = default;
};

// The protocol's error value.
struct ErrorData {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
  bool operator==(const ErrorData&) const = default;

  // "<code>: <message>", then "(<compact data>)" when data is present.
  std::string display() const;
};

inline constexpr std::int32_t kInternalErrorCode = -32603;

// A tool as a server lists it. The schemas and annotations are passed to
// models and front ends as they came.
struct Tool {
  std::string name;
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  Json input_schema = Json::object();     // "inputSchema", an object
  std::optional<Json> output_schema{};    // "outputSchema", an object
  std::optional<Json> annotations{};      // an object
  std::optional<Json> icons{};            // a sequence
  std::optional<Json> meta{};             // "_meta"
  bool operator==(const Tool&) const = default;
};

struct PromptMessage {
  Role role;
  Content content;
  bool operator==(const PromptMessage&) const = default;
};

// Record codec (see base/record.hpp).
Json to_json(Role);
Json to_json(const Annotations&);
Json to_json(const Content&);
Json to_json(const ResourceContents&);
Json to_json(const CallToolRequestParams&);
Json to_json(const CallToolResult&);
Json to_json(const ErrorData&);
Json to_json(const PromptMessage&);
Json to_json(const Tool&);

Result<Role> from_json(Json&, Tag<Role>);
Result<Annotations> from_json(Json&, Tag<Annotations>);
Result<Content> from_json(Json&, Tag<Content>);
Result<TextContent> from_json(Json&, Tag<TextContent>);
Result<ImageContent> from_json(Json&, Tag<ImageContent>);
Result<ResourceContents> from_json(Json&, Tag<ResourceContents>);
Result<CallToolRequestParams> from_json(Json&, Tag<CallToolRequestParams>);
Result<CallToolResult> from_json(Json&, Tag<CallToolResult>);
Result<ErrorData> from_json(Json&, Tag<ErrorData>);
Result<PromptMessage> from_json(Json&, Tag<PromptMessage>);
Result<Tool> from_json(Json&, Tag<Tool>);

// Writes the fields of a text/image content item (without "type") into `out`;
// message blocks share this layout.
void write_fields(Json& out, const TextContent&);
void write_fields(Json& out, const ImageContent&);

}  // namespace nuvex::mcp
