// A scripted MCP server speaking JSON lines on stdin/stdout, for the tests of
// the MCP client and for the stdio benchmarks. It is built on nlohmann/json
// and the standard library alone, not on our JSON-RPC or MCP code, so that it
// can misbehave in ways those libraries would never allow.
//
// Environment:
//   FAKE_MCP_SCRIPT  path of a JSON script (below); without it the server is
//                    a classic one with one tool "echo".
//   FAKE_MCP_RECORD  when set, every message received is appended to this
//                    file as one line {"dir":"in","message":...} (a line that
//                    is not a JSON object as {"dir":"in","raw":"..."}), after
//                    one first line {"argv":[...],"cwd":"...","env":{...},"pid":N}
//                    and, when a background child is started, a line
//                    {"background_pid":N}. Each line is flushed at once.
//
// Script (every key optional; unknown keys are refused so typos show):
// {
//   "startup": {                  // before anything is read
//     "stderr": "text",           // written to stderr; "\\xff" in the JSON
//     "stderr_repeat": N,         // (backslash, x, two hex digits) is the raw byte
//     "background": {"seconds": 30, "keep": ["stdout", "stderr"], "new_session": false},
//                                 // forks `sleep` holding the listed streams open
//                                 // (the others go to /dev/null), in our process
//                                 // group unless new_session
//     "exit": 3                   // then exits with this code, answering nothing
//   },
//   "mode": "classic",            // "classic": "server/discover" gets -32601;
//                                 // "modern": it gets {supportedVersions, capabilities,
//                                 //   serverInfo, instructions, _meta};
//                                 // "silent-discover": it is never answered;
//                                 // "mute": nothing is ever answered.
//                                 // "initialize" is answered in every mode but mute.
//   "server": {"protocolVersion", "supportedVersions", "capabilities", "serverInfo",
//              "instructions", "_meta"},
//                                 // protocolVersion defaults to the client's,
//                                 // supportedVersions to ["2026-07-28"]
//   "tools": [...],               // served by "tools/list" exactly as written; or
//   "tools": {"items": [...], "generate": N, "page_size": N, "fail_page": K, "error": {...}},
//                                 // generate: N tools "tool_0000"... with a schema of
//                                 // four properties; pages count from 1, the cursor
//                                 // is the index of the page's first item
//   "prompts": ..., "resources": ...      // the same for "prompts/list", "resources/list"
//   "calls": {"<tool>": <behaviour>},     // how "tools/call" of that tool is answered
//   "answers": {"<method>": <behaviour>}, // how any request method is answered
//   "fast": true                  // no recording; the tool list is written once
//                                 // and reused (benchmarks)
// }
//
// A behaviour runs these steps in order (all optional):
//   "progress": N            N "notifications/progress" carrying the request's
//                            _meta.progressToken (the request id without one)
//   "log": N                 N "notifications/message"
//   "list_changed": true     one "notifications/tools/list_changed"
//   "requests": [{"method": "elicitation/create", "params": {...}, "echo_meta": true}]
//                            server requests, each awaited; echo_meta copies the
//                            call's _meta "agent-session-id" and
//                            "agent-tool-call-request-id" into the request's _meta
//                            (or an object {"from key": "to key"} picks and renames)
//   "stderr": "text"         written to stderr
//   "exit": code             exits here, without answering
//   "never": true            leaves the request unanswered
//   "delay_ms": N            waits before answering; a "notifications/cancelled"
//                            for the request (or stdin closing) abandons it
//   "input_rounds": N        (modern multi-round) the first N answers are
//   "input_requests": {...}  {"resultType":"input_required","inputRequests":...,
//                            "requestState":"round-<k>"}; the default input request
//                            is one "elicitation/create"
//   "error": {code, message, data}   the answer is this error, or
//   "result": {...}                  the answer is this result; else the built-in
//                            answer (tools/call: echo of arguments.message, or of
//                            the arguments as JSON text)
// Built-in answers: "ping", "logging/setLevel" and resource (un)subscription
// {}; "prompts/get" one user message with the arguments as JSON text;
// "resources/read" one text content for the URI; other methods -32601.
// A "tools/call" result with "content" gets one more text item per client
// response it collected: each response to its server requests as
// {"result":...} or {"error":...}, and the final round's "inputResponses".
// Behaviours with "delay_ms" or "requests" run on their own thread; the rest
// run in order on the reading thread.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fake_mcp_server: %s\n", why.c_str());
  std::_Exit(2);
}

