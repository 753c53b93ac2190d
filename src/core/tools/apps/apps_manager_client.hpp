#pragma once

// The apps extension: the model lists, creates, changes and deletes small
// single-page HTML apps kept in the apps store, and front ends read them as
// "ui://apps/<name>" resources. Creating and changing an app asks the
// agent's own model for the page; the results of creating, changing and
// deleting carry a platform notification so the front end can open, refresh
// or close the app's window.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/tools/apps/app_generation.hpp"
#include "core/tools/apps/app_store.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::apps {

class AppsManagerClient final : public PlatformClient {
 public:
  // The store lies in "apps" of the data directory.
  static base::Result<std::shared_ptr<AppsManagerClient>> create(PlatformExtensionContext context);
  static base::Result<std::shared_ptr<AppsManagerClient>> create(PlatformExtensionContext context,
                                                                 std::filesystem::path apps_dir);

  const AppStore& store() const { return store_; }

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::ListResourcesResult> list_resources(const std::string& session_id,
                                                                     std::optional<std::string> cursor,
                                                                     const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::ReadResourceResult> read_resource(const std::string& session_id,
                                                                   const std::string& uri,
                                                                   const base::CancellationToken& token) override;

  AppsManagerClient(PlatformExtensionContext context, AppStore store);

 private:
  // For the generation one call asks for: the calling turn's model
  // configuration when it has one.
  AppGenerationSource generation_source(const ToolCallContext& call) const;
  base::Result<mcp::CallToolResult> list_apps() const;
  base::Result<mcp::CallToolResult> create_app(const ToolCallContext& call, const std::optional<base::Json>& arguments,
                                               const base::CancellationToken& token) const;
  base::Result<mcp::CallToolResult> iterate_app(const ToolCallContext& call, const std::optional<base::Json>& arguments,
                                                const base::CancellationToken& token) const;
  base::Result<mcp::CallToolResult> delete_app(const std::optional<base::Json>& arguments) const;

  PlatformExtensionContext context_;
  AppStore store_;
};

}  // namespace nuvex::tools::apps
