// `nuvex acp` as a real child process, driven by the protocol library's own
// client (the scenario scripts beside this file, run with node), and every
// message it wrote checked against the protocol's JSON Schema: a message by
// itself, a reply against the reply record of the method it answers, and an
// agent's request or notification against its params record.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acp_sdk/types/methods.hpp"
#include "base/fd.hpp"
#include "fakes/acp_schema.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/paused_nuvex.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
namespace agent_method = acp_sdk::agent_method;
namespace client_method = acp_sdk::client_method;

const fs::path kScripts = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp";
const fs::path kExampleAgent = fs::path(NUVEX_NPM_DIR) / "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";

// The reply record of each method a client may call.
const std::map<std::string, std::string, std::less<>> kReplyRecords = {
    {std::string(agent_method::kInitialize), "InitializeResponse"},
    {std::string(agent_method::kAuthenticate), "AuthenticateResponse"},
    {std::string(agent_method::kLogout), "LogoutResponse"},
    {std::string(agent_method::kSessionNew), "NewSessionResponse"},
    {std::string(agent_method::kSessionLoad), "LoadSessionResponse"},
    {std::string(agent_method::kSessionFork), "ForkSessionResponse"},
    {std::string(agent_method::kSessionResume), "ResumeSessionResponse"},
    {std::string(agent_method::kSessionList), "ListSessionsResponse"},
    {std::string(agent_method::kSessionClose), "CloseSessionResponse"},
    {std::string(agent_method::kSessionDelete), "DeleteSessionResponse"},
    {std::string(agent_method::kSessionSetMode), "SetSessionModeResponse"},
    {std::string(agent_method::kSessionSetConfigOption), "SetSessionConfigOptionResponse"},
    {std::string(agent_method::kSessionPrompt), "PromptResponse"},
};

// The params record of each method an agent may call or notify.
const std::map<std::string, std::string, std::less<>> kAgentSentRecords = {
    {std::string(client_method::kSessionUpdate), "SessionNotification"},
    {std::string(client_method::kSessionRequestPermission), "RequestPermissionRequest"},
    {std::string(client_method::kFsReadTextFile), "ReadTextFileRequest"},
    {std::string(client_method::kFsWriteTextFile), "WriteTextFileRequest"},
    {std::string(client_method::kTerminalCreate), "CreateTerminalRequest"},
    {std::string(client_method::kTerminalOutput), "TerminalOutputRequest"},
    {std::string(client_method::kTerminalRelease), "ReleaseTerminalRequest"},
    {std::string(client_method::kTerminalWaitForExit), "WaitForTerminalExitRequest"},
    {std::string(client_method::kTerminalKill), "KillTerminalRequest"},
    {std::string(client_method::kElicitationCreate), "CreateElicitationRequest"},
    {std::string(client_method::kElicitationComplete), "CompleteElicitationNotification"},
    {std::string(acp_sdk::kCancelRequestMethod), "CancelRequestNotification"},
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(line);
  return out;
}

// What is wrong with the agent's side of a conversation, one finding a line
// ("" when nothing is): `agent` and `client` are the bytes each side wrote.
std::string transcript_problems(const fakes::AcpSchema& schema, const std::string& agent, const std::string& client) {
  std::map<std::string, std::string> asked;  // request id (as JSON text) -> method
  for (const auto& line : lines_of(client)) {
    auto message = base::parse_json(line);
    if (message && message->is_object() && message->contains("method") && message->contains("id"))
      asked[(*message)["id"].dump()] = (*message)["method"].get<std::string>();
  }
  std::string out;
  auto note = [&](std::size_t n, const std::string& what) { out += "agent line " + std::to_string(n) + ": " + what; };
  std::set<std::string> answered;
  std::size_t n = 0;
  for (const auto& line : lines_of(agent)) {
    ++n;
    auto parsed = base::parse_json(line);
    if (!parsed) {
      note(n, "not JSON: " + line + "\n");
      continue;
    }
    const Json& message = *parsed;
    if (auto problems = schema.agent_message_problems(message); !problems.empty()) {
      note(n, "no protocol message: " + line + "\n" + problems);
      continue;
    }
    if (message.contains("method")) {
      const auto method = message["method"].get<std::string>();
      const auto record = kAgentSentRecords.find(method);
      if (record != kAgentSentRecords.end()) {
        const Json params = message.value("params", Json());
        if (auto problems = schema.problems(record->second, params); !problems.empty())
          note(n, record->second + ": " + line + "\n" + problems);
      } else if (!method.starts_with("_")) {
        note(n, "a method the protocol does not give an agent: " + line + "\n");
      }
      continue;
    }
    const auto id = message["id"].dump();
    const auto request = asked.find(id);
    if (request == asked.end()) {
      note(n, "a reply to no request: " + line + "\n");
      continue;
    }
    if (!answered.insert(id).second) note(n, "a second reply to request " + id + ": " + line + "\n");
    // An error reply's form is the message form's; a result's depends on the method.
    if (const auto record = kReplyRecords.find(request->second);
        message.contains("result") && record != kReplyRecords.end()) {
      if (auto problems = schema.problems(record->second, message["result"]); !problems.empty())
        note(n, record->second + ": " + line + "\n" + problems);
    }
  }
  for (const auto& [id, method] : asked)
    if (!answered.contains(id)) out += "request " + id + " (" + method + ") got no reply\n";
  return out;
}

class AcpEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = fakes::AcpSchema::load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    schema_ = new fakes::AcpSchema(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete schema_;
    schema_ = nullptr;
  }

  struct Scenario {
    cli::testing::NuvexRun run;
    std::string agent;   // what the agent wrote
    std::string client;  // what the client wrote
    std::string agent_stderr;
  };

  // `node tests/acp/<script> --record DIR -- agent...` with the settings root
  // of this test; the script's own checks fail the run.
  Scenario run_scenario(const std::string& script, std::vector<std::string> agent,
                        cli::testing::EnvList env = {}) {
    const fs::path record = root_.path() / "record" / script;
    std::vector<std::string> args = {(kScripts / script).string(), "--record", record.string(), "--version",
                                     NUVEX_VERSION_TEXT,           "--"};
    args.insert(args.end(), agent.begin(), agent.end());
    Scenario out;
    env.emplace_back("NUVEX_NPM_DIR", NUVEX_NPM_DIR);
    out.run = cli::testing::run_nuvex(root_.path(), args, env, "node");
    out.agent = fakes::read_file(record / "agent.ndjson");
    out.client = fakes::read_file(record / "client.ndjson");
    out.agent_stderr = fakes::read_file(record / "agent.stderr");
    EXPECT_EQ(out.run.status, 0) << script << ":\n" << out.run.err << "\nagent's standard error:\n" << out.agent_stderr;
    return out;
  }

  // Sessions the agent stored under this test's root (a store whose tables
  // were never made holds none).
  int stored_sessions() const {
    const fs::path db = root_.path() / "data" / "sessions" / "sessions.db";
    if (!fs::exists(db)) return 0;
    sqlite3* raw = nullptr;
    // Read-write: a write-ahead log the agent left behind is replayed on opening.
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, sqlite3_close);
    auto count = [&](const char* sql) {
      int n = -1;
      char* error = nullptr;
      const auto one = [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::stoi(values[0]);
        return 0;
      };
      if (sqlite3_exec(raw, sql, one, &n, &error) != SQLITE_OK) ADD_FAILURE() << sql << ": " << error;
      sqlite3_free(error);
      return n;
    };
    if (count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sessions'") == 0) return 0;
    return count("SELECT COUNT(*) FROM sessions");
  }

  static fakes::AcpSchema* schema_;
  fakes::TempDir root_{"acp-e2e"};
};
fakes::AcpSchema* AcpEndToEnd::schema_ = nullptr;

// The checks would pass on an empty or misread transcript; each fault here
// must be found.
TEST_F(AcpEndToEnd, TheTranscriptCheckFindsWhatIsWrong) {
  const std::string asked = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":1,"method":"authenticate","params":{"methodId":"m"}})"
                            "\n";
  const std::string good_init = R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1}})";
  const std::string good_auth = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string bad_init = R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"1"}})";
  struct Case {
    const char* name;
    std::string agent;
    const char* found;
  } cases[] = {
      {"both answered", good_init + "\n" + good_auth + "\n", ""},
      {"a log line on stdout", good_init + "\nlistening on stdio\n" + good_auth + "\n", "not JSON"},
      {"no jsonrpc member", good_init + "\n" + R"({"id":1,"result":{}})" + "\n", "no protocol message"},
      {"a wrong reply record", bad_init + "\n" + good_auth + "\n", "InitializeResponse"},
      {"a wrong error", good_init + "\n" + R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})" + "\n",
       "no protocol message"},
      {"one left unanswered", good_init + "\n", "request 1 (authenticate) got no reply"},
      {"answered twice", good_init + "\n" + good_auth + "\n" + good_auth + "\n", "a second reply"},
      {"a reply to nothing", good_init + "\n" + good_auth + "\n" + R"({"jsonrpc":"2.0","id":7,"result":{}})" + "\n",
       "a reply to no request"},
      {"a wrong notification",
       good_init + "\n" + good_auth + "\n" +
           R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"plan"}}})" +
           "\n",
       "SessionNotification"},
      {"a client method as a notification",
       good_init + "\n" + good_auth + "\n" + R"({"jsonrpc":"2.0","method":"session/cancel","params":{}})" + "\n",
       "does not give an agent"},
  };
  for (const auto& c : cases) {
    const auto found = transcript_problems(*schema_, c.agent, asked);
    if (std::string(c.found).empty()) {
      EXPECT_EQ(found, "") << c.name;
    } else {
      EXPECT_NE(found.find(c.found), std::string::npos) << c.name << ": " << found;
    }
  }
}

