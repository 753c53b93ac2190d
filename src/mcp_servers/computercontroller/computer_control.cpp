#include "mcp_servers/computercontroller/computer_control.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "jsonrpc/peer.hpp"
#include "mcp_servers/computercontroller/cache_path.hpp"
#include "mcp_servers/computercontroller/desktop.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace {

namespace fs = std::filesystem;
namespace codec = base::codec;
using base::Json;

struct ComputerControlParams {
  std::string command;
  bool capture_screenshot = false;
};

constexpr auto kParamsFields = codec::record<ComputerControlParams>(
    "ComputerControlParams", codec::required("command", &ComputerControlParams::command),
    codec::defaulted("capture_screenshot", &ComputerControlParams::capture_screenshot));

constexpr std::string_view kDescription =
    "Desktop control of the X11 display. Pass a subcommand string as `command`.\n"
    "\n"
    "Core workflow: see → click → type\n"
    "1. see — screenshot and the visible windows with their ids (W1, W2, ...) and geometry\n"
    "2. click --on W1 — click the centre of a window (or click --coords 100,200)\n"
    "3. type \"hello\" --return — type text and press enter\n"
    "\n"
    "Key commands: see, image, click, move, type, press, hotkey, scroll, window, clipboard, permissions\n"
    "Targeting: --on W<n>, --coords x,y\n"
    "\n"
    "Set capture_screenshot=true to verify UI state after actions.\n"
    "See extension instructions for full command reference and examples.";

Json input_schema() {
  return Json{
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"title", "ComputerControlParams"},
      {"description", "Parameters for the computer_control tool (X11 desktop control)"},
      {"type", "object"},
      {"properties",
       {{"command",
         {{"description",
           "The desktop subcommand and arguments as a single string.\n"
           "Examples:\n"
           "see\n"
           "click --on W1\n"
           "type \"hello world\" --return\n"
           "hotkey --keys cmd,c\n"
           "move 500,300\n"
           "window list\n"
           "press tab --count 3\n"
           "clipboard --action get"},
          {"type", "string"}}},
        {"capture_screenshot",
         {{"description",
           "Whether to capture and return a screenshot as part of the result.\n"
           "Useful after click/type actions to see the updated UI state."},
          {"type", "boolean"},
          {"default", false}}}}},
      {"required", Json::array({"command"})},
  };
}

std::unexpected<mcp::ErrorData> invalid(std::string message) {
  return std::unexpected(mcp::ErrorData{static_cast<std::int32_t>(jsonrpc::kInvalidParams), std::move(message), {}});
}

std::string limit_output(std::string text) {
  const std::size_t total = base::count_code_points(text);
  if (total <= kMaxOutputChars) return text;
  text.resize(base::code_point_offset(text, kMaxOutputChars));
  return text + fmt::format("\n\n[Output truncated. {} total chars.]", total);
}

// A screenshot that is missing or unreadable is left out, not an error.
std::optional<mcp::ImageContent> image_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  return mcp::ImageContent{base::base64_encode(*bytes), "image/png", {}, {}};
}

ToolResult<mcp::CallToolResult> call(Desktop& desktop, const fs::path& cache_dir, const Json& arguments,
                                     const base::CancellationToken& token) {
  Json copy = arguments;
  auto params = codec::read(kParamsFields, copy);
  if (!params) return invalid(params.error().message());

  // Availability is checked first, so a broken set-up says so whatever the command.
  if (auto ready = desktop.ensure_available(token); !ready) return std::unexpected(std::move(ready).error());

  auto words = base::split_shell_words(params->command, {.carriage_return_is_blank = true});
  if (!words) return invalid("Failed to parse command: " + words.error().message());
  if (words->empty()) return invalid("Command cannot be empty");

  const std::string& subcommand = words->front();
  const bool takes_picture = subcommand == "see" || subcommand == "image";
  const fs::path capture_path = takes_picture ? get_cache_path(cache_dir, subcommand, "png") : fs::path();

  auto output = desktop.run(*words, capture_path, token);
  if (!output) return std::unexpected(std::move(output).error());

  std::optional<mcp::ImageContent> image;
  if (takes_picture) {
    if (output->captured) image = image_of(capture_path);
  } else if (params->capture_screenshot) {
    const fs::path after = get_cache_path(cache_dir, "capture", "png");
    if (desktop.screenshot(after, token)) image = image_of(after);
  }

  mcp::Annotations for_assistant;
  for_assistant.audience = std::vector{mcp::Role::Assistant};
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{limit_output(std::move(output->text)), {}, std::move(for_assistant)});
  if (image) result.content.push_back(std::move(*image));
  return result;
}

}  // namespace

mcp::ServerTool make_computer_control_tool(fs::path cache_dir) {
  mcp::ServerTool tool;
  tool.tool.name = "computer_control";
  tool.tool.description = std::string(kDescription);
  tool.tool.input_schema = input_schema();
  auto desktop = std::make_shared<Desktop>();
  tool.call = [desktop, cache_dir = std::move(cache_dir)](const Json& arguments, mcp::ServerRequestContext& ctx) {
    return call(*desktop, cache_dir, arguments, ctx.token);
  };
  return tool;
}

}  // namespace nuvex::mcp_servers::computercontroller
