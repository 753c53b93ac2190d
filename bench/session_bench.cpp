// The session store at scale: 20,000 sessions holding 500,000 messages, one
// of them 2,000 messages long. Measures the calls a user waits on: the first
// page of the session list, the list filtered by a keyword, a chat history
// search, loading a long session and appending one message.

#include <benchmark/benchmark.h>

#include "seeded_session_store.hpp"

namespace {

using namespace nuvex::session;
using nuvex::bench::check;
using nuvex::bench::kLongId;
using nuvex::bench::store;

void BM_ListFirstPage(benchmark::State& state) {
  auto& storage = *store().manager->storage();
  const nuvex::base::CancellationToken token;
  for (auto _ : state) {
    auto page = storage.list_sessions_paged({.page_size = 50}, token);
    check(page, "page");
    benchmark::DoNotOptimize(page->sessions.size());
  }
}
BENCHMARK(BM_ListFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListByKeyword(benchmark::State& state) {
  auto& storage = *store().manager->storage();
  const nuvex::base::CancellationToken token;
  for (auto _ : state) {
    auto page = storage.list_sessions_paged({.page_size = 50, .keyword = "Zebra"}, token);
    check(page, "page");
    benchmark::DoNotOptimize(page->sessions.size());
  }
}
BENCHMARK(BM_ListByKeyword)->Unit(benchmark::kMillisecond);

void BM_SearchChatHistory(benchmark::State& state) {
  auto& manager = *store().manager;
  const nuvex::base::CancellationToken token;
  for (auto _ : state) {
    auto found = manager.search_chat_history({.query = "zebra", .limit = 10}, token);
    check(found, "search");
    benchmark::DoNotOptimize(found->total_matches);
  }
}
BENCHMARK(BM_SearchChatHistory)->Unit(benchmark::kMillisecond);

void BM_LoadLongSession(benchmark::State& state) {
  auto& manager = *store().manager;
  const nuvex::base::CancellationToken token;
  for (auto _ : state) {
    auto session = manager.get_session(kLongId, true, token);
    check(session, "load");
    benchmark::DoNotOptimize(session->conversation->size());
  }
}
BENCHMARK(BM_LoadLongSession)->Unit(benchmark::kMillisecond);

void BM_AppendMessage(benchmark::State& state) {
  auto& manager = *store().manager;
  const nuvex::base::CancellationToken token;
  auto message = nuvex::conversation::Message::user().with_text("one more line of the conversation");
  message.created = 1'800'000'000;
  for (auto _ : state) check(manager.add_message("20250101_2", message, token), "append");
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