// The scripts and the check against a known peer: the library's own example agent.
TEST_F(AcpEndToEnd, TheHarnessDrivesTheLibrarysExampleAgent) {
  const auto scenario = run_scenario("smoke.mjs", {"node", kExampleAgent.string()});
  EXPECT_EQ(lines_of(scenario.agent).size(), 3u) << scenario.agent;
  EXPECT_EQ(transcript_problems(*schema_, scenario.agent, scenario.client), "");
}

TEST_F(AcpEndToEnd, HandshakeAnnouncesTheAgentAndEndsWithItsInput) {
  const auto scenario = run_scenario("handshake.mjs", {NUVEX_BINARY, "acp"});
  EXPECT_EQ(lines_of(scenario.agent).size(), 4u) << scenario.agent;
  EXPECT_EQ(transcript_problems(*schema_, scenario.agent, scenario.client), "");
  // Its logs go to its log file: an editor shows standard error as trouble.
  EXPECT_EQ(scenario.agent_stderr, "");
}

TEST_F(AcpEndToEnd, RoutingRefusesWhatItDoesNotServeAndStoresNoSession) {
  const auto scenario = run_scenario("routing.mjs", {NUVEX_BINARY, "acp"});
  EXPECT_FALSE(lines_of(scenario.agent).empty());
  EXPECT_EQ(transcript_problems(*schema_, scenario.agent, scenario.client), "");
  EXPECT_EQ(stored_sessions(), 0);

  // Each request the product's dispatcher refused is logged once, and so is
  // the dropped cancellation whose params did not read.
  std::vector<std::string> refused, ignored;
  for (const auto& line : cli::testing::log_lines(root_.path())) {
    const auto& fields = line["fields"];
    if (fields.value("message", "") == "ACP custom request failed") refused.push_back(fields.value("method", ""));
    if (fields.value("message", "") == "Ignoring message-processing error because there is no request to answer")
      ignored.push_back(fields.value("method", ""));
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"session/cancel", "Initialize", "initialize ", "Session/new",
                                               "session/new ", "no/such/method", "_nuvex/unstable/apps/export",
                                               "_nuvex/unstable/apps/export", "_nuvex/unstable/recipes/save"}));
  EXPECT_EQ(ignored, std::vector<std::string>{"session/cancel"});
}

// A session's tools, resources, prompt templates and report for a desktop
// client, through the library's own client.
TEST_F(AcpEndToEnd, AClientListsAndCallsTheSessionsAppToolsAndReadsItsPage) {
  const Json script{
      {"tools", Json::array({{{"name", "Open"},
                              {"inputSchema", {{"type", "object"}}},
                              {"_meta", {{"ui", {{"visibility", {"app"}}, {"resourceUri", "ui://apps/open"}}}}}},
                             {{"name", "hidden"},
                              {"inputSchema", {{"type", "object"}}},
                              {"_meta", {{"ui", {{"visibility", {"model"}}}}}}}})},
      {"resources", Json::array({{{"uri", "ui://apps/open"}, {"name", "open"}}})},
      {"calls", {{"Open", {{"result", {{"content", Json::array({{{"type", "text"}, {"text", "opened"}}})}}}}}}}};
  const fs::path script_path = root_.path() / "apps.json";
  std::ofstream(script_path) << script.dump();
  const auto scenario = run_scenario("workspace_tools.mjs", {NUVEX_BINARY, "acp"},
                                     {{"FAKE_MCP_SERVER", NUVEX_FAKE_MCP_SERVER},
                                      {"FAKE_MCP_SCRIPT", script_path.string()},
                                      {"NUVEX_PROVIDER", "openai"},
                                      {"NUVEX_MODEL", "gpt-4o"},
                                      {"OPENAI_API_KEY", "sk-test"},
                                      {"OPENAI_HOST", "http://127.0.0.1:9"}});
  EXPECT_EQ(transcript_problems(*schema_, scenario.agent, scenario.client), "");
}

