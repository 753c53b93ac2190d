// Our MCP client on its stdio transport against the fake MCP server's fast
// mode, with the parameters and output of bench/mcp_sdk_client.mjs so that
// bench/mcp_compare.sh can put the two side by side: spawn-to-ready connect,
// sequential tools/call round trips and a tools/list of many tools.
//
//   mcp_stdio_bench --server PATH [--calls 10000] [--tools 1000]
//                   [--list-repeats 50] [--connects 20]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/child.hpp"
#include "base/json.hpp"
#include "core/agents/mcp_client/mcp_client.hpp"
#include "mcp_sdk/child_transport.hpp"
#include "latency_stats.hpp"

namespace {

using namespace nuvex;
using bench_stats::Clock;

using bench_stats::mean;
using bench_stats::micros;
using bench_stats::percentile;
using bench_stats::round1;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "mcp_stdio_bench: %s\n", why.c_str());
  std::exit(1);
}

std::shared_ptr<agents::mcp_client::McpClient> connect(const std::string& server, const std::string& script) {
  base::ChildSpec spec;
  spec.program = server;
  spec.env_set = {{"FAKE_MCP_SCRIPT", script}};
  auto child = base::Child::spawn(spec);
  if (!child) die(child.error().message());
  (void)child->take_stderr();
  agents::mcp_client::ConnectContext context;
  context.client_name = "mcp-stdio-bench";
  context.working_dir = std::filesystem::current_path();
  context.action_required_manager = std::make_shared<action_required::ActionRequiredManager>();
  auto client = agents::mcp_client::McpClient::connect(mcp::child_transport(std::move(*child)), context);
  if (!client) die(client.error().display());
  return *client;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int calls = 10000, tools = 1000, list_repeats = 50, connects = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--server") server = value;
    else if (flag == "--calls") calls = std::stoi(value);
    else if (flag == "--tools") tools = std::stoi(value);
    else if (flag == "--list-repeats") list_repeats = std::stoi(value);
    else if (flag == "--connects") connects = std::stoi(value);
    else if (flag != "--npm-dir") die("unknown flag " + flag);
  }
  if (server.empty()) die("--server is required");

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("mcp-stdio-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto bare = (dir / "bare.json").string();
  const auto with_tools = (dir / "tools.json").string();
  std::FILE* f = std::fopen(bare.c_str(), "w");
  std::fputs(R"({"fast":true})", f);
  std::fclose(f);
  f = std::fopen(with_tools.c_str(), "w");
  std::fprintf(f, R"({"fast":true,"tools":{"generate":%d}})", tools);
  std::fclose(f);

  std::vector<double> connect_times;
  for (int i = 0; i < connects; ++i) {
    const auto start = Clock::now();
    auto client = connect(server, bare);
    connect_times.push_back(micros(start));
  }

  auto client = connect(server, with_tools);
  agents::ToolCallContext call{"bench-session"};
  call.tool_call_request_id = "bench-call";
  const base::Json args = base::Json{{"message", "ping"}};
  for (int i = 0; i < 200; ++i)
    if (!client->call_tool(call, "tool_0000", args, {})) die("warm-up call failed");
  std::vector<double> call_times;
  call_times.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto result = client->call_tool(call, "tool_0000", args, {});
    call_times.push_back(micros(start));
    if (!result) die(result.error().display());
  }

  std::vector<double> list_times;
  for (int i = 0; i < list_repeats; ++i) {
    const auto start = Clock::now();
    auto listed = client->list_tools("bench-session", std::nullopt, {});
    list_times.push_back(micros(start));
    if (!listed) die(listed.error().display());
    if (static_cast<int>(listed->tools.size()) != tools) die("tools/list gave the wrong number of tools");
  }
  client.reset();
  std::filesystem::remove_all(dir);

  std::printf(
      R"({"client":"nuvex","connects":%d,"calls":%d,"tools":%d,"list_repeats":%d,)"
      R"("connect_mean_us":%.1f,"connect_p50_us":%.1f,"call_mean_us":%.1f,"call_p50_us":%.1f,"call_p99_us":%.1f,)"
      R"("list_mean_us":%.1f,"list_p50_us":%.1f})"
      "\n",
      connects, calls, tools, list_repeats, round1(mean(connect_times)), round1(percentile(connect_times, 50)),
      round1(mean(call_times)), round1(percentile(call_times, 50)), round1(percentile(call_times, 99)),
      round1(mean(list_times)), round1(percentile(list_times, 50)));
}
