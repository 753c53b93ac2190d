#include <array>

#include "core/agents/platform_extensions/apps/factory.hpp"
#include "core/agents/platform_extensions/chatrecall/factory.hpp"
#include "core/agents/platform_extensions/factories.hpp"
#include "core/agents/platform_extensions/summarize/factory.hpp"

namespace nuvex::agents::platform_extensions {

namespace {

template <const char* Key>
std::shared_ptr<mcp_client::McpClientTrait> pending(const PlatformExtensionContext&) {
  return not_available_yet(Key);
}

constexpr char kAnalyze[] = "analyze";
constexpr char kDeveloper[] = "developer";
constexpr char kExtensionManager[] = "extensionmanager";
constexpr char kOrchestrator[] = "orchestrator";
constexpr char kScheduler[] = "scheduler";
constexpr char kSkills[] = "skills";
constexpr char kSummon[] = "summon";
constexpr char kTodo[] = "todo";
constexpr char kTom[] = "tom";

constexpr std::array kTable = {
    TableFactory{"analyze", &pending<kAnalyze>},
    TableFactory{"todo", &pending<kTodo>},
    TableFactory{"apps", &apps::make_client},
    TableFactory{"chatrecall", &chatrecall::make_client},
    TableFactory{"extensionmanager", &pending<kExtensionManager>},
    TableFactory{"scheduler", &pending<kScheduler>},
    TableFactory{"summon", &pending<kSummon>},
    TableFactory{"summarize", &summarize::make_client},
    TableFactory{"developer", &pending<kDeveloper>},
    TableFactory{"orchestrator", &pending<kOrchestrator>},
    TableFactory{"tom", &pending<kTom>},
    TableFactory{"skills", &pending<kSkills>},
};

}  // namespace

std::span<const TableFactory> table_factories() { return kTable; }

}  // namespace nuvex::agents::platform_extensions
