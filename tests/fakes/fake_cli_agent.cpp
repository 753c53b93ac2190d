// A stand-in for the local agent programs (claude, codex, cursor-agent,
// gemini): one program linked under their four names, so the providers start
// it exactly as they would start the real one. It records how it was started
// and everything it read, and replays a scenario. Only the standard library
// and nlohmann/json, so it can break the programs' protocols on purpose.
//
// FAKE_CLI_LOG_DIR: each run writes <dir>/<n>.json (n counting from 0 over
// all runs), rewritten after every read, holding "program", "argv" (without
// the program), "cwd", "env", "files" (each argument naming a regular file:
// its "mode" and "content"), "pid", "pgid", "stdin" (all bytes read so far),
// "stdin_lines", "grandchildren" and "finished".
//
// FAKE_CLI_SCENARIO: a JSON file (tests/fakes/cli_agent_scenario.hpp writes
// it). Its member named after the program (the base name it was started
// under) applies, else the whole document. It holds:
//   "runs": [{"when_arg": "status", "steps": [...]}, ...] - the first entry
//       whose "when_arg" is one of the arguments (or that has none) runs; its
//       "stdin" is "all" (read to the end first, the default), "none" or
//       "lines" (the long-lived protocol below, after the run's "steps");
//   for "lines": "control": {"initialize": "answer" | "ignore" | "exit" |
//       "error", "models": [...], "set_model": ...} answers control requests;
//       every user line runs the next entry of "turns" (the last one again
//       when they run out).
// Steps: {"write": text} (a line feed is added), {"json": value},
// {"repeat": n, "write": text}, {"long_line": bytes}, {"raw": text} (no line
// feed), {"stderr": bytes}, {"sleep_ms": n}, {"read_line": true} (waits for
// one line of input, a control response for instance), {"exit": code},
// {"close_stdout": true}, {"hang": true}, {"grandchild": true} (a process of
// the same group that sleeps, holding standard output), {"compute_ms": n} (a
// child of the same group that keeps a processor busy for n ms, writing
// nothing, waited for), {"heartbeat_ms": n} (writes nothing for n ms but
// wakes every 200 ms to keep a processor busy for 3 ms, as the timer of a
// hung runtime does).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Json g_log;
std::string g_log_path;

void save_log() {
  if (g_log_path.empty()) return;
  const std::string tmp = g_log_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << g_log.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  ::rename(tmp.c_str(), g_log_path.c_str());
}

// Claims the next free run number by creating its file exclusively.
void open_log() {
  const char* dir = std::getenv("FAKE_CLI_LOG_DIR");
  if (!dir || !*dir) return;
  for (int n = 0; n < 100000; ++n) {
    const std::string path = std::string(dir) + "/" + std::to_string(n) + ".json";
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      g_log_path = path;
      g_log["run"] = n;
      return;
    }
  }
}

void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string g_pending;  // input read past the last line handed out
bool g_stdin_ended = false;

void note_input(const std::string& bytes) {
  g_log["stdin"] = g_log["stdin"].get<std::string>() + bytes;
  save_log();
}

// One line of input without its line feed; false at the end.
bool read_line(std::string& line) {
  for (;;) {
    const auto nl = g_pending.find('\n');
    if (nl != std::string::npos) {
      line = g_pending.substr(0, nl);
      g_pending.erase(0, nl + 1);
      g_log["stdin_lines"].push_back(line);
      save_log();
      return true;
    }
    if (g_stdin_ended) {
      if (g_pending.empty()) return false;
      line = std::move(g_pending);
      g_pending.clear();
      g_log["stdin_lines"].push_back(line);
      save_log();
      return true;
    }
    char buf[65536];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_stdin_ended = true;
      continue;
    }
    g_pending.append(buf, static_cast<std::size_t>(n));
    note_input(std::string(buf, static_cast<std::size_t>(n)));
  }
}

void read_all() {
  std::string line;
  while (read_line(line)) {
  }
}

void finish(int code) {
  g_log["finished"] = true;
  save_log();
  std::fflush(nullptr);
  std::_Exit(code);
}

