#include <array>

#include "core/tools/analyze/analyze_client.hpp"
#include "core/tools/apps/factory.hpp"
#include "core/tools/chatrecall/factory.hpp"
#include "core/tools/context.hpp"
#include "core/tools/developer/developer_client.hpp"
#include "core/tools/ext_manager/ext_manager_client.hpp"
#include "core/tools/orchestrator_factory.hpp"
#include "core/tools/register.hpp"
#include "core/tools/scheduler/scheduler_client.hpp"
#include "core/tools/skills/skills_client.hpp"
#include "core/tools/summarize/factory.hpp"
#include "core/tools/summon/summon_client.hpp"
#include "core/tools/todo/todo_client.hpp"
#include "core/tools/tom/tom_client.hpp"

namespace nuvex::tools {

namespace {

using Client = std::shared_ptr<mcp_client::McpClientTrait>;

template <class T>
Client make(const PlatformExtensionContext& context) {
  return std::make_shared<T>(context);
}

// No client in an agent without a scheduler.
Client make_scheduler(const PlatformExtensionContext& context) {
  auto client = scheduler::SchedulerClient::create(context);
  if (!client) return nullptr;
  return std::move(*client);
}

// One line per row.
constexpr std::array kTable = {
    TableFactory{"analyze", &make<analyze::AnalyzeClient>},
    TableFactory{"todo", &make<todo::TodoClient>},
    TableFactory{"apps", &apps::make_client},
    TableFactory{"chatrecall", &chatrecall::make_client},
    TableFactory{"extensionmanager", &make<ext_manager::ExtensionManagerClient>},
    TableFactory{"scheduler", &make_scheduler},
    TableFactory{"summon", &summon::make_client},
    TableFactory{"summarize", &summarize::make_client},
    TableFactory{"developer", &developer::make_client},
    TableFactory{"orchestrator", &make_orchestrator},
    TableFactory{"tom", &make<tom::TomClient>},
    TableFactory{"skills", &skills::make_client},
};

}  // namespace

std::span<const TableFactory> table_factories() { return kTable; }

}  // namespace nuvex::tools
