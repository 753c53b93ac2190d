#include "mcp_servers/memory/memory_server.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mcp_servers/common/server_identity.hpp"

namespace nuvex::mcp_servers::memory {

namespace {

using base::Json;
using ToolAnswer = base::Expected<mcp::CallToolResult, mcp::ErrorData>;

mcp::ErrorData invalid_params(std::string message) { return {-32602, std::move(message), std::nullopt}; }

mcp::ErrorData to_error(StoreError e) {
  return {e.invalid_input ? -32602 : mcp::kInternalErrorCode, std::move(e.message), std::nullopt};
}

mcp::CallToolResult text_result(std::string text) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  return result;
}

// The arguments of one call, read as the tool's parameter record.
class Arguments {
 public:
  explicit Arguments(const Json& json) : json_(json) {}

  base::Expected<std::string, mcp::ErrorData> string(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return std::unexpected(invalid_params(base::missing_field(key).message()));
    if (!value->is_string()) return std::unexpected(invalid_params(base::invalid_type(*value, "a string").message()));
    return value->get<std::string>();
  }

  base::Expected<bool, mcp::ErrorData> boolean(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return std::unexpected(invalid_params(base::missing_field(key).message()));
    if (!value->is_boolean()) return std::unexpected(invalid_params(base::invalid_type(*value, "a boolean").message()));
    return value->get<bool>();
  }

  // Missing or null reads as empty.
  base::Expected<std::vector<std::string>, mcp::ErrorData> strings(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::vector<std::string>();
    if (!value->is_array()) return std::unexpected(invalid_params(base::invalid_type(*value, "a sequence").message()));
    std::vector<std::string> out;
    for (const Json& item : *value) {
      if (!item.is_string()) return std::unexpected(invalid_params(base::invalid_type(item, "a string").message()));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  const Json* find(std::string_view key) const {
    if (!json_.is_object()) return nullptr;
    auto it = json_.find(key);
    return it == json_.end() ? nullptr : &*it;
  }
  const Json& json_;
};

std::optional<std::filesystem::path> working_dir_of(const mcp::ServerRequestContext& ctx) {
  if (!ctx.meta.is_object()) return std::nullopt;
  auto it = ctx.meta.find("agent-working-dir");
  if (it == ctx.meta.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return std::filesystem::path(it->get<std::string>());
}

MemoryFolder folder_for(bool is_global, const mcp::ServerRequestContext& ctx) {
  return is_global ? global_folder() : local_folder(working_dir_of(ctx));
}

Json object_schema(std::string_view description, Json properties, std::vector<std::string> required) {
  return Json{{"type", "object"},
              {"description", description},
              {"properties", std::move(properties)},
              {"required", std::move(required)}};
}

Json string_property(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }
Json bool_property(std::string_view description) { return Json{{"type", "boolean"}, {"description", description}}; }

mcp::ServerTool tool(std::string name, std::string description, Json schema,
                     std::function<ToolAnswer(const Arguments&, mcp::ServerRequestContext&)> body) {
  mcp::ServerTool t;
  t.tool.name = std::move(name);
  t.tool.description = std::move(description);
  t.tool.input_schema = std::move(schema);
  t.call = [body = std::move(body)](const Json& arguments, mcp::ServerRequestContext& ctx) {
    return body(Arguments(arguments), ctx);
  };
  return t;
}

std::vector<mcp::ServerTool> tools() {
  std::vector<mcp::ServerTool> all;
  all.push_back(tool(
      "remember_memory", "Stores a memory with optional tags in a specified category",
      object_schema("Parameters for the remember_memory tool",
                    {{"category", string_property("The category to store the memory in")},
                     {"data", string_property("The data to remember")},
                     {"tags",
                      {{"type", "array"},
                       {"items", {{"type", "string"}}},
                       {"default", Json::array()},
                       {"description", "Optional tags for the memory"}}},
                     {"is_global", bool_property("Whether to store globally or locally")}},
                    {"category", "data", "is_global"}),
      [](const Arguments& args, mcp::ServerRequestContext& ctx) -> ToolAnswer {
        const auto category = NUVEX_TRY(args.string("category"));
        const auto data = NUVEX_TRY(args.string("data"));
        const auto tags = NUVEX_TRY(args.strings("tags"));
        const bool is_global = NUVEX_TRY(args.boolean("is_global"));
        if (data.empty()) return std::unexpected(invalid_params("Data must not be empty when remembering a memory"));
        if (auto stored = remember(folder_for(is_global, ctx), category, data, tags); !stored)
          return std::unexpected(to_error(std::move(stored.error())));
        return text_result("Stored memory in category: " + category);
      }));
  all.push_back(tool(
      "retrieve_memories", "Retrieves all memories from a specified category",
      object_schema("Parameters for the retrieve_memories tool",
                    {{"category", string_property("The category to retrieve memories from (use \"*\" for all)")},
                     {"is_global", bool_property("Whether to retrieve from global or local storage")}},
                    {"category", "is_global"}),
      [](const Arguments& args, mcp::ServerRequestContext& ctx) -> ToolAnswer {
        const auto category = NUVEX_TRY(args.string("category"));
        const bool is_global = NUVEX_TRY(args.boolean("is_global"));
        const auto folder = folder_for(is_global, ctx);
        auto memories = category == "*" ? retrieve_all(folder) : retrieve(folder, category);
        if (!memories) return std::unexpected(to_error(std::move(memories.error())));
        return text_result("Retrieved memories: " + debug_map(*memories));
      }));
  all.push_back(tool(
      "remove_memory_category", "Removes all memories within a specified category",
      object_schema("Parameters for the remove_memory_category tool",
                    {{"category", string_property("The category to remove (use \"*\" for all)")},
                     {"is_global", bool_property("Whether to remove from global or local storage")}},
                    {"category", "is_global"}),
      [](const Arguments& args, mcp::ServerRequestContext& ctx) -> ToolAnswer {
        const auto category = NUVEX_TRY(args.string("category"));
        const bool is_global = NUVEX_TRY(args.boolean("is_global"));
        const auto folder = folder_for(is_global, ctx);
        if (category == "*") {
          if (auto cleared = clear_all(folder); !cleared) return std::unexpected(to_error(std::move(cleared.error())));
          return text_result(std::string("Cleared all memory ") + (is_global ? "global" : "local") + " categories");
        }
        if (auto cleared = clear_memory(folder, category); !cleared)
          return std::unexpected(to_error(std::move(cleared.error())));
        return text_result("Cleared memories in category: " + category);
      }));
  all.push_back(tool(
      "remove_specific_memory", "Removes a specific memory within a specified category",
      object_schema("Parameters for the remove_specific_memory tool",
                    {{"category", string_property("The category containing the memory")},
                     {"memory_content", string_property("The content of the memory to remove")},
                     {"is_global", bool_property("Whether to remove from global or local storage")}},
                    {"category", "memory_content", "is_global"}),
      [](const Arguments& args, mcp::ServerRequestContext& ctx) -> ToolAnswer {
        const auto category = NUVEX_TRY(args.string("category"));
        const auto content = NUVEX_TRY(args.string("memory_content"));
        const bool is_global = NUVEX_TRY(args.boolean("is_global"));
        // Empty text is found in every entry: it would wipe the category.
        if (content.empty())
          return std::unexpected(invalid_params("Memory content must not be empty when removing a memory"));
        if (auto removed = remove_specific(folder_for(is_global, ctx), category, content); !removed)
          return std::unexpected(to_error(std::move(removed.error())));
        return text_result("Removed specific memory from category: " + category);
      }));
  return all;
}

bool escaped_in_debug_form(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return true;
  if (cp < 0x7f) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME: return true;
    default: return false;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = base::decode_code_point(text, pos);
    const std::string_view bytes = text.substr(pos, decoded.size);
    pos += decoded.size;
    switch (decoded.value) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (escaped_in_debug_form(decoded.value)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.value));
    } else {
      out += bytes;
    }
  }
  out += '"';
}

}  // namespace

