#pragma once

// The summon extension: `load` (list what can be loaded or delegated to,
// load one source into the conversation, or wait for, peek at or cancel a
// background task) and `delegate` (run a task in a subagent, inside the
// call, handed to the turn's foreground step, or in the background). It
// also lists the named subagents in its instructions and shows the
// background tasks on every turn.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/tools/platform_client.hpp"
#include "core/tools/summon/background_tasks.hpp"
#include "core/tools/summon/delegate_settings.hpp"
#include "core/tools/summon/source_catalog.hpp"
#include "core/turn/subagent_task_config.hpp"

namespace nuvex::tools::summon {

// The clocks and waits tests shorten.
struct SummonOptions {
  TaskClocks tasks;
};

class SummonClient final : public PlatformClient {
 public:
  explicit SummonClient(const PlatformExtensionContext& context, SummonOptions options = {});

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools_in_turn(const TurnFacts& turn,
                                                                     std::optional<std::string> cursor,
                                                                     const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;
  std::optional<std::string> get_instructions(const std::string& session_id,
                                              const std::string& working_dir) const override;
  std::optional<std::string> get_instructions_in_turn(const TurnFacts& turn,
                                                      const std::string& working_dir) const override;
  std::optional<std::string> get_moim(const std::string& session_id, std::span<const mcp::Tool> tools) override;

  BackgroundTasks& tasks() { return *tasks_; }

 private:
  using Outcome = base::Expected<mcp::CallToolResult, std::string>;
  // The session's recipe as the caller holds it; null: read from the row.
  using HeldRecipe = const std::optional<base::Json>*;

  mcp::ListToolsResult listing(bool subagent);
  // The list of named subagents for the instructions, if there are any.
  static std::optional<std::string> instructions_for(const std::vector<protocol_types::SourceEntry>& sources);
  Outcome handle_load(const std::string& session_id, const base::Json& arguments,
                      const std::filesystem::path& working_dir, const ToolCallContext& context,
                      const base::CancellationToken& token);
  std::string handle_load_discovery(const std::string& session_id, const std::filesystem::path& working_dir,
                                    HeldRecipe recipe);
  Outcome handle_load_source(const std::string& session_id, const std::filesystem::path& working_dir,
                             const std::string& name, HeldRecipe recipe);
  Outcome handle_delegate(const std::string& session_id, const base::Json& arguments,
                          const std::filesystem::path& working_dir, const ToolCallContext& context,
                          const base::CancellationToken& token);
  Outcome run_synchronously(const DelegateParams& params, const session::Session& parent,
                            const ToolCallContext& context, const base::CancellationToken& token);
  Outcome start_in_background(const DelegateParams& params, const session::Session& parent);
  Outcome handle_foreground_delegate(const DelegateParams& params, const session::Session& parent);
  base::Expected<session::Session, std::string> create_subagent_session(std::string_view name,
                                                                        const turn::TaskConfig& task,
                                                                        conversation::NuvexMode mode);
  base::Expected<recipe::Recipe, std::string> delegate_recipe(const DelegateParams& params,
                                                              const session::Session& parent);

  // Whether a session is a subagent's, read from its row once: a session's
  // type never changes.
  bool is_subagent_session(const std::string& session_id);

  PlatformExtensionContext context_;
  mutable std::mutex types_mu_;
  mutable std::map<std::string, bool, std::less<>> subagent_sessions_;
  // The row `list_tools` read to learn the type, for the instructions of the
  // same turn's preparation, which come right after: taken once, and only
  // while fresh.
  struct HeldRow {
    session::Session session;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::map<std::string, HeldRow, std::less<>> held_rows_;
  std::shared_ptr<SourceCatalog> catalog_;
  // Last: discarding it cancels the running subagents before anything they
  // may still reach goes.
  std::shared_ptr<BackgroundTasks> tasks_;
};

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context);

}  // namespace nuvex::tools::summon