// A script whose values have the wrong type surfaces here (or in a call
// thread) as a library exception.
template <typename F>
auto or_die(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    die(std::string("script error: ") + e.what());
  }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and a null one read the same.
template <typename T>
T get_or(const Json& object, const char* key, T fallback) {
  const Json* value = find(object, key);
  return value && !value->is_null() ? value->get<T>() : fallback;
}

void check_keys(const Json& object, const std::set<std::string>& allowed, const std::string& where) {
  if (!object.is_object()) die(where + " must be an object");
  for (const auto& [key, value] : object.items())
    if (!allowed.contains(key)) die("unknown key \"" + key + "\" in " + where);
}

// --- output --------------------------------------------------------------

std::mutex out_mutex;
FILE* record_file = nullptr;
std::mutex record_mutex;

void write_line(const std::string& text) {
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void send(const Json& message) { write_line(dump(message)); }

void record(const Json& line) {
  if (!record_file) return;
  std::string text = dump(line);
  std::lock_guard lock(record_mutex);
  std::fprintf(record_file, "%s\n", text.c_str());
  std::fflush(record_file);
}

void write_stderr(const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(2, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// "\xHH" in the text becomes the byte HH, so scripts can ask for bytes that
// are not UTF-8 (which JSON text cannot carry).
std::string decode_bytes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [&](std::size_t at) { return std::isxdigit(static_cast<unsigned char>(text[at])) != 0; };
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(i + 2) && hex(i + 3)) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Json response(const Json& id, Json answer) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}};
  for (auto& [key, value] : answer.items()) message[key] = std::move(value);
  return message;
}

Json error_answer(int code, const std::string& message) { return {{"error", {{"code", code}, {"message", message}}}}; }

// --- state shared by the reading thread and the call threads -------------

struct State {
  Json script;
  std::string mode = "classic";
  bool fast = false;
  std::map<std::string, Json> lists;  // "tools" / "prompts" / "resources" -> their spec with "items"
  std::string cached_tools_result;    // fast mode: the whole tools/list result

  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> cancelled;                     // request ids (as JSON text) the client gave up
  std::map<std::string, std::optional<Json>> awaited;  // our request ids -> the client's response
  int next_request = 1;
  bool closing = false;
  std::vector<std::thread> workers;
};

State state;

bool abandoned(const Json& id) { return state.closing || state.cancelled.contains(dump(id)); }

// --- startup -------------------------------------------------------------

void record_start(int argc, char** argv) {
  Json args = Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  Json env = Json::object();
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  std::error_code ec;
  record({{"argv", args}, {"cwd", std::filesystem::current_path(ec).string()}, {"env", env}, {"pid", ::getpid()}});
}

void start_background(const Json& spec) {
  check_keys(spec, {"seconds", "keep", "new_session"}, "startup.background");
  std::string seconds = std::to_string(get_or(spec, "seconds", 30));
  std::set<std::string> keep;
  if (const Json* k = find(spec, "keep")) keep = k->get<std::set<std::string>>();
  bool new_session = get_or(spec, "new_session", false);
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    if (!keep.contains("stdout")) ::dup2(null, 1);
    if (!keep.contains("stderr")) ::dup2(null, 2);
    if (new_session) ::setsid();
    ::execlp("sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  record({{"background_pid", pid}});
}

void run_startup(const Json& spec) {
  check_keys(spec, {"stderr", "stderr_repeat", "background", "exit"}, "startup");
  if (const Json* text = find(spec, "stderr")) {
    std::string bytes = decode_bytes(text->get<std::string>());
    for (int i = get_or(spec, "stderr_repeat", 1); i > 0; --i) write_stderr(bytes);
  }
  if (const Json* background = find(spec, "background")) start_background(*background);
  if (const Json* code = find(spec, "exit")) {
    std::fflush(nullptr);
    std::_Exit(code->get<int>());
  }
}

Json generated_tools(int count) {
  Json tools = Json::array();
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "tool_%04d", i);
    tools.push_back({{"name", name},
                     {"description", std::string("Generated tool number ") + std::to_string(i) +
                                         " that reads a file and reports what it finds."},
                     {"inputSchema",
                      {{"type", "object"},
                       {"properties",
                        {{"path", {{"type", "string"}, {"description", "Absolute path of the file"}}},
                         {"limit", {{"type", "integer"}, {"minimum", 1}, {"description", "Lines to read"}}},
                         {"recursive", {{"type", "boolean"}, {"default", false}}},
                         {"mode", {{"type", "string"}, {"enum", {"text", "binary", "auto"}}}}}},
                       {"required", {"path"}}}}});
  }
  return tools;
}

void load_script() {
  Json& script = state.script;
  if (const char* path = std::getenv("FAKE_MCP_SCRIPT")) {
    std::ifstream in(path);
    if (!in) die(std::string("cannot open script ") + path);
    try {
      script = Json::parse(in);
    } catch (const std::exception& e) {
      die(std::string("cannot read script ") + path + ": " + e.what());
    }
  } else {
    script = {
        {"tools",
         {{{"name", "echo"},
           {"description", "Echoes the message back"},
           {"inputSchema",
            {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}, {"required", {"message"}}}}}}}};
  }
  check_keys(script, {"startup", "mode", "server", "tools", "prompts", "resources", "calls", "answers", "fast"},
             "the script");
  state.mode = get_or<std::string>(script, "mode", "classic");
  if (!std::set<std::string>{"classic", "modern", "silent-discover", "mute"}.contains(state.mode))
    die("unknown mode " + state.mode);
  state.fast = get_or(script, "fast", false);
  check_keys(get_or(script, "server", Json::object()),
             {"protocolVersion", "supportedVersions", "capabilities", "serverInfo", "instructions", "_meta"}, "server");
  for (const char* table : {"calls", "answers"}) {
    const Json behaviours = get_or(script, table, Json::object());
    for (const auto& [name, behaviour] : behaviours.items()) {
      const std::string where = std::string(table) + "." + name;
      check_keys(behaviour,
                 {"progress", "log", "list_changed", "requests", "stderr", "exit", "never", "delay_ms", "input_rounds",
                  "input_requests", "error", "result"},
                 where);
      for (const Json& request : get_or(behaviour, "requests", Json::array()))
        check_keys(request, {"method", "params", "echo_meta"}, where + ".requests");
    }
  }
  for (const char* kind : {"tools", "prompts", "resources"}) {
    const Json* spec = find(script, kind);
    if (!spec) continue;
    Json list = spec->is_array() ? Json{{"items", *spec}} : *spec;
    check_keys(list, {"items", "generate", "page_size", "fail_page", "error"}, kind);
    if (!find(list, "items")) list["items"] = Json::array();
    if (const Json* count = find(list, "generate")) {
      for (auto& tool : generated_tools(count->get<int>())) list["items"].push_back(std::move(tool));
    }
    state.lists[kind] = std::move(list);
  }
  if (state.fast && state.lists.contains("tools"))
    state.cached_tools_result = dump({{"tools", state.lists["tools"]["items"]}});
}

// --- built-in answers ----------------------------------------------------

