// Our MCP client on its streamable-HTTP transport against the fake MCP
// server's HTTP mode on loopback (fast, echoing), with the parameters and
// output of bench/mcp_sdk_http_client.mjs so that bench/mcp_http_compare.sh
// can put the two side by side: sequential tools/call round trips with JSON
// and with event-stream replies, throughput with many calls in flight, and
// the same throughput through the authorizing client, once with a token that
// lasts and once with one that falls due for renewal mid-run.
//
//   mcp_http_bench [--calls 10000] [--in-flight 64] [--seconds 3]
//
// Prints one JSON object; times are microseconds, throughput calls a second.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/agents/mcp_client/mcp_client.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "fakes/recording_server.hpp"
#include "mcp_sdk/auth/authorization_manager.hpp"
#include "mcp_sdk/auth/authorizing_client.hpp"
#include "mcp_sdk/streamable_http/transport.hpp"
#include "latency_stats.hpp"

namespace {

using namespace nuvex;
using bench_stats::Clock;
using Client = std::shared_ptr<agents::mcp_client::McpClient>;

using bench_stats::mean;
using bench_stats::micros;
using bench_stats::percentile;
using bench_stats::round1;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "mcp_http_bench: %s\n", why.c_str());
  std::exit(1);
}

// The fake's tokens: the first one handed to the client, and the one the
// token endpoint gives for its refresh token.
constexpr const char* kFirstToken = "bench-token-1";
constexpr const char* kRenewedToken = "bench-token-2";

base::Json open_script(const char* reply) { return {{"fast", true}, {"http", {{"reply", reply}}}}; }

// JSON replies, for either token.
base::Json guarded_script() {
  return {{"fast", true},
          {"http",
           {{"reply", "json"},
            {"auth", {{"tokens", {{kFirstToken, base::Json::array()}, {kRenewedToken, base::Json::array()}}}}}}}};
}

Client connect(const std::string& url, std::shared_ptr<mcp::streamable_http::HttpSide> http) {
  agents::mcp_client::ConnectContext context;
  context.client_name = "mcp-http-bench";
  context.working_dir = std::filesystem::current_path();
  context.action_required_manager = std::make_shared<action_required::ActionRequiredManager>();
  auto client = agents::mcp_client::McpClient::connect(
      mcp::streamable_http::transport({.uri = url, .http = std::move(http)}), context);
  if (!client) die(client.error().display());
  return *client;
}

// Loopback needs no proxy, whatever the environment says.
std::shared_ptr<mcp::streamable_http::HttpSide> plain() {
  return mcp::streamable_http::plain_client({.proxy = std::string()});
}

const base::Json kArgs = base::Json{{"message", "ping"}};

void call_once(const Client& client, const agents::ToolCallContext& call) {
  auto result = client->call_tool(call, "echo", kArgs, {});
  if (!result) die(result.error().display());
}

std::vector<double> sequential(const Client& client, int calls) {
  agents::ToolCallContext call{"bench-session"};
  call.tool_call_request_id = "bench-call";
  for (int i = 0; i < 200; ++i) call_once(client, call);
  std::vector<double> times;
  times.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call_once(client, call);
    times.push_back(micros(start));
  }
  return times;
}

