#pragma once

// The "manage_schedule" tool over a scheduler: the model lists, creates,
// runs, pauses, resumes, removes, kills and inspects cron jobs and reads the
// sessions their runs produced.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/agents/extension_manager/schedule_tool.hpp"
#include "core/scheduler_trait/scheduler_trait.hpp"
#include "core/session/session_manager.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::agents {

class SchedulerScheduleTool final : public extension_manager::ScheduleTool {
 public:
  SchedulerScheduleTool(std::shared_ptr<scheduler::SchedulerTrait> scheduler,
                        std::shared_ptr<session::SessionManager> sessions)
      : scheduler_(std::move(scheduler)), sessions_(std::move(sessions)) {}

  base::Expected<std::vector<mcp::Content>, mcp::ErrorData> execute(const base::Json& arguments) override;

  // The scheduler behind the tool, for the callers that manage jobs directly.
  const std::shared_ptr<scheduler::SchedulerTrait>& scheduler() const { return scheduler_; }

 private:
  std::shared_ptr<scheduler::SchedulerTrait> scheduler_;
  std::shared_ptr<session::SessionManager> sessions_;
};

struct ScheduleRecipe {
  std::string text;
  std::filesystem::path canonical_path;
};

// The recipe at `path` for a new job: a regular file of at most the
// scheduler's limit, in UTF-8; failures are -32603 with a fixed message.
base::Expected<ScheduleRecipe, mcp::ErrorData> read_schedule_recipe(std::string_view path);

}  // namespace nuvex::agents
