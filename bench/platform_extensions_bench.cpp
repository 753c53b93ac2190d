// The platform extensions' own cost over the services they wrap: a chat
// recall search through the tool (reading the caller to choose the scope,
// then formatting the matches) beside the bare store search with the same
// query and limit, over the seeded store of the session benchmark.

#include <benchmark/benchmark.h>

#include <memory>

#include "core/agents/platform_extensions/chatrecall/chatrecall_client.hpp"
#include "seeded_session_store.hpp"

namespace {

using nuvex::base::Json;
using nuvex::bench::check;
using nuvex::bench::store;
namespace pext = nuvex::agents::platform_extensions;

constexpr std::string_view kCaller = "20250101_2";

void BM_ChatRecallToolSearch(benchmark::State& state) {
  pext::PlatformExtensionContext context;
  context.session_manager = std::make_shared<nuvex::session::SessionManager>(*store().manager);
  pext::chatrecall::ChatRecallClient client(context);
  nuvex::agents::ToolCallContext call;
  call.session_id = kCaller;
  const nuvex::base::CancellationToken token;
  const Json arguments{{"query", "zebra"}, {"limit", 10}};
  for (auto _ : state) {
    auto result = client.call_tool(call, "chatrecall", arguments, token);
    if (!result || result->is_error.value_or(false)) std::abort();
    benchmark::DoNotOptimize(result->content.size());
  }
}
BENCHMARK(BM_ChatRecallToolSearch)->Unit(benchmark::kMillisecond);

void BM_SearchChatHistoryBare(benchmark::State& state) {
  auto& manager = *store().manager;
  const nuvex::base::CancellationToken token;
  for (auto _ : state) {
    auto found = manager.search_chat_history({.query = "zebra", .limit = 10}, token);
    check(found, "search");
    benchmark::DoNotOptimize(found->total_matches);
  }
}
BENCHMARK(BM_SearchChatHistoryBare)->Unit(benchmark::kMillisecond);

}  // namespace