void run_steps(const Json& steps) {
  for (const auto& step : steps) {
    if (step.contains("repeat")) {
      const std::string line = step.value("write", std::string()) + "\n";
      std::string chunk;
      for (int i = 0; i < step["repeat"].get<int>(); ++i) {
        chunk += line;
        if (chunk.size() > 65536) {
          write_out(chunk);
          chunk.clear();
        }
      }
      write_out(chunk);
    } else if (step.contains("write")) {
      write_out(step["write"].get<std::string>() + "\n");
    } else if (step.contains("json")) {
      write_out(step["json"].dump() + "\n");
    } else if (step.contains("raw")) {
      write_out(step["raw"].get<std::string>());
    } else if (step.contains("long_line")) {
      write_out(std::string(step["long_line"].get<std::size_t>(), 'x') + "\n");
    } else if (step.contains("stderr")) {
      const std::string block(65536, 'e');
      for (std::size_t left = step["stderr"].get<std::size_t>(); left > 0;) {
        const std::size_t n = std::min(left, block.size());
        if (::write(2, block.data(), n) < 0) break;
        left -= n;
      }
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("read_line")) {
      std::string line;
      if (!read_line(line)) finish(0);
    } else if (step.contains("exit")) {
      finish(step["exit"].get<int>());
    } else if (step.contains("close_stdout")) {
      ::close(1);
    } else if (step.contains("hang")) {
      for (;;) ::pause();
    } else if (step.contains("grandchild")) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      g_log["grandchildren"].push_back(pid);
      save_log();
    } else if (step.contains("compute_ms")) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step["compute_ms"].get<int>());
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spins = 0;
        while (std::chrono::steady_clock::now() < until) spins = spins + 1;
        std::_Exit(0);
      }
      int status = 0;
      if (pid > 0) ::waitpid(pid, &status, 0);
    } else if (step.contains("heartbeat_ms")) {
      const auto start = std::chrono::steady_clock::now();
      const auto until = start + std::chrono::milliseconds(step["heartbeat_ms"].get<int>());
      for (auto tick = start; tick < until; tick += std::chrono::milliseconds(200)) {
        std::this_thread::sleep_until(tick);
        const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        volatile unsigned long spins = 0;
        while (std::chrono::steady_clock::now() < busy_until) spins = spins + 1;
      }
    }
  }
}

// The long-lived protocol: control requests answered, user lines turned into
// the scenario's turns.
void serve_lines(const Json& program, const Json& run) {
  const Json control = program.value("control", Json::object());
  const Json turns = run.value("turns", Json::array());
  std::size_t next_turn = 0;
  std::string line;
  while (read_line(line)) {
    Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    const std::string type = message.value("type", std::string());
    if (type == "control_request") {
      const Json request = message.value("request", Json::object());
      const std::string subtype = request.value("subtype", std::string());
      const std::string how = control.value(subtype, Json("answer")).is_string()
                                  ? control.value(subtype, std::string("answer"))
                                  : std::string("answer");
      if (how == "ignore") continue;
      if (how == "exit") finish(1);
      Json response = {{"type", "control_response"}};
      if (how == "error") {
        response["response"] = {{"subtype", "error"}, {"request_id", message["request_id"]}, {"error", "refused"}};
      } else {
        Json body = Json::object();
        if (subtype == "initialize" && control.contains("models")) body["models"] = control["models"];
        response["response"] = {{"subtype", "success"}, {"request_id", message["request_id"]}, {"response", body}};
      }
      write_out(response.dump() + "\n");
      if (subtype == "set_model")
        write_out(Json{{"type", "system"}, {"model", request.value("model", std::string())}}.dump() + "\n");
    } else if (type == "user") {
      if (turns.empty()) continue;
      run_steps(turns[std::min(next_turn, turns.size() - 1)]);
      ++next_turn;
    }
  }
  finish(0);
}

Json load_scenario() {
  const char* path = std::getenv("FAKE_CLI_SCENARIO");
  if (!path || !*path) return Json::object();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, false);
  return doc.is_object() ? doc : Json::object();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = fs::path(argv[0]).filename().string();
  g_log["program"] = program;
  g_log["argv"] = Json::array();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    g_log["argv"].push_back(argv[i]);
  }
  std::error_code ec;
  g_log["cwd"] = fs::current_path(ec).string();
  g_log["env"] = Json::object();
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) g_log["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Files named on the command line as the program found them: a provider
  // deletes them afterwards.
  g_log["files"] = Json::object();
  for (const auto& arg : args) {
    struct stat st {};
    if (::stat(arg.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(arg, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    g_log["files"][arg] = {{"mode", st.st_mode & 0777}, {"content", content.str()}};
  }
  g_log["pid"] = ::getpid();
  g_log["pgid"] = ::getpgrp();
  g_log["stdin"] = "";
  g_log["stdin_lines"] = Json::array();
  g_log["grandchildren"] = Json::array();
  g_log["finished"] = false;
  open_log();
  save_log();

  const Json scenario = load_scenario();
  const Json& section = scenario.contains(program) ? scenario[program] : scenario;
  Json run = Json::object();
  for (const auto& candidate : section.value("runs", Json::array())) {
    if (!candidate.contains("when_arg")) {
      run = candidate;
      break;
    }
    const std::string wanted = candidate["when_arg"].get<std::string>();
    if (std::find(args.begin(), args.end(), wanted) != args.end()) {
      run = candidate;
      break;
    }
  }
  const std::string input = run.value("stdin", std::string(program == "claude" ? "lines" : "all"));
  if (input == "lines") {
    run_steps(run.value("steps", Json::array()));
    serve_lines(section, run);
  }
  if (input == "all") read_all();
  run_steps(run.value("steps", Json::array()));
  finish(run.value("exit_code", 0));
}