Json capabilities() {
  const Json server = get_or(state.script, "server", Json::object());
  if (const Json* given = find(server, "capabilities")) return *given;
  Json caps = {{"tools", {{"listChanged", true}}}};
  if (state.lists.contains("prompts")) caps["prompts"] = Json::object();
  if (state.lists.contains("resources")) caps["resources"] = Json::object();
  return caps;
}

// The members both handshakes report, in the order servers write them.
void add_identity(Json& result) {
  const Json server = get_or(state.script, "server", Json::object());
  result["capabilities"] = capabilities();
  result["serverInfo"] = get_or(server, "serverInfo", Json{{"name", "fake-mcp-server"}, {"version", "1.0.0"}});
  if (const Json* instructions = find(server, "instructions")) result["instructions"] = *instructions;
  if (const Json* meta = find(server, "_meta")) result["_meta"] = *meta;
}

Json initialize_result(const Json& params) {
  const Json server = get_or(state.script, "server", Json::object());
  Json result = {
      {"protocolVersion",
       get_or<std::string>(server, "protocolVersion", get_or<std::string>(params, "protocolVersion", "2025-11-25"))}};
  add_identity(result);
  return {{"result", result}};
}

Json discover_result() {
  const Json server = get_or(state.script, "server", Json::object());
  Json result = {{"supportedVersions", get_or(server, "supportedVersions", Json::array({"2026-07-28"}))}};
  add_identity(result);
  return {{"result", result}};
}

Json list_page(const std::string& kind, const Json& params) {
  auto it = state.lists.find(kind);
  if (it == state.lists.end()) return {{"result", {{kind, Json::array()}}}};
  const Json& list = it->second;
  const Json& items = list["items"];
  std::size_t size = items.size();
  std::size_t page_size = get_or<std::size_t>(list, "page_size", 0);
  if (page_size == 0) page_size = size ? size : 1;
  std::size_t start = 0;
  if (const Json* cursor = find(params, "cursor"); cursor && cursor->is_string()) {
    try {
      start = std::stoul(cursor->get<std::string>());
    } catch (const std::exception&) {
      return error_answer(-32602, "Invalid cursor");
    }
  }
  std::size_t page = start / page_size + 1;
  if (get_or<std::size_t>(list, "fail_page", 0) == page) {
    return {{"error",
             get_or(list, "error", Json{{"code", -32603}, {"message", "page " + std::to_string(page) + " failed"}})}};
  }
  std::size_t end = std::min(size, start + page_size);
  Json slice = Json::array();
  for (std::size_t i = start; i < end; ++i) slice.push_back(items[i]);
  Json result = {{kind, std::move(slice)}};
  if (end < size) result["nextCursor"] = std::to_string(end);
  return {{"result", result}};
}

