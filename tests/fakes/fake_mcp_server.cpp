// A scripted MCP server speaking JSON lines on stdin/stdout, or the same
// scripts over streamable HTTP, for the tests of the MCP client and for the
// benchmarks. It is built on nlohmann/json, Boost.Beast's parser and the
// standard library alone, not on our JSON-RPC, MCP or HTTP code, so that it
// can misbehave in ways those libraries would never allow.
//
// Environment:
//   FAKE_MCP_SCRIPT  path of a JSON script (below); without it the server is
//                    a classic one with one tool "echo".
//   FAKE_MCP_HTTP    serve over HTTP instead: a port on 127.0.0.1 ("0": any
//                    free one) or "unix:<path>" for a Unix-domain socket. Once
//                    listening the server writes one line to stdout,
//                    {"url":"http://127.0.0.1:<port>/mcp","port":N} (over a
//                    socket {"url":"http://localhost/mcp","socket":"<path>"}),
//                    and serves until its standard input closes. Every request
//                    is recorded as {"dir":"in","http":{"method","target",
//                    "headers" (lower-cased names, repeats joined by ", ")},
//                    "message" (a JSON object body) or "raw" (another body)}.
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
//   "fast": true,                 // no recording; the tool list is written once
//                                 // and reused (benchmarks)
//   "http": {                     // FAKE_MCP_HTTP only
//     "path": "/mcp",             // the endpoint; other paths get 404
//     "reply": "json",            // "json" or "sse" (an event stream: the request's
//                                 // notifications and server requests, then its
//                                 // answer), or {"<method>": kind, "*": kind}; a JSON
//                                 // reply's notifications go to the GET stream
//     "priming": false,           // event streams open with an event without data
//     "session": "fake-session-1",// Mcp-Session-Id handed out with initialize's
//                                 // answer ("" none); later POSTs without it get 400,
//                                 // with another one or after a DELETE 404
//     "get": 405,                 // the GET's status, or "stream" for an event stream
//                                 // (recorded as {"get_stream":"open"} once it takes
//                                 // messages)
//     "delete": 200,              // the DELETE's status
//     "auth": {"tokens": {"<bearer token>": ["<scope>", ...]},
//              "challenge": "Bearer ...",   // WWW-Authenticate of the 401 for a
//                                           // missing or unknown token
//              "scopes": {"<method>" or "<method>:<tool>": ["<scope>", ...]},
//              "insufficient": "Bearer error=\"insufficient_scope\", scope=\"{scope}\""},
//                                 // a token without a needed scope gets 403 with
//                                 // this challenge, {scope} the missing ones
//     "redirect": {"status": 307, "location": "..."},  // every request gets it
//     "responses": {"<method>": {"status", "content_type", "headers", "body", "length"}}
//                                 // that JSON-RPC method answered with these bytes;
//                                 // "length" declares a longer body than is sent,
//                                 // and the connection is then held until the
//                                 // client goes away
//     "hold": ["<method>", "response"]
//                                 // POSTs of these methods ("response": of the
//                                 // client's answers) get no reply at all, not
//                                 // even a head; the connection is held until
//                                 // the client goes away
//   }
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
// run in order on the reading thread. Over HTTP every connection has a thread
// of its own, and a request whose answer never comes holds its connection
// until the client closes it.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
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
#include <type_traits>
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

// Where the messages of the request in hand go over HTTP: its reply, or the
// server's event stream. Over stdio there is none and they go to stdout.
struct Sink {
  virtual ~Sink() = default;
  // `answer`: a response to a request (else a notification or a server
  // request).
  virtual void put(const std::string& text, bool answer) = 0;
};
thread_local Sink* sink = nullptr;

void send_text(const std::string& text, bool answer) {
  if (sink) sink->put(text, answer);
  else write_line(text);
}