std::string debug_map(const MemoryMap& map) {
  std::string out = "{";
  bool first_entry = true;
  for (const auto& [key, lines] : map) {
    if (!first_entry) out += ", ";
    first_entry = false;
    append_quoted(out, key);
    out += ": [";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += ", ";
      append_quoted(out, lines[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string instructions(const MemoryFolder& global) {
  std::string text =
      "This extension stores and retrieves categorized information with tagging support.\n"
      "\n"
      "Storage:\n"
      "- Local: .nuvex/memory/ (project-specific)\n"
      "- Global: " +
      global.path().native() +
      "/ (user-wide)\n"
      "\n"
      "Save proactively when users share preferences, project configurations, workflow patterns or recurring\n"
      "commands. Always confirm with the user before saving.\n"
      "Suggest relevant categories and tags, and clarify the storage scope (local vs global).\n"
      "\n"
      "Use category \"*\" with retrieve_memories or remove_memory_category to access all entries.\n"
      "\n\n"
      "**Here are the user's currently saved memories:**\n"
      "Please keep this information in mind when answering future questions.\n"
      "Do not bring up memories unless relevant.\n"
      "Note: if the user has not saved any memories, this section will be empty.\n"
      "Note: if the user removes a memory that was previously loaded into the system, please remove it from the "
      "system instructions.\n";
  auto saved = retrieve_all(global);
  if (saved && !saved->empty()) {
    text += "\n\nGlobal Memories:\n";
    for (const auto& [category, lines] : *saved) {
      text += "\nCategory: " + category + "\n";
      for (const auto& line : lines) text += "- " + line + "\n";
    }
  }
  return text;
}

mcp::ServerDefinition make_server() {
  mcp::ServerDefinition def;
  def.server_info = server_info("nuvex-memory");
  def.instructions = instructions(global_folder());
  def.tools = tools();
  return def;
}

}  // namespace nuvex::mcp_servers::memory
