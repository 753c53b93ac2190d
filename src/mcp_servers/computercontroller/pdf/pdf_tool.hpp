#pragma once

// `pdf_tool` of the computer controller: the text of a PDF file page by
// page, or its images saved as files in the folder "pdf_images" of the
// server's cache folder.

#include <filesystem>

#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::computercontroller {

mcp::ServerTool make_pdf_tool(std::filesystem::path cache_dir);

// The name an extracted image is saved under: "page<N>_obj<id>_" + the
// resource name + the extension, the resource name keeping only ASCII
// letters, digits, ".", "_" and "-", no leading dots (a PDF name can hold
// "/" and "..") and at most 128 of them.
std::string pdf_image_file_name(int page, int object_id, std::string_view resource_name, std::string_view extension);

}  // namespace nuvex::mcp_servers::computercontroller