// Calls a second with `in_flight` callers, each starting its next call as
// soon as its last one is answered, for `seconds`.
double throughput(const Client& client, int in_flight, double seconds) {
  agents::ToolCallContext call{"bench-session"};
  call.tool_call_request_id = "bench-call";
  std::atomic<long> done{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> callers;
  for (int i = 0; i < in_flight; ++i)
    callers.emplace_back([&] {
      while (Clock::now() < end) {
        call_once(client, call);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  for (auto& t : callers) t.join();
  return done.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback token endpoint that renews the first refresh token into the
// fake's second token, lasting an hour.
fakes::RecordingServer token_endpoint() {
  return fakes::RecordingServer(
      [](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
        if (req.path != "/token" || req.body.find("grant_type=refresh_token") == std::string::npos) {
          res.status = 404;
          return;
        }
        res.set_content(base::Json{{"access_token", kRenewedToken},
                                   {"token_type", "Bearer"},
                                   {"expires_in", 3600},
                                   {"refresh_token", "bench-refresh-2"}}
                            .dump(),
                        "application/json");
      });
}

// Signed in already with kFirstToken, `lifetime` seconds from `received_at`.
std::shared_ptr<mcp::auth::AuthorizationManager> manager(const std::string& url, const std::string& issuer,
                                                         std::uint64_t lifetime, std::int64_t received_at) {
  mcp::auth::AuthorizationManager::Discovered discovered;
  discovered.resource.resource = url;
  discovered.resource.authorization_servers = {issuer};
  discovered.server.issuer = issuer;
  discovered.server.authorization_endpoint = issuer + "/authorize";
  discovered.server.token_endpoint = issuer + "/token";
  mcp::auth::StoredCredentials credentials{.client_id = "mcp-http-bench"};
  credentials.token_response = mcp::auth::TokenResponse{
      .access_token = kFirstToken, .token_type = "Bearer", .expires_in = lifetime, .refresh_token = "bench-refresh-1"};
  credentials.token_received_at = received_at;
  return mcp::auth::AuthorizationManager::from_sign_in(url, {.proxy = std::string()}, std::move(discovered),
                                                       {.client_id = "mcp-http-bench"}, std::move(credentials));
}

std::size_t refreshes(fakes::RecordingServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.seen()) n += r.path == "/token";
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 10000, in_flight = 64;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--calls") calls = std::stoi(value);
    else if (flag == "--in-flight") in_flight = std::stoi(value);
    else if (flag == "--seconds") seconds = std::max(3.0, std::stod(value));
    else if (flag != "--npm-dir" && flag != "--server") die("unknown flag " + flag);
  }

  // The fake lets a request without a token through only when it knows no
  // tokens, so the runs without authorization have servers of their own.
  const fakes::FakeMcpScript json_script(open_script("json"));
  const fakes::FakeMcpScript sse_script(open_script("sse"));
  const fakes::FakeMcpScript auth_script(guarded_script());
  fakes::FakeMcpHttpServer json_server(json_script);
  fakes::FakeMcpHttpServer sse_server(sse_script);
  fakes::FakeMcpHttpServer auth_server(auth_script);
  auto tokens = token_endpoint();
  const std::string issuer = tokens.origin();

  const Client json_client = connect(json_server.url(), plain());
  const auto json_times = sequential(json_client, calls);
  const auto sse_times = sequential(connect(sse_server.url(), plain()), calls);
  const double plain_rate = throughput(json_client, in_flight, seconds);

  auto authorized = [&](std::uint64_t lifetime, std::int64_t received_at) {
    auto client = connect(auth_server.url(), mcp::auth::authorizing_client(
                                                 plain(), manager(auth_server.url(), issuer, lifetime, received_at)));
    sequential(client, 0);
    return client;
  };
  const double lasting_rate = throughput(authorized(86400, base::unix_now_seconds()), in_flight, seconds);
  // Received at the next whole second with 30 s to live: due for renewal
  // (29 s or less left) one to two seconds from now, within the run.
  const Client expiring = authorized(30, base::unix_now_seconds() + 1);
  if (refreshes(tokens) != 0) die("the token was renewed before the run");
  const double expiring_rate = throughput(expiring, in_flight, seconds);
  const std::size_t refreshed = refreshes(tokens);

  std::printf(
      R"({"client":"nuvex","calls":%d,"in_flight":%d,"seconds":%.1f,)"
      R"("json_mean_us":%.1f,"json_p50_us":%.1f,"json_p99_us":%.1f,)"
      R"("sse_mean_us":%.1f,"sse_p50_us":%.1f,"sse_p99_us":%.1f,)"
      R"("in_flight_per_s":%.0f,"auth_in_flight_per_s":%.0f,"expiry_in_flight_per_s":%.0f,"expiry_refreshes":%zu})"
      "\n",
      calls, in_flight, seconds, round1(mean(json_times)), round1(percentile(json_times, 50)),
      round1(percentile(json_times, 99)), round1(mean(sse_times)), round1(percentile(sse_times, 50)),
      round1(percentile(sse_times, 99)), plain_rate, lasting_rate, expiring_rate, refreshed);
}