Json echo_result(const Json& params) {
  const Json arguments = get_or(params, "arguments", Json::object());
  const Json* message = find(arguments, "message");
  std::string text = message && message->is_string() ? message->get<std::string>() : dump(arguments);
  return {{"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
}

Json builtin_answer(const std::string& method, const Json& params) {
  if (method == "initialize") return initialize_result(params);
  if (method == "ping" || method == "logging/setLevel" || method == "resources/subscribe" ||
      method == "resources/unsubscribe")
    return {{"result", Json::object()}};
  if (method == "tools/list") return list_page("tools", params);
  if (method == "prompts/list") return list_page("prompts", params);
  if (method == "resources/list") return list_page("resources", params);
  if (method == "tools/call") return echo_result(params);
  if (method == "prompts/get") {
    Json text = {{"type", "text"}, {"text", dump(get_or(params, "arguments", Json::object()))}};
    return {{"result", {{"messages", {{{"role", "user"}, {"content", text}}}}}}};
  }
  if (method == "resources/read") {
    std::string uri = get_or<std::string>(params, "uri", "");
    return {{"result", {{"contents", {{{"uri", uri}, {"mimeType", "text/plain"}, {"text", "contents of " + uri}}}}}}};
  }
  return error_answer(-32601, "Method not found: " + method);
}

// The script's behaviour for a request, else the one the mode implies.
Json behaviour_for(const std::string& method, const Json& params) {
  if (method == "tools/call") {
    if (const Json* calls = find(state.script, "calls"))
      if (const Json* b = find(*calls, get_or<std::string>(params, "name", "").c_str())) return *b;
  }
  if (const Json* answers = find(state.script, "answers"))
    if (const Json* b = find(*answers, method.c_str())) return *b;
  if (method == "server/discover") {
    if (state.mode == "modern") return discover_result();
    if (state.mode == "silent-discover") return {{"never", true}};
    return error_answer(-32601, "Method not found");
  }
  return Json::object();
}

// --- behaviours ----------------------------------------------------------

void notify(const std::string& method, Json params) {
  send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// Sends a server request and waits for the client's answer; none when the
// call is abandoned first.
std::optional<Json> ask(const Json& call, const Json& call_params, const Json& spec) {
  Json params = get_or(spec, "params", Json::object());
  if (const Json* echo = find(spec, "echo_meta"); echo && *echo != false) {
    Json renames = echo->is_object() ? *echo
                                     : Json{{"agent-session-id", "agent-session-id"},
                                            {"agent-tool-call-request-id", "agent-tool-call-request-id"}};
    const Json meta = get_or(call_params, "_meta", Json::object());
    for (const auto& [from, to] : renames.items())
      if (const Json* value = find(meta, from.c_str())) params["_meta"][to.get<std::string>()] = *value;
  }
  std::string id;
  {
    std::lock_guard lock(state.mutex);
    id = "fake-" + std::to_string(state.next_request++);
    state.awaited[dump(Json(id))];
  }
  Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", spec.at("method")}};
  if (!params.empty()) request["params"] = std::move(params);
  send(request);
  std::unique_lock lock(state.mutex);
  const std::string key = dump(Json(id));
  state.changed.wait(lock, [&] { return state.awaited[key].has_value() || abandoned(call["id"]); });
  std::optional<Json> reply = std::move(state.awaited[key]);
  state.awaited.erase(key);
  return reply;
}

void run(const Json& call, const Json& behaviour) {
  const Json& id = call["id"];
  const std::string method = call["method"];
  const Json params = get_or(call, "params", Json::object());
  Json collected = Json::array();

  int progress = get_or(behaviour, "progress", 0);
  Json token = get_or(get_or(params, "_meta", Json::object()), "progressToken", id);
  for (int i = 1; i <= progress; ++i)
    notify("notifications/progress",
           {{"progressToken", token}, {"progress", i}, {"total", progress}, {"message", "step " + std::to_string(i)}});
  for (int i = 1, n = get_or(behaviour, "log", 0); i <= n; ++i)
    notify("notifications/message",
           {{"level", "info"}, {"logger", "fake_mcp_server"}, {"data", "message " + std::to_string(i)}});
  if (get_or(behaviour, "list_changed", false)) notify("notifications/tools/list_changed", Json::object());
  if (const Json* requests = find(behaviour, "requests")) {
    for (const Json& spec : *requests) {
      std::optional<Json> reply = ask(call, params, spec);
      if (!reply) return;
      collected.push_back(std::move(*reply));
    }
  }
  if (const Json* text = find(behaviour, "stderr")) write_stderr(decode_bytes(text->get<std::string>()));
  if (const Json* code = find(behaviour, "exit")) {
    std::fflush(nullptr);
    std::_Exit(code->get<int>());
  }
  if (get_or(behaviour, "never", false)) return;
  if (int delay = get_or(behaviour, "delay_ms", 0); delay > 0) {
    std::unique_lock lock(state.mutex);
    if (state.changed.wait_for(lock, std::chrono::milliseconds(delay), [&] { return abandoned(id); })) return;
  }
  if (int rounds = get_or(behaviour, "input_rounds", 0); rounds > 0) {
    std::string stage = get_or<std::string>(params, "requestState", "round-0");
    int round = stage.starts_with("round-") ? std::atoi(stage.c_str() + 6) : 0;
    if (round < rounds) {
      Json asks = get_or(behaviour, "input_requests",
                         Json{{"ask",
                               {{"method", "elicitation/create"},
                                {"params",
                                 {{"message", "More input, please"},
                                  {"requestedSchema", {{"type", "object"}, {"properties", Json::object()}}}}}}}});
      send(response(id, {{"result",
                          {{"resultType", "input_required"},
                           {"inputRequests", asks},
                           {"requestState", "round-" + std::to_string(round + 1)}}}}));
      return;
    }
    collected.push_back(get_or(params, "inputResponses", Json::object()));
  }
  Json answer;
  if (const Json* error = find(behaviour, "error")) {
    answer = {{"error", *error}};
  } else if (const Json* result = find(behaviour, "result")) {
    answer = {{"result", *result}};
  } else {
    answer = builtin_answer(method, params);
  }
  if (method == "tools/call" && answer.contains("result") && answer["result"].contains("content")) {
    for (const Json& reply : collected)
      answer["result"]["content"].push_back({{"type", "text"}, {"text", dump(reply)}});
  }
  send(response(id, std::move(answer)));
}

// --- the reading loop ----------------------------------------------------

void on_request(const Json& message) {
  const std::string method = message["method"];
  if (state.fast && method == "tools/list" && !state.cached_tools_result.empty()) {
    write_line(R"({"jsonrpc":"2.0","id":)" + dump(message["id"]) + R"(,"result":)" + state.cached_tools_result + "}");
    return;
  }
  Json behaviour = behaviour_for(method, get_or(message, "params", Json::object()));
  if (behaviour.contains("delay_ms") || behaviour.contains("requests")) {
    state.workers.emplace_back(
        [message, behaviour = std::move(behaviour)] { or_die([&] { run(message, behaviour); }); });
  } else {
    run(message, behaviour);
  }
}

void on_notification(const Json& message) {
  if (message["method"] != "notifications/cancelled") return;
  const Json params = get_or(message, "params", Json::object());
  std::lock_guard lock(state.mutex);
  state.cancelled.insert(dump(get_or(params, "requestId", Json())));
  state.changed.notify_all();
}

void on_response(const Json& message) {
  Json answer = message;
  answer.erase("jsonrpc");
  answer.erase("id");
  std::lock_guard lock(state.mutex);
  auto it = state.awaited.find(dump(message["id"]));
  if (it == state.awaited.end()) return;
  it->second = std::move(answer);
  state.changed.notify_all();
}

int serve(int argc, char** argv) {
  load_script();
  if (const char* path = std::getenv("FAKE_MCP_RECORD"); path && !state.fast) {
    record_file = std::fopen(path, "a");
    if (!record_file) die(std::string("cannot open record file ") + path);
  }
  record_start(argc, argv);
  if (const Json* startup = find(state.script, "startup")) run_startup(*startup);

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    Json message;
    try {
      message = Json::parse(line);
    } catch (const Json::exception&) {}
    if (!message.is_object()) {
      record({{"dir", "in"}, {"raw", line}});
      continue;
    }
    if (!state.fast) record({{"dir", "in"}, {"message", message}});
    if (state.mode == "mute") continue;
    bool has_method = message.contains("method") && message["method"].is_string();
    if (has_method && message.contains("id")) {
      on_request(message);
    } else if (has_method) {
      on_notification(message);
    } else if (message.contains("id")) {
      on_response(message);
    }
  }
  {
    std::lock_guard lock(state.mutex);
    state.closing = true;
    state.changed.notify_all();
  }
  for (std::thread& worker : state.workers) worker.join();
  if (record_file) std::fclose(record_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return or_die([&] { return serve(argc, argv); });
}
