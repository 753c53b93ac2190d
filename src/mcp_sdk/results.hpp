#pragma once

// Result records of the list, read and get methods, read from a server's
// answer. A result that cannot be read as the method's record is "a result of
// another kind" for the caller.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::mcp {

struct ListToolsResult {
  std::vector<Tool> tools;
  std::optional<std::string> next_cursor;  // "nextCursor"
  std::optional<Json> meta;
};

// A listed resource: "uri" and "name" are required; the rest is kept as it
// came for front ends.
struct Resource {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;  // "mimeType"
  Json raw = Json::object();             // the whole record as listed
};

struct ListResourcesResult {
  std::vector<Resource> resources;
  std::optional<std::string> next_cursor;
  std::optional<Json> meta;
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;
  std::optional<Json> meta;
};

struct PromptArgument {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> required;
};

struct Prompt {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<PromptArgument> arguments;
  std::optional<Json> meta;
};

struct ListPromptsResult {
  std::vector<Prompt> prompts;
  std::optional<std::string> next_cursor;
  std::optional<Json> meta;
};

struct GetPromptResult {
  std::optional<std::string> description;
  std::vector<PromptMessage> messages;
  std::optional<Json> meta;
};

// {"contents": [...], "_meta"?}
Json to_json(const ReadResourceResult&);
// {"tools": [...], "nextCursor"?, "_meta"?}; each resource as it was listed.
Json to_json(const ListToolsResult&);
Json to_json(const ListResourcesResult&);
// {"name", "title"?, "description"?, "arguments"? (left out when empty), "_meta"?}
Json to_json(const Prompt&);
Json to_json(const PromptArgument&);

Result<Resource> from_json(Json&, Tag<Resource>);
Result<PromptArgument> from_json(Json&, Tag<PromptArgument>);
Result<Prompt> from_json(Json&, Tag<Prompt>);
Result<ListToolsResult> from_json(Json&, Tag<ListToolsResult>);
Result<ListResourcesResult> from_json(Json&, Tag<ListResourcesResult>);
Result<ReadResourceResult> from_json(Json&, Tag<ReadResourceResult>);
Result<ListPromptsResult> from_json(Json&, Tag<ListPromptsResult>);
Result<GetPromptResult> from_json(Json&, Tag<GetPromptResult>);

}  // namespace nuvex::mcp
