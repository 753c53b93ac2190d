#include "core/tools/developer/developer_client.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "core/tools/context.hpp"
#include "core/tools/developer/shell_selection.hpp"
#include "core/tools/developer/visible_text.hpp"

namespace nuvex::tools::developer {

using base::Json;

const std::string_view kDeveloperInstructions =
    "Use the developer extension to build software and operate a terminal.\n"
    "\n"
    "Make sure to use the tools *efficiently* - reading all the content you need in as few\n"
    "iterations as possible and then making the requested edits or running commands. You are\n"
    "responsible for managing your context window, and to minimize unnecessary turns which\n"
    "cost the user money.\n"
    "\n"
    "For editing software, prefer the flow of using tree to understand the codebase structure\n"
    "and file sizes. When you need to search, prefer rg which correctly respects gitignored\n"
    "content. Then use cat or sed to gather the context you need, always reading before editing.\n"
    "Use write and edit to efficiently make changes. Test and verify as appropriate.\n"
    "\n"
    "When running Python scripts or commands, always use `python3` instead of `python`.\n";

namespace {

mcp::Tool declare(std::string name, std::string description, Json input_schema, const ToolHints& hints) {
  mcp::Tool tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.input_schema = std::move(input_schema);
  tool.annotations = tool_annotations(hints);
  return tool;
}

std::string shell_description(std::string_view display_name) {
  std::string text = "Execute a shell command in the current dir. Commands run under `";
  text += display_name;
  text += "` (set NUVEX_SHELL to override) - write command strings in that shell's syntax.";
  if (display_name == "cmd")
    text +=
        " Commands must be on a single line \u2014 cmd.exe silently truncates at the first newline. Use `&` to chain "
        "(e.g. `echo a & echo b`) or set NUVEX_SHELL=powershell for multi-line support.";
  text +=
      " Returns an object with stdout and stderr as separate fields. The output of each stream is limited to up to "
      "2000 lines, and longer outputs will be saved to a temporary file.";
  return text;
}

// Generated once per thread and copied out after.
const Json& shell_output_schema() {
  thread_local const Json schema = ShellOutput::schema();
  return schema;
}

mcp::CallToolResult failure(const std::string& message) { return visible_result("Error: " + message, true); }

}  // namespace

std::vector<mcp::Tool> developer_tools(std::string_view shell_display_name) {
  std::vector<mcp::Tool> tools;
  tools.push_back(declare("write",
                          "Create a new file or overwrite an existing file. Creates parent directories if needed.",
                          FileWriteParams::schema(), {.title = "Write", .destructive = true}));
  tools.push_back(declare("edit",
                          "Edit a file by finding and replacing text. The before text must match exactly and uniquely. "
                          "Use empty after text to delete.",
                          FileEditParams::schema(), {.title = "Edit", .destructive = true}));
  mcp::Tool shell = declare("shell", shell_description(shell_display_name), ShellParams::schema(),
                            {.title = "Shell", .destructive = true, .open_world = true});
  shell.output_schema = shell_output_schema();
  tools.push_back(std::move(shell));
  tools.push_back(declare("tree", "List a directory tree with line counts. Traversal respects .gitignore rules.",
                          TreeParams::schema(), {.title = "Tree", .read_only = true, .idempotent = true}));
  tools.push_back(declare("read_image",
                          "Read an image from a local file path or http(s) URL and return it as image content for the "
                          "model to inspect. Supports png, jpeg, gif, and webp.",
                          image_read_params_schema(), {.title = "Read Image", .idempotent = true, .open_world = true}));
  return tools;
}

base::Result<std::shared_ptr<DeveloperClient>> DeveloperClient::create(PlatformExtensionContext context,
                                                                       ShellToolOptions shell_options) {
  return create(std::move(context), std::move(shell_options), std::make_shared<const ImageTool>());
}

base::Result<std::shared_ptr<DeveloperClient>> DeveloperClient::create(PlatformExtensionContext context,
                                                                       ShellToolOptions shell_options,
                                                                       std::shared_ptr<const ImageTool> image) {
  const bool probe = context.login_path_probe;
  // The client keeps nothing of the context.
  context = {};
  auto shell = NUVEX_TRY(ShellTool::create(probe, std::move(shell_options)));
  return std::shared_ptr<DeveloperClient>(new DeveloperClient(std::move(shell), std::move(image)));
}

DeveloperClient::DeveloperClient(std::shared_ptr<ShellTool> shell, std::shared_ptr<const ImageTool> image)
    : PlatformClient({.name = "developer", .title = "Developer", .instructions = std::string(kDeveloperInstructions)}),
      shell_(std::move(shell)),
      image_(std::move(image)) {}

mcp_client::ServiceResult<mcp::ListToolsResult> DeveloperClient::list_tools(const std::string&,
                                                                            std::optional<std::string>,
                                                                            const base::CancellationToken&) {
  mcp::ListToolsResult result;
  result.tools = developer_tools(shell_display_name());
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> DeveloperClient::call_tool(const ToolCallContext& context,
                                                                          const std::string& name,
                                                                          std::optional<Json> arguments,
                                                                          const base::CancellationToken& token) {
  const std::optional<std::filesystem::path>& cwd = context.working_dir;
  if (name == "write") {
    auto params = parse_args<FileWriteParams>(arguments);
    if (!params) return failure(params.error());
    return edit_->file_write_with_cwd(*params, cwd);
  }
  if (name == "edit") {
    auto params = parse_args<FileEditParams>(arguments);
    if (!params) return failure(params.error());
    return edit_->file_edit_with_cwd(*params, cwd);
  }
  if (name == "shell") {
    auto params = parse_args<ShellParams>(arguments);
    if (!params) return ShellTool::error_result("Error: " + params.error());
    return shell_->shell_with_cwd_and_emitter(*params, token, cwd, context.session_id, context.notification_emitter);
  }
  if (name == "tree") {
    auto params = parse_args<TreeParams>(arguments);
    if (!params) return failure(params.error());
    return tree_->tree_with_cwd(*params, cwd);
  }
  if (name == "read_image") {
    auto params = parse_args<ImageReadParams>(arguments);
    if (!params) return failure(params.error());
    return image_->image_read_with_cwd(*params, cwd);
  }
  return failure("Unknown tool: " + name);
}

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  auto client = DeveloperClient::create(context);
  if (!client) {
    base::log::warn("Failed to start the developer extension: " + client.error().message());
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace nuvex::tools::developer
