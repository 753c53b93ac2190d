// The platform extensions' own cost over the services they wrap:
//  - to-do writes on one session through the tool (one transaction that reads,
//    changes and writes back the extension data) beside a bare write of the
//    same map, on 1 and 8 threads;
//  - a chat recall search through the tool (reading the caller to choose the
//    scope, then formatting the matches) beside the bare store search with
//    the same query and limit, over the seeded store of the session benchmark.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/tools/chatrecall/chatrecall_client.hpp"
#include "core/tools/todo/todo_client.hpp"
#include "seeded_session_store.hpp"

namespace {

using nuvex::base::Json;
using nuvex::bench::check;
using nuvex::bench::store;
namespace pext = nuvex::tools;

constexpr std::string_view kCaller = "20250101_2";

// One small store with one session for the writes, apart from the seeded one.
struct WriteStore {
  std::filesystem::path dir;
  std::shared_ptr<nuvex::session::SessionManager> manager;
  std::string session_id;

  WriteStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvex-pext-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto created = nuvex::session::SessionManager::create(dir);
    check(created, "create");
    manager = std::make_shared<nuvex::session::SessionManager>(std::move(*created));
    auto session = manager->create_session(dir, "bench", nuvex::session::SessionType::User,
                                           nuvex::conversation::NuvexMode::Auto, {});
    check(session, "create session");
    session_id = session->id;
  }
  ~WriteStore() {
    manager.reset();
    std::filesystem::remove_all(dir);
  }
};

WriteStore& write_store() {
  static WriteStore s;
  return s;
}

void BM_TodoWriteTool(benchmark::State& state) {
  auto& ws = write_store();
  pext::PlatformExtensionContext context;
  context.session_manager = ws.manager;
  pext::todo::TodoClient client(context);
  nuvex::agents::ToolCallContext call;
  call.session_id = ws.session_id;
  const nuvex::base::CancellationToken token;
  const Json arguments{{"content", "- [ ] write the plan\n- [ ] follow it"}};
  for (auto _ : state) {
    auto result = client.call_tool(call, "todo_write", arguments, token);
    if (!result || result->is_error.value_or(false)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TodoWriteTool)->Threads(1)->Threads(8)->UseRealTime();

void BM_TodoWriteBare(benchmark::State& state) {
  auto& ws = write_store();
  nuvex::session::ExtensionData data;
  check(nuvex::session::TodoState("- [ ] write the plan\n- [ ] follow it").to_extension_data(data), "state");
  const nuvex::base::CancellationToken token;
  for (auto _ : state) {
    check(ws.manager->update(ws.session_id).extension_data(data).apply(token), "write");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TodoWriteBare)->Threads(1)->Threads(8)->UseRealTime();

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