// ---- the descriptors nuvex acp shares with whoever started it ----------------

// One end of a pipe that both this test and the child hold, so that a flag the
// child leaves on its standard input or output shows here too.
struct SharedPipe {
  int read = -1, write = -1;
  SharedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = fds[0];
    write = fds[1];
  }
  ~SharedPipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// A new recipe saved by an agent that is killed while it writes the file:
// the library holds either no file for it or the whole one, never a cut
// one that would list and run as if it were whole.
TEST(AcpRecipeSave, AKillWhileANewRecipeIsWrittenLeavesNoCutFile) {
  fakes::TempDir root{"acp-recipe-kill"};
  const fs::path mark = root.path() / "stopped";
  const fs::path library = root.path() / "config" / "recipes";
  const std::string instructions(2 << 20, 'x');
  fakes::LineChild agent(root.path(), {"acp"}, fakes::pause_shim_env(mark, {{"PAUSE_SHIM_WRITE_OVER", "1048576"}}));
  agent.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", 1}}}});
  ASSERT_FALSE(agent.answer(1).is_null());
  agent.send({{"jsonrpc", "2.0"},
              {"id", 2},
              {"method", "_nuvex/unstable/recipes/save"},
              {"params", {{"recipe", {{"title", "Big"}, {"description", "d"}, {"instructions", instructions}}}}}});
  ASSERT_TRUE(fakes::stopped_by_shim(mark));
  // Stopped in the middle of the recipe's own write, not some other one.
  EXPECT_TRUE(fakes::holds_file_in(agent.pid(), fs::weakly_canonical(library)));
  agent.kill();

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(library, ec)) {
    const std::string text = fakes::read_file(entry.path());
    EXPECT_NE(text.find(instructions), std::string::npos)
        << entry.path().filename() << " is cut short at " << text.size() << " bytes";
  }
}

// A child started by hand, so that it can share descriptors with this test.
class Spawned {
 public:
  explicit Spawned(pid_t pid) : pid_(pid) {}
  ~Spawned() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once it has exited.
  const std::optional<int>& status() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!status() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status().has_value();
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Reads up to the first newline; gives up after `timeout` or once the child
// has gone (this test holds the pipe's other end, so no end of file comes).
std::string read_line(int fd, Spawned& child, std::chrono::milliseconds timeout) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (child.status()) {
      break;
    }
  }
  return out;
}

TEST_F(AcpEndToEnd, EndingLeavesTheSharedDescriptorsFlagsAsTheyWere) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"
                           "\n";
  struct Case {
    const char* name;
    bool nonblocking_before;
    int signal;  // 0: the end of standard input
  } cases[] = {
      {"end of input", false, 0},
      {"end of input, non-blocking before", true, 0},
      {"SIGTERM", false, SIGTERM},
      {"SIGINT", false, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPipe in, out;
    set_nonblocking(in.read, c.nonblocking_before);
    set_nonblocking(out.write, c.nonblocking_before);
    const std::string err_file = (root_.path() / "acp.stderr").string();
    base::Fd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(err.valid());
    const pid_t pid = cli::testing::spawn_nuvex_on(in.read, out.write, err.get(), root_.path(), {"acp"});
    err.reset();
    ASSERT_GT(pid, 0);
    Spawned child(pid);

    // Serving: by now the child has set its descriptors up.
    ASSERT_EQ(::write(in.write, init.data(), init.size()), static_cast<ssize_t>(init.size()));
    const auto reply = read_line(out.read, child, std::chrono::seconds(30));
    ASSERT_NE(reply.find(R"("id":1)"), std::string::npos) << reply << fakes::read_file(err_file);

    if (c.signal == 0) {
      in.close_write();
    } else {
      ::kill(pid, c.signal);
    }
    if (!child.wait_for(std::chrono::seconds(5))) {
      ADD_FAILURE() << "still running 5 s after it was told to end";
      continue;
    }
    const int status = *child.status();
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << base::ExitStatus::from_wait_status(status).to_string() << "\n"
          << fakes::read_file(err_file);
    }
    EXPECT_EQ(nonblocking(in.read), c.nonblocking_before) << "standard input";
    EXPECT_EQ(nonblocking(out.write), c.nonblocking_before) << "standard output";
  }
}

}  // namespace
}  // namespace nuvex::acp
