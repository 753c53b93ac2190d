#include <array>

#include "core/agents/platform_extensions/analyze/analyze_client.hpp"
#include "core/agents/platform_extensions/apps/factory.hpp"
#include "core/agents/platform_extensions/chatrecall/factory.hpp"
#include "core/agents/platform_extensions/developer/developer_client.hpp"
#include "core/agents/platform_extensions/ext_manager/ext_manager_client.hpp"
#include "core/agents/platform_extensions/factories.hpp"
#include "core/agents/platform_extensions/scheduler/scheduler_client.hpp"
#include "core/agents/platform_extensions/summarize/factory.hpp"
#include "core/agents/platform_extensions/todo/todo_client.hpp"
#include "core/agents/platform_extensions/tom/tom_client.hpp"

namespace nuvex::agents::platform_extensions {

namespace {

using Client = std::shared_ptr<mcp_client::McpClientTrait>;

template <const char* Key>
Client pending(const PlatformExtensionContext&) {
  return not_available_yet(Key);
}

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

constexpr char kOrchestrator[] = "orchestrator";
constexpr char kSkills[] = "skills";
constexpr char kSummon[] = "summon";

// One line per row; an extension built later replaces its `pending` here.
constexpr std::array kTable = {
    TableFactory{"analyze", &make<analyze::AnalyzeClient>},
    TableFactory{"todo", &make<todo::TodoClient>},
    TableFactory{"apps", &apps::make_client},
    TableFactory{"chatrecall", &chatrecall::make_client},
    TableFactory{"extensionmanager", &make<ext_manager::ExtensionManagerClient>},
    TableFactory{"scheduler", &make_scheduler},
    TableFactory{"summon", &pending<kSummon>},
    TableFactory{"summarize", &summarize::make_client},
    TableFactory{"developer", &developer::make_client},
    TableFactory{"orchestrator", &pending<kOrchestrator>},
    TableFactory{"tom", &make<tom::TomClient>},
    TableFactory{"skills", &pending<kSkills>},
};

}  // namespace

std::span<const TableFactory> table_factories() { return kTable; }

}  // namespace nuvex::agents::platform_extensions
