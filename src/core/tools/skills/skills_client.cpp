#include "core/tools/skills/skills_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "core/skills/arguments.hpp"
#include "core/skills/discovery.hpp"
#include "core/skills/supporting_files.hpp"
#include "store/config/config.hpp"

namespace nuvex::tools::skills {

namespace {

namespace fs = std::filesystem;
using protocol_types::SourceEntry;
using protocol_types::SourceType;

constexpr std::string_view kToolName = "load_skill";
constexpr std::string_view kDescription =
    "Load a skill's full content into your context so you can follow its instructions.\n\n"
    "Skills are listed in your system instructions. When you need to use one, load it first to get the detailed "
    "instructions.\n\n"
    "Examples:\n"
    "- load_skill(name: \"gdrive\") \u2192 Loads the gdrive skill instructions\n"
    "- load_skill(name: \"my-skill\", args: \"the arguments for the skill\") \u2192 Loads a skill with arguments\n"
    "- load_skill(name: \"my-skill/template.md\") \u2192 Loads a supporting file";
constexpr std::size_t kMaxSuggestions = 3;
constexpr std::size_t kMaxListedFiles = 10;

std::vector<SourceEntry> discover(const std::optional<fs::path>& project) {
  return nuvex::skills::discover_skills_with_config(project, config::Config::global());
}

std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

// The file's path below `folder` in "/" form; none outside it.
std::optional<std::string> relative_inside(const fs::path& file, const fs::path& folder) {
  auto p = file.begin();
  for (auto b = folder.begin(); b != folder.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == file.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != file.end(); ++p) rest /= *p;
  if (rest.empty()) return std::nullopt;
  return slashed(base::to_valid_utf8(rest.generic_string()));
}

mcp::CallToolResult load_file(const SourceEntry& skill, std::string_view file, const std::string& requested) {
  std::error_code ec;
  const auto folder = fs::canonical(fs::path(skill.path), ec);
  if (ec) return error_result(fmt::format("Failed to resolve '{}': {}", skill.name, ec.message()));
  std::vector<std::string> available;
  for (const auto& supporting : skill.supporting_files) {
    auto relative = relative_inside(fs::path(supporting), fs::path(skill.path));
    if (!relative) continue;
    if (*relative == file) {
      auto text = nuvex::skills::load_supporting_file(folder, fs::path(*relative), requested);
      if (!text) return error_result(fmt::format("Failed to read '{}': {}", requested, text.error().message()));
      return text_result(std::move(*text));
    }
    available.push_back(std::move(*relative));
  }
  if (available.empty()) return error_result(fmt::format("Skill '{}' has no supporting files.", skill.name));
  if (available.size() > kMaxListedFiles) available.resize(kMaxListedFiles);
  return error_result(fmt::format("File '{}' not found. Available: {}", requested, fmt::join(available, ", ")));
}

}  // namespace

SkillsClient::SkillsClient()
    : PlatformClient({.name = "skills", .title = "Skills", .capabilities = base::Json::object()}) {}

mcp_client::ServiceResult<mcp::ListToolsResult> SkillsClient::list_tools(const std::string&, std::optional<std::string>,
                                                                         const base::CancellationToken&) {
  mcp::Tool tool;
  tool.name = std::string(kToolName);
  tool.description = std::string(kDescription);
  tool.input_schema = base::Json{
      {"type", "object"},
      {"required", base::Json::array({"name"})},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description", "Name of the skill to load. Use \"skill-name/path\" to load a supporting file."}}},
        {"args", {{"type", "string"}, {"description", "Optional arguments to provide when loading the skill."}}}}}};
  mcp::ListToolsResult result;
  result.tools.push_back(std::move(tool));
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> SkillsClient::call_tool(const ToolCallContext& context,
                                                                       const std::string& name,
                                                                       std::optional<base::Json> arguments,
                                                                       const base::CancellationToken&) {
  if (name != kToolName) return error_result("Unknown tool: " + name);
  std::string requested;
  if (arguments && arguments->is_object()) {
    if (auto it = arguments->find("name"); it != arguments->end() && it->is_string())
      requested = it->get<std::string>();
  }
  if (requested.empty()) return error_result("Missing required parameter: name");
  std::optional<std::string> args;
  if (auto it = arguments->find("args"); it != arguments->end() && it->is_string()) args = it->get<std::string>();

  std::optional<fs::path> working = context.working_dir;
  if (!working) {
    std::error_code ec;
    working = fs::current_path(ec);
    if (ec) working = fs::path();
  }
  const auto skills = discover(working);

  for (const auto& skill : skills) {
    if (skill.name != requested) continue;
    auto text = nuvex::skills::loaded_skill_context_with_args(skill, args);
    if (!text) return error_result("Failed to parse skill arguments: " + text.error().message());
    return text_result(std::move(*text));
  }
  if (const auto slash = requested.find('/'); slash != std::string::npos) {
    const std::string skill_name = requested.substr(0, slash);
    const std::string file = slashed(requested.substr(slash + 1));
    for (const auto& skill : skills)
      if (skill.name == skill_name) return load_file(skill, file, requested);
  }
  const std::string wanted = base::to_lower(requested);
  std::vector<std::string> suggestions;
  for (const auto& skill : skills) {
    if (suggestions.size() == kMaxSuggestions) break;
    const std::string lower = base::to_lower(skill.name);
    if (lower.find(wanted) != std::string::npos || wanted.find(lower) != std::string::npos)
      suggestions.push_back(skill.name);
  }
  if (suggestions.empty()) return error_result(fmt::format("Skill '{}' not found.", requested));
  return error_result(fmt::format("Skill '{}' not found. Did you mean: {}?", requested, fmt::join(suggestions, ", ")));
}

std::optional<std::string> SkillsClient::get_instructions(const std::string&, const std::string& working_dir) const {
  auto skills = discover(working_dir.empty() ? std::nullopt : std::optional(fs::path(working_dir)));
  std::erase_if(skills,
                [](const SourceEntry& s) { return s.type != SourceType::Skill && s.type != SourceType::BuiltinSkill; });
  if (skills.empty()) return std::nullopt;
  std::ranges::stable_sort(skills, [](const SourceEntry& a, const SourceEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  std::string text =
      "\n\nYou have these skills at your disposal, when it is clear they can help you solve a problem or you are asked "
      "to use them:";
  for (const auto& skill : skills) text += fmt::format("\n\u2022 {} - {}", skill.name, skill.description);
  return text;
}

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext&) {
  return std::make_shared<SkillsClient>();
}

}  // namespace nuvex::tools::skills