void send(const Json& message) { send_text(dump(message), message.contains("id") && !message.contains("method")); }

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
  bool http = false;                  // serving FAKE_MCP_HTTP rather than stdio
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
  check_keys(script, {"startup", "mode", "server", "tools", "prompts", "resources", "calls", "answers", "fast", "http"},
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
    send_text(R"({"jsonrpc":"2.0","id":)" + dump(message["id"]) + R"(,"result":)" + state.cached_tools_result + "}",
              true);
    return;
  }
  Json behaviour = behaviour_for(method, get_or(message, "params", Json::object()));
  // Over HTTP every request has a connection thread of its own already.
  if (!state.http && (behaviour.contains("delay_ms") || behaviour.contains("requests"))) {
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

// --- streamable HTTP -----------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr std::size_t kHttpBodyLimit = 64 * 1024 * 1024;

struct HttpConfig {
  std::string path = "/mcp";
  Json reply = "json";
  bool priming = false;
  std::string session = "fake-session-1";
  Json get = 405;
  int delete_status = 200;
  Json auth;      // null: no authorization asked
  Json redirect;  // null: none
  Json responses = Json::object();
  Json hold = Json::array();
};

HttpConfig http_config;

std::mutex http_mutex;
std::string live_session;  // handed out with initialize's answer, until a DELETE
bool session_ended = false;

void load_http_config() {
  const Json spec = get_or(state.script, "http", Json::object());
  check_keys(spec, {"path", "reply", "priming", "session", "get", "delete", "auth", "redirect", "responses", "hold"},
             "http");
  HttpConfig& c = http_config;
  c.path = get_or<std::string>(spec, "path", c.path);
  c.reply = get_or(spec, "reply", c.reply);
  const Json kinds = c.reply.is_object() ? c.reply : Json{{"*", c.reply}};
  for (const auto& [method, kind] : kinds.items())
    if (kind != "json" && kind != "sse") die("http.reply of " + method + " must be \"json\" or \"sse\"");
  c.priming = get_or(spec, "priming", false);
  c.session = get_or<std::string>(spec, "session", c.session);
  c.get = get_or(spec, "get", c.get);
  if (!c.get.is_number_integer() && c.get != "stream") die("http.get must be \"stream\" or a status");
  c.delete_status = get_or(spec, "delete", c.delete_status);
  c.auth = get_or(spec, "auth", Json());
  if (!c.auth.is_null()) check_keys(c.auth, {"tokens", "challenge", "scopes", "insufficient"}, "http.auth");
  c.redirect = get_or(spec, "redirect", Json());
  if (!c.redirect.is_null()) check_keys(c.redirect, {"status", "location"}, "http.redirect");
  c.responses = get_or(spec, "responses", Json::object());
  c.hold = get_or(spec, "hold", Json::array());
  if (!c.hold.is_array()) die("http.hold must be a list of methods");
  for (const auto& [method, raw] : c.responses.items())
    check_keys(raw, {"status", "content_type", "headers", "body", "length"}, "http.responses." + method);
}

std::string reply_kind(const std::string& method) {
  const Json& reply = http_config.reply;
  if (reply.is_string()) return reply.get<std::string>();
  if (const Json* kind = find(reply, method.c_str())) return kind->get<std::string>();
  return get_or<std::string>(reply, "*", "json");
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One client connection; writes may come from several threads (the GET
// stream is fed by the threads of other requests).
struct Wire {
  virtual ~Wire() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual int fd() = 0;
};

template <typename Socket>
struct SocketWire : Wire {
  explicit SocketWire(Socket s) : socket(std::move(s)) {}
  bool write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  int fd() override { return socket.native_handle(); }
  Socket socket;
  std::mutex mutex;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string head(int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

void respond(Wire& wire, int status, HeaderList headers, const std::string& body = {}, bool keep_alive = true) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (!keep_alive) headers.emplace_back("Connection", "close");
  wire.write(head(status, headers) + "\r\n" + body);
}

// Holds a connection whose answer never comes until the client goes away.
void wait_for_peer(Wire& wire) {
  pollfd p{.fd = wire.fd(), .events = POLLIN | POLLRDHUP, .revents = 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

std::string chunk(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// An event-stream reply, its head written with the first event.
struct StreamSink : Sink {
  StreamSink(Wire& w, HeaderList h, std::string prefix)
      : wire(w), headers(std::move(h)), id_prefix(std::move(prefix)) {}
  void put(const std::string& text, bool is_answer) override {
    std::lock_guard lock(mutex);
    open_locked();
    wire.write(chunk("id: " + id_prefix + std::to_string(++next_id) + "\ndata: " + text + "\n\n"));
    if (is_answer) answered = true;
  }
  void open() {
    std::lock_guard lock(mutex);
    open_locked();
  }
  void finish() {
    std::lock_guard lock(mutex);
    open_locked();
    wire.write("0\r\n\r\n");
  }
  void open_locked() {
    if (opened) return;
    opened = true;
    HeaderList all = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    all.insert(all.end(), headers.begin(), headers.end());
    all.emplace_back("Transfer-Encoding", "chunked");
    wire.write(head(200, all) + "\r\n");
    if (http_config.priming) wire.write(chunk("id: " + id_prefix + "0\ndata:\n\n"));
  }

  Wire& wire;
  HeaderList headers;
  std::string id_prefix;
  std::mutex mutex;
  bool opened = false;
  bool answered = false;
  int next_id = 0;
};

std::shared_ptr<StreamSink> get_stream;  // under http_mutex

void to_get_stream(const std::string& text) {
  std::shared_ptr<StreamSink> stream;
  {
    std::lock_guard lock(http_mutex);
    stream = get_stream;
  }
  if (stream) stream->put(text, false);
}

// A JSON reply: the answer is its body; anything else the request makes the
// server say goes to the GET stream, or nowhere.
struct JsonSink : Sink {
  void put(const std::string& text, bool is_answer) override {
    if (is_answer) body = text;
    else to_get_stream(text);
  }
  std::optional<std::string> body;
};

// 401 or 403 with its challenge, when the request's token does not do.
std::optional<std::pair<int, std::string>> auth_refusal(const Json& headers, const Json& message) {
  const Json& auth = http_config.auth;
  if (auth.is_null()) return std::nullopt;
  const std::string authorization = get_or<std::string>(headers, "authorization", "");
  const std::string token = lower(authorization.substr(0, 7)) == "bearer " ? authorization.substr(7) : "";
  const Json tokens = get_or(auth, "tokens", Json::object());
  const Json* granted = token.empty() ? nullptr : find(tokens, token.c_str());
  if (!granted) return std::pair{401, get_or<std::string>(auth, "challenge", "Bearer")};
  const Json scopes = get_or(auth, "scopes", Json::object());
  const std::string method = get_or<std::string>(message, "method", "");
  const std::string tool = get_or<std::string>(get_or(message, "params", Json::object()), "name", "");
  const Json* needed = find(scopes, (method + ":" + tool).c_str());
  if (!needed) needed = find(scopes, method.c_str());
  if (!needed) return std::nullopt;
  std::string missing;
  for (const Json& scope : *needed) {
    if (std::find(granted->begin(), granted->end(), scope) != granted->end()) continue;
    missing += (missing.empty() ? "" : " ") + scope.get<std::string>();
  }
  if (missing.empty()) return std::nullopt;
  std::string challenge =
      get_or<std::string>(auth, "insufficient", R"(Bearer error="insufficient_scope", scope="{scope}")");
  if (auto at = challenge.find("{scope}"); at != std::string::npos) challenge.replace(at, 7, missing);
  return std::pair{403, challenge};
}

// Serves one request; false when the connection is to end.
bool serve_request(Wire& wire, const http::request<http::string_body>& req) {
  const std::string method(req.method_string());
  const std::string target(req.target());
  Json headers = Json::object();
  for (const auto& field : req) {
    const std::string name = lower(std::string(field.name_string()));
    const std::string value(field.value());
    headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
  }
  Json line = {{"dir", "in"}, {"http", {{"method", method}, {"target", target}, {"headers", headers}}}};
  Json message;
  if (!req.body().empty()) {
    try {
      message = Json::parse(req.body());
    } catch (const Json::exception&) {}
    if (message.is_object()) line["message"] = message;
    else line["raw"] = req.body();
  }
  if (!state.fast) record(line);

  if (const Json& r = http_config.redirect; !r.is_null()) {
    respond(wire, get_or(r, "status", 307), {{"Location", get_or<std::string>(r, "location", "/")}});
    return true;
  }
  if (target.substr(0, target.find('?')) != http_config.path) {
    respond(wire, 404, {});
    return true;
  }
  if (auto refusal = auth_refusal(headers, message)) {
    respond(wire, refusal->first, {{"WWW-Authenticate", refusal->second}});
    return true;
  }
  if (method == "GET") {
    if (http_config.get.is_number_integer()) {
      respond(wire, http_config.get.get<int>(), {{"Allow", "POST, DELETE"}});
      return true;
    }
    auto stream = std::make_shared<StreamSink>(wire, HeaderList{}, "get-");
    stream->open();
    {
      std::lock_guard lock(http_mutex);
      get_stream = stream;
    }
    record({{"get_stream", "open"}});
    wait_for_peer(wire);
    std::lock_guard lock(http_mutex);
    if (get_stream == stream) get_stream.reset();
    return false;
  }
  if (method == "DELETE") {
    {
      std::lock_guard lock(http_mutex);
      if (!live_session.empty()) session_ended = true;
    }
    respond(wire, http_config.delete_status, {});
    return true;
  }
  if (method != "POST") {
    respond(wire, 405, {{"Allow", "GET, POST, DELETE"}});
    return true;
  }
  if (!message.is_object()) {
    respond(wire, 400, {{"Content-Type", "application/json"}},
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    return true;
  }
  const std::string rpc = get_or<std::string>(message, "method", "");
  {
    std::lock_guard lock(http_mutex);
    const std::string given = get_or<std::string>(headers, "mcp-session-id", "");
    if (!live_session.empty() && rpc != "initialize") {
      if (given.empty()) {
        respond(wire, 400, {}, "missing Mcp-Session-Id");
        return true;
      }
      if (given != live_session || session_ended) {
        respond(wire, 404, {}, "unknown session");
        return true;
      }
    }
  }
  if (std::find(http_config.hold.begin(), http_config.hold.end(), Json(rpc)) != http_config.hold.end() ||
      (rpc.empty() && std::find(http_config.hold.begin(), http_config.hold.end(), Json("response")) !=
                          http_config.hold.end())) {
    wait_for_peer(wire);
    return false;
  }
  if (const Json* raw = find(http_config.responses, rpc.c_str())) {
    HeaderList extra;
    if (const Json* type = find(*raw, "content_type")) extra.emplace_back("Content-Type", type->get<std::string>());
    const Json given = get_or(*raw, "headers", Json::object());
    for (const auto& [name, value] : given.items()) extra.emplace_back(name, value.get<std::string>());
    const std::string body = get_or<std::string>(*raw, "body", "");
    if (const Json* length = find(*raw, "length")) {
      extra.emplace_back("Content-Length", std::to_string(length->get<std::size_t>()));
      wire.write(head(get_or(*raw, "status", 200), extra) + "\r\n" + body);
      wait_for_peer(wire);
      return false;
    }
    respond(wire, get_or(*raw, "status", 200), extra, body);
    return true;
  }
  const bool has_method = message.contains("method") && message["method"].is_string();
  if (!has_method || !message.contains("id")) {
    if (state.mode != "mute") {
      if (has_method) on_notification(message);
      else if (message.contains("id")) on_response(message);
    }
    respond(wire, 202, {});
    return true;
  }
  if (state.mode == "mute") {
    wait_for_peer(wire);
    return false;
  }
  HeaderList session_header;
  if (rpc == "initialize" && !http_config.session.empty()) {
    std::lock_guard lock(http_mutex);
    live_session = http_config.session;
    session_ended = false;
    session_header.emplace_back("Mcp-Session-Id", live_session);
  }
  if (reply_kind(rpc) == "sse") {
    StreamSink stream(wire, session_header, "");
    sink = &stream;
    on_request(message);
    sink = nullptr;
    if (!stream.answered) {
      stream.open();
      wait_for_peer(wire);
      return false;
    }
    stream.finish();
    return true;
  }
  JsonSink reply;
  sink = &reply;
  on_request(message);
  sink = nullptr;
  if (!reply.body) {
    wait_for_peer(wire);
    return false;
  }
  session_header.emplace_back("Content-Type", "application/json");
  respond(wire, 200, session_header, *reply.body);
  return true;
}

template <typename Socket>
void serve_connection(Socket socket) {
  SocketWire<Socket> wire(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kHttpBodyLimit);
    error_code ec;
    http::read_header(wire.socket, buffer, parser, ec);
    if (ec) return;
    if (lower(std::string(parser.get()[http::field::expect])) == "100-continue")
      wire.write("HTTP/1.1 100 Continue\r\n\r\n");
    http::read(wire.socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    if (!or_die([&] { return serve_request(wire, req); }) || !req.keep_alive()) return;
  }
}

template <typename Acceptor>
[[noreturn]] void accept_forever(Acceptor& acceptor) {
  for (;;) {
    error_code ec;
    auto socket = acceptor.accept(ec);
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
      die("accept failed: " + ec.message());
    }
    // A reply goes out in several writes (head, events); Nagle's algorithm
    // would hold the later ones back until the client acknowledges.
    if constexpr (std::is_same_v<typename Acceptor::protocol_type, asio::ip::tcp>)
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
    std::thread([s = std::move(socket)]() mutable { serve_connection(std::move(s)); }).detach();
  }
}

// Serves until standard input closes; the owner's end of that pipe is the
// server's lifeline.
int serve_http(const std::string& where) {
  state.http = true;
  load_http_config();
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context ioc;
  Json listening;
  std::thread acceptor_thread;
  if (where.starts_with("unix:")) {
    const std::string path = where.substr(5);
    ::unlink(path.c_str());
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(ioc);
    error_code ec;
    acceptor->open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor->bind(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) die("cannot listen on " + path + ": " + ec.message());
    listening = {{"url", "http://localhost" + http_config.path}, {"socket", path}};
    acceptor_thread = std::thread([acceptor] { accept_forever(*acceptor); });
  } else {
    const auto port = static_cast<unsigned short>(where.empty() ? 0 : std::stoi(where));
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(ioc);
    error_code ec;
    acceptor->open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) die("cannot listen on port " + where + ": " + ec.message());
    const auto bound = acceptor->local_endpoint().port();
    listening = {{"url", "http://127.0.0.1:" + std::to_string(bound) + http_config.path}, {"port", bound}};
    acceptor_thread = std::thread([acceptor] { accept_forever(*acceptor); });
  }
  acceptor_thread.detach();
  record({{"listening", listening}});
  write_line(dump(listening));
  for (std::string ignored; std::getline(std::cin, ignored);) {}
  if (listening.contains("socket")) ::unlink(listening["socket"].get<std::string>().c_str());
  if (record_file) std::fflush(record_file);
  std::fflush(nullptr);
  std::_Exit(0);
}

int serve(int argc, char** argv) {
  load_script();
  if (const char* path = std::getenv("FAKE_MCP_RECORD"); path && !state.fast) {
    record_file = std::fopen(path, "a");
    if (!record_file) die(std::string("cannot open record file ") + path);
  }
  record_start(argc, argv);
  if (const Json* startup = find(state.script, "startup")) run_startup(*startup);
  if (const char* where = std::getenv("FAKE_MCP_HTTP")) return serve_http(where);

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
