// The model catalog as a whole program sees it: the built `nuvex` with a
// cached model-metadata document in its data directory (and the refresh
// switched off), against a loopback OpenAI-compatible server. The turn's
// token limit and its cost come from the cached document; a custom provider
// file prices a model no catalog knows; a command that reaches no model
// opens no catalog file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::FakeProviderServer;
using fakes::FakeReply;
using testing::EnvList;

constexpr std::string_view kNamingMarker = "---BEGIN USER MESSAGES---";

// A streamed Chat Completions reply "Hello" from `model`, using 1,000 input
// and 500 output tokens, so that a price per million shows in the cost.
FakeReply hello_from(const std::string& model) {
  const auto event = [&](const Json& rest) {
    Json e = {{"id", "c1"}, {"model", model}};
    e.update(rest);
    return "data: " + e.dump() + "\n\n";
  };
  return FakeReply::sse(
      event({{"choices", {{{"index", 0}, {"delta", {{"content", "Hello"}}}}}}}) +
      event({{"choices", Json::array()},
             {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 500}, {"total_tokens", 1500}}}}) +
      "data: [DONE]\n\n");
}

// The cached document: the one model gpt-4o, with an output limit and
// prices no built-in record has.
void write_cached_document(const fs::path& root) {
  const Json document = {{"openai",
                          {{"id", "openai"},
                           {"models",
                            {{"gpt-4o",
                              {{"name", "GPT-4o"},
                               {"tool_call", true},
                               {"modalities", {{"input", {"text", "image"}}, {"output", {"text"}}}},
                               {"cost", {{"input", 7}, {"output", 30}}},
                               {"limit", {{"context", 128000}, {"output", 4321}}}}}}}}}};
  fs::create_directories(root / "data" / "model_catalog");
  fakes::write_file(root / "data" / "model_catalog" / "model_catalog_api.json", document.dump());
}

EnvList openai_env(const std::string& origin) {
  return {{"NUVEX_PROVIDER", "openai"}, {"NUVEX_MODEL", "gpt-4o"}, {"OPENAI_API_KEY", "test-key"},
          {"OPENAI_HOST", origin},      {"NUVEX_MODE", "auto"},    {"NUVEX_TELEMETRY_ENABLED", "false"}};
}

const std::vector<std::string> kTurn = {"run", "-t", "hi", "--no-profile", "--output-format", "json"};

// The run's JSON document; fails the test when the run did not complete.
Json completed(const testing::NuvexRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  auto doc = Json::parse(run.out, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << run.out << run.err;
  if (!doc.is_object()) return Json::object();
  EXPECT_EQ(doc["metadata"].value("status", ""), "completed") << run.out;
  return doc;
}

// The turn's own model request (not the session-naming one).
std::vector<Json> turn_requests(FakeProviderServer& server) {
  std::vector<Json> out;
  for (const auto& call : server.seen("POST", "/"))
    if (call.path.ends_with("/chat/completions") && call.body.find(kNamingMarker) == std::string::npos)
      out.push_back(call.json);
  return out;
}

TEST(CatalogE2e, ACachedDocumentGivesTheTurnItsTokenLimitAndItsPrices) {
  fakes::TempDir root("nuvex-catalog-e2e");
  write_cached_document(root.path());
  FakeProviderServer server;
  server.route("POST", "/", {hello_from("gpt-4o")});

  const Json doc = completed(testing::run_nuvex(root.path(), kTurn, openai_env(server.origin())));
  const auto requests = turn_requests(server);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().value("max_tokens", 0), 4321) << requests.front().dump();

  const auto& usage = doc["metadata"];
  ASSERT_TRUE(usage.contains("cost_usd")) << usage.dump();
  ASSERT_EQ(usage.value("input_tokens", 0), 1000) << usage.dump();
  ASSERT_EQ(usage.value("output_tokens", 0), 500) << usage.dump();
  // 1,000 tokens at $7 and 500 at $30 per million.
  EXPECT_NEAR(usage["cost_usd"].get<double>(), 0.007 + 0.015, 1e-9) << usage.dump();
}

TEST(CatalogE2e, ACustomProviderFilePricesAModelTheCatalogDoesNotKnow) {
  fakes::TempDir root("nuvex-catalog-e2e");
  FakeProviderServer server;
  server.route("POST", "/", {hello_from("mine-model")});
  const Json file = {{"name", "mine"},
                     {"engine", "openai"},
                     {"display_name", "Mine"},
                     {"api_key_env", "MINE_KEY"},
                     {"base_url", server.origin()},
                     {"models",
                      {{{"name", "mine-model"},
                        {"context_limit", 64000},
                        {"input_token_cost", 0.000002},
                        {"output_token_cost", 0.00001}}}}};
  fs::create_directories(root.path() / "config" / "custom_providers");
  fakes::write_file(root.path() / "config" / "custom_providers" / "mine.json", file.dump());

  const Json doc = completed(testing::run_nuvex(root.path(), kTurn,
                                                {{"NUVEX_PROVIDER", "mine"},
                                                 {"NUVEX_MODEL", "mine-model"},
                                                 {"MINE_KEY", "k"},
                                                 {"NUVEX_TELEMETRY_ENABLED", "false"}}));
  ASSERT_FALSE(turn_requests(server).empty());
  const auto& usage = doc["metadata"];
  ASSERT_TRUE(usage.contains("cost_usd")) << usage.dump();
  // 1,000 tokens at $2 and 500 at $10 per million.
  EXPECT_NEAR(usage["cost_usd"].get<double>(), 0.002 + 0.005, 1e-9) << usage.dump();
}

// The files a command opened, as `strace -f -e trace=openat` saw them; none
// when strace cannot trace here (the test then skips).
struct Trace {
  bool traced = false;
  std::string text;
  testing::NuvexRun run;
};

std::string strace_program() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"})
    if (fs::exists(path)) return path;
  return {};
}

Trace traced(const fs::path& root, std::vector<std::string> args, EnvList env = {}) {
  // The leak checker of a sanitized build cannot run under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0");
  const fs::path log = root / "openat.trace";
  std::vector<std::string> strace = {"-f", "-e", "trace=openat", "-o", log.native(), NUVEX_BINARY};
  strace.insert(strace.end(), args.begin(), args.end());
  Trace trace;
  trace.run = testing::run_nuvex(root, std::move(strace), env, strace_program());
  std::error_code ec;
  if (!fs::exists(log, ec)) return trace;
  trace.text = fakes::read_file(log);
  trace.traced = trace.text.find("openat(") != std::string::npos;
  return trace;
}

TEST(CatalogE2e, VersionOpensNoCatalogFile) {
  if (strace_program().empty()) GTEST_SKIP() << "strace is not installed";
  fakes::TempDir root("nuvex-catalog-e2e");
  write_cached_document(root.path());

  const Trace version = traced(root.path(), {"--version"});
  if (!version.traced) GTEST_SKIP() << "strace cannot trace here: " << version.run.err;
  EXPECT_EQ(version.run.status, 0) << version.run.err;
  EXPECT_EQ(version.text.find("model_catalog"), std::string::npos) << version.text;

  // The same trace of a turn shows the cached document, so the check above
  // looks for the name that would be opened.
  FakeProviderServer server;
  server.route("POST", "/", {hello_from("gpt-4o")});
  const Trace turn = traced(root.path(), kTurn, openai_env(server.origin()));
  ASSERT_EQ(turn.run.status, 0) << turn.run.err;
  EXPECT_NE(turn.text.find("model_catalog/model_catalog_api.json"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli
