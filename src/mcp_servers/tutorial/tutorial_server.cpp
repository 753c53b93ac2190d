#include "mcp_servers/tutorial/tutorial_server.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "mcp_servers/common/server_identity.hpp"
#include "mcp_servers/tutorial/tutorial_files.hpp"

namespace nuvex::mcp_servers::tutorial {

namespace {

using base::Json;

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view stem(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

mcp::ServerTool load_tutorial_tool() {
  mcp::ServerTool tool;
  tool.tool.name = "load_tutorial";
  tool.tool.description =
      "Load a specific tutorial by name. The tutorial will be returned as markdown content that provides step by step "
      "instructions.";
  tool.tool.input_schema = Json{
      {"type", "object"},
      {"description", "Parameters for the load_tutorial tool"},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description", "Name of the tutorial to load, e.g. 'getting-started' or 'developer-mcp'"}}}}},
      {"required", {"name"}}};
  tool.call = [](const Json& arguments, mcp::ServerRequestContext&) -> base::Expected<mcp::CallToolResult,
                                                                                        mcp::ErrorData> {
    auto name = arguments.find("name");
    if (name == arguments.end() || !name->is_string())
      return std::unexpected(mcp::ErrorData{-32602, name == arguments.end() ? "missing field `name`"
                                                                            : "invalid type for `name`, expected a string",
                                            std::nullopt});
    const std::string& wanted = name->get_ref<const std::string&>();
    const std::string file_name = wanted + ".md";
    const auto files = tutorial_files();
    const auto found = std::ranges::find(files, std::string_view(file_name), &TutorialFile::name);
    if (found == files.end())
      return std::unexpected(
          mcp::ErrorData{mcp::kInternalErrorCode, "Could not locate tutorial '" + wanted + "'", std::nullopt});
    mcp::Annotations for_the_model;
    for_the_model.audience = std::vector<mcp::Role>{mcp::Role::Assistant};
    mcp::CallToolResult result;
    result.content.push_back(mcp::TextContent{base::to_valid_utf8(found->text), std::nullopt, for_the_model});
    return result;
  };
  return tool;
}

}  // namespace

std::string instructions() {
  std::string list;
  for (const TutorialFile& file : tutorial_files()) {
    list += "- ";
    list += base::to_valid_utf8(stem(file.name));
    list += ": ";
    list += first_line(file.text);
    list += "\n";
  }
  return "Because the tutorial extension is enabled, be aware that the user may be new to using nuvex\n"
         "or looking for help with specific features. Proactively offer relevant tutorials when appropriate.\n"
         "\n"
         "Available tutorials:\n" +
         list +
         "\n"
         "The specific content of the tutorial are available in by running load_tutorial.\n"
         "To run through a tutorial, make sure to be interactive with the user. Don't run more than\n"
         "a few related tool calls in a row. Make sure to prompt the user for understanding and participation.\n"
         "\n"
         "**Important**: Make sure that you provide guidance or info *before* you run commands, as the command will\n"
         "run immediately for the user. For example while running a game tutorial, let the user know what to expect\n"
         "before you run a command to start the game itself.\n";
}

mcp::ServerDefinition make_server() {
  mcp::ServerDefinition def;
  def.server_info = server_info("nuvex-tutorial");
  def.instructions = instructions();
  def.tools.push_back(load_tutorial_tool());
  return def;
}

}  // namespace nuvex::mcp_servers::tutorial
