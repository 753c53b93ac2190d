#pragma once

// The developer extension: the in-process client that lets the model write
// and edit files, list directory trees, read images and run shell commands.
// It declares the five tools, reads each call's arguments into the tool's
// record and hands the call to the tool; every failure comes back in band.
// The ACP server builds one per session and reads its own file tools'
// arguments with `parse_args`.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "core/tools/context.hpp"
#include "core/tools/developer/edit.hpp"
#include "core/tools/developer/image.hpp"
#include "core/tools/developer/shell.hpp"
#include "core/tools/developer/tree.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::developer {

// The extension's instructions, 785 characters.
extern const std::string_view kDeveloperInstructions;

// The five declarations in listing order: write, edit, shell, tree,
// read_image. The shell's description names `shell_display_name`.
std::vector<mcp::Tool> developer_tools(std::string_view shell_display_name);

class DeveloperClient : public PlatformClient {
 public:
  // Fails only when the shell tool cannot make its overflow folder.
  static base::Result<std::shared_ptr<DeveloperClient>> create(PlatformExtensionContext context,
                                                               ShellToolOptions shell_options = {});
  // With an image tool of the caller's (tests that serve images on loopback).
  static base::Result<std::shared_ptr<DeveloperClient>> create(PlatformExtensionContext context,
                                                               ShellToolOptions shell_options,
                                                               std::shared_ptr<const ImageTool> image);

  // "Missing arguments" when there are none; "Failed to parse arguments: "
  // and the reader's text when they do not fit the record.
  template <class T>
  static base::Expected<T, std::string> parse_args(const std::optional<base::Json>& arguments) {
    if (!arguments) return std::unexpected(std::string("Missing arguments"));
    base::Json copy = *arguments;
    auto parsed = from_json(copy, base::Tag<T>{});
    if (!parsed) return std::unexpected("Failed to parse arguments: " + parsed.error().message());
    return std::move(*parsed);
  }

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

 private:
  DeveloperClient(std::shared_ptr<ShellTool> shell, std::shared_ptr<const ImageTool> image);

  std::shared_ptr<ShellTool> shell_;
  std::shared_ptr<const EditTools> edit_ = std::make_shared<const EditTools>();
  std::shared_ptr<const TreeTool> tree_ = std::make_shared<const TreeTool>();
  std::shared_ptr<const ImageTool> image_;
};

// The table row's factory: no client when the shell tool cannot be made.
std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context);

}  // namespace nuvex::tools::developer
