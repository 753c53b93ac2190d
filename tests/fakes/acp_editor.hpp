#pragma once

// An editor behind a `ScriptedAcpClient`: serves `fs/read_text_file` and
// `fs/write_text_file` from the real file system and runs each
// `terminal/create` command under `sh -c` on a thread of its own, with the
// request's cwd and env. Answers queued on the script with `answer` still
// come first, so a test scripts failures the same way.
//
//   fakes::FakeAcpClient client(handler);
//   fakes::FakeEditor editor(client.script());

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/fs.hpp"
#include "acp_sdk/types/methods.hpp"
#include "acp_sdk/types/terminal.hpp"
#include "base/cancellation.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/record.hpp"
#include "fakes/acp_client.hpp"

namespace nuvex::fakes {

class FakeEditor {
 public:
  explicit FakeEditor(ScriptedAcpClient& script) : state_(std::make_shared<State>()) {
    namespace m = acp_sdk::client_method;
    auto state = state_;
    script.serve(std::string(m::kFsReadTextFile), [](const base::Json& params) { return read_file(params); });
    script.serve(std::string(m::kFsWriteTextFile), [](const base::Json& params) { return write_file(params); });
    script.serve(std::string(m::kTerminalCreate), [state](const base::Json& params) { return state->create(params); });
    script.serve(std::string(m::kTerminalWaitForExit), [state](const base::Json& params) {
      return state->with_terminal(params, [](Terminal& t, std::unique_lock<std::mutex>& lk) {
        t.ended.wait(lk, [&] { return t.done; });
        return ScriptedAcpClient::Outcome(base::to_json_value(exit_status(t)));
      });
    });
    script.serve(std::string(m::kTerminalOutput), [state](const base::Json& params) {
      return state->with_terminal(params, [](Terminal& t, std::unique_lock<std::mutex>&) {
        acp_sdk::TerminalOutputResponse out;
        out.output = t.output;
        if (t.done) out.exit_status = exit_status(t);
        return ScriptedAcpClient::Outcome(base::to_json_value(out));
      });
    });
    script.serve(std::string(m::kTerminalKill), [state](const base::Json& params) {
      return state->with_terminal(params, [](Terminal& t, std::unique_lock<std::mutex>&) {
        t.kill.cancel();
        return ScriptedAcpClient::Outcome(base::Json::object());
      });
    });
    script.serve(std::string(m::kTerminalRelease),
                 [state](const base::Json& params) { return state->release(params); });
  }
  ~FakeEditor() { state_->stop_all(); }
  FakeEditor(const FakeEditor&) = delete;
  FakeEditor& operator=(const FakeEditor&) = delete;

  // Terminals created and not yet released.
  std::size_t live_terminals() const {
    std::lock_guard lk(state_->mu);
    return state_->terminals.size();
  }
  // Whether a command of the editor is still running.
  bool any_running() const {
    std::lock_guard lk(state_->mu);
    for (const auto& [id, t] : state_->terminals)
      if (!t->done) return true;
    return false;
  }

 private:
  struct Terminal {
    base::CancellationToken kill;
    std::thread runner;
    bool done = false;
    std::string output;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::condition_variable ended;
  };
  struct State {
    mutable std::mutex mu;
    // Shared: a request waiting on a terminal keeps it while another releases it.
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    int next = 0;

    ScriptedAcpClient::Outcome create(const base::Json& params) {
      auto read = base::read_json_value<acp_sdk::CreateTerminalRequest>(params);
      if (!read) return std::unexpected(acp_sdk::invalid_params(base::Json(read.error().message())));
      base::ProcessSpec spec;
      spec.program = "sh";
      spec.args = {"-c", read->command};
      if (read->cwd) spec.cwd = *read->cwd;
      for (const auto& e : read->env) spec.env_set.emplace_back(e.name, e.value);
      if (read->output_byte_limit) spec.output_limit = *read->output_byte_limit;
      auto terminal = std::make_shared<Terminal>();
      Terminal* t = terminal.get();
      std::string id;
      {
        std::lock_guard lk(mu);
        id = "term-" + std::to_string(++next);
        terminals.emplace(id, std::move(terminal));
      }
      t->runner = std::thread([this, t, spec = std::move(spec)] {
        auto ran = base::run_process(spec, t->kill);
        std::lock_guard lk(mu);
        if (ran) {
          t->output = ran->stdout_data + ran->stderr_data;
          t->exit_code = ran->status.code;
          t->signal = ran->status.signal;
        } else {
          t->signal = 9;
        }
        t->done = true;
        t->ended.notify_all();
      });
      return base::Json{{"terminalId", id}};
    }

    template <class F>
    ScriptedAcpClient::Outcome with_terminal(const base::Json& params, F f) {
      std::unique_lock lk(mu);
      auto it = terminals.find(params.value("terminalId", std::string()));
      if (it == terminals.end()) return std::unexpected(acp_sdk::invalid_params(base::Json("no such terminal")));
      const std::shared_ptr<Terminal> held = it->second;
      return f(*held, lk);
    }

    ScriptedAcpClient::Outcome release(const base::Json& params) {
      std::shared_ptr<Terminal> t;
      {
        std::lock_guard lk(mu);
        auto it = terminals.find(params.value("terminalId", std::string()));
        if (it == terminals.end()) return std::unexpected(acp_sdk::invalid_params(base::Json("no such terminal")));
        t = std::move(it->second);
        terminals.erase(it);
      }
      t->kill.cancel();
      if (t->runner.joinable()) t->runner.join();
      return base::Json::object();
    }

    void stop_all() {
      std::map<std::string, std::shared_ptr<Terminal>> left;
      {
        std::lock_guard lk(mu);
        left.swap(terminals);
      }
      for (auto& [id, t] : left) {
        t->kill.cancel();
        if (t->runner.joinable()) t->runner.join();
      }
    }
  };

  static acp_sdk::TerminalExitStatus exit_status(const Terminal& t) {
    acp_sdk::TerminalExitStatus status;
    if (t.exit_code) status.exit_code = static_cast<std::uint32_t>(*t.exit_code);
    if (t.signal) status.signal = "SIG" + std::to_string(*t.signal);
    return status;
  }

  static ScriptedAcpClient::Outcome read_file(const base::Json& params) {
    auto read = base::read_json_value<acp_sdk::ReadTextFileRequest>(params);
    if (!read) return std::unexpected(acp_sdk::invalid_params(base::Json(read.error().message())));
    auto text = base::read_file(read->path);
    if (!text) return std::unexpected(acp_sdk::resource_not_found(base::Json(read->path)));
    return base::Json{{"content", *text}};
  }

  static ScriptedAcpClient::Outcome write_file(const base::Json& params) {
    auto read = base::read_json_value<acp_sdk::WriteTextFileRequest>(params);
    if (!read) return std::unexpected(acp_sdk::invalid_params(base::Json(read.error().message())));
    std::ofstream out(read->path, std::ios::binary | std::ios::trunc);
    out << read->content;
    out.close();
    if (!out) return std::unexpected(acp_sdk::internal_error(base::Json("cannot write " + read->path)));
    return base::Json::object();
  }

  std::shared_ptr<State> state_;
};

}  // namespace nuvex::fakes
