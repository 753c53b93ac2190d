#pragma once

#include <functional>

// The built `nuvex` against a loopback OpenAI-compatible server that streams
// "Hello" (or fails with 500 when asked to), in a settings root of its own;
// the sessions it stores are read back from sessions.db. Its models list
// states a context window only when a test sets one (404 otherwise).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "cli/session/e2e/session_pty.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {

using testing::run_nuvex;

class LoopbackModel : public ::testing::Test {
 protected:
  LoopbackModel()
      : server_([this](httplib::Server& server, const base::CancellationToken&) {
          server.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            ++model_lists_;
            if (n_ctx_ < 0) {
              res.status = 404;
              return;
            }
            res.set_content(fmt::format(R"({{"data":[{{"id":"gpt-4o","meta":{{"n_ctx":{}}}}}]}})", n_ctx_.load()),
                            "application/json");
          });
          server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            if (req.body.find("Please summarize the conversation history") != std::string::npos) ++summaries_;
            if (answer_ && answer_(req, res)) return;
            if (failing_) {
              res.status = 500;
              res.set_content(R"({"error":{"message":"upstream exploded"}})", "application/json");
              return;
            }
            if (base::Json::parse(req.body).value("stream", false)) {
              res.set_content(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd,
                              "text/event-stream");
            } else {
              res.set_content(
                  R"({"id":"c2","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"Greeting"}}],)"
                  R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
                  "application/json");
            }
          });
        }) {}

  // The provider settings of every run, telemetry already declined.
  testing::EnvList model_env() const { return testing::model_env(server_.origin()); }

  testing::NuvexRun nuvex(std::vector<std::string> args, testing::EnvList env = {}) {
    const auto settings = model_env();
    env.insert(env.end(), settings.begin(), settings.end());
    return run_nuvex(root_.path(), std::move(args), env);
  }

  // `sh -c script` with the same settings; the script names the binary $NUVEX.
  testing::NuvexRun shell(const std::string& script, testing::EnvList env = {}) {
    const auto settings = model_env();
    env.insert(env.end(), settings.begin(), settings.end());
    env.emplace_back("NUVEX", NUVEX_BINARY);
    return run_nuvex(root_.path(), {"-c", script}, env, "/bin/sh");
  }

  std::vector<session::Session> sessions() const { return testing::stored_sessions(root_.path()); }

  static std::vector<base::Json> json_lines(const std::string& out) {
    std::vector<base::Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(base::Json::parse(line));
    return lines;
  }

  fakes::TempDir root_{"nuvex-run-e2e"};
  std::atomic<int> requests_{0};
  std::atomic<bool> failing_{false};
  // Answers a chat request itself when it returns true; set before a run.
  std::function<bool(const httplib::Request&, httplib::Response&)> answer_;
  std::atomic<long> n_ctx_{-1};
  std::atomic<int> model_lists_{0};
  // Chat requests that ask for a compaction summary.
  std::atomic<int> summaries_{0};
  fakes::LoopbackServer server_;
};

}  // namespace nuvex::cli
