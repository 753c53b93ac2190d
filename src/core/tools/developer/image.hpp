#pragma once

// The developer extension's `read_image` tool: an image from a local file or
// an http(s) address, handed to the model as image content, optionally
// cropped (a crop comes back as PNG). Every image, downloaded, read or
// cropped, is held to kMaxImageBytes.

#include <filesystem>
#include <optional>

#include "core/tools/developer/download_policy.hpp"
#include "core/tools/developer/image_params.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::tools::developer {

// Stateless apart from its address rule; shared by the developer client's
// calls, any of which may run at once.
class ImageTool {
 public:
  // Downloads refuse loopback, link-local and unspecified addresses
  // (refuse_local_address).
  ImageTool();
  // For tests that serve images on loopback.
  explicit ImageTool(AddressRule rule);

  // Loads `params.source` (a relative path against `working_dir`, else the
  // current directory) and answers with the summary text and the image, or
  // with "Error: " and the reason as an error result.
  mcp::CallToolResult image_read_with_cwd(const ImageReadParams& params,
                                          const std::optional<std::filesystem::path>& working_dir) const;

 private:
  AddressRule rule_;
};

}  // namespace nuvex::tools::developer
