#include "mcp_servers/computercontroller/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "fakes/memory_transport.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp_servers/common/server_identity.hpp"

namespace nuvex::mcp_servers::computercontroller {
namespace {

using base::Json;
namespace fs = std::filesystem;

constexpr std::string_view kInstallLines =
    "\nInstall manually with: sudo apt-get install xdotool imagemagick xclip\n"
    "Desktop automation requires an X11 display (DISPLAY).";

// The server on its own thread, spoken to with raw JSON-RPC messages.
class Served {
 public:
  Served() {
    auto pair = fakes::connected_transports();
    raw_.t = std::move(pair.a);
    served_ = std::async(std::launch::async,
                         [t = std::move(pair.b)]() mutable { return mcp::serve(std::move(t), make_server()); });
  }
  ~Served() {
    raw_.t->close();
    served_.wait();
  }

  // The answer's result, or {"error": ...}.
  Json ask(std::string_view method, Json params = Json::object()) {
    raw_.send_json(Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}});
    Json answer = raw_.next();
    return answer.contains("result") ? answer["result"] : Json{{"error", answer["error"]}};
  }
  Json control(Json arguments) {
    return ask("tools/call", Json{{"name", "computer_control"}, {"arguments", std::move(arguments)}});
  }

 private:
  fakes::RawEnd raw_;
  std::future<base::Result<void>> served_;
  int id_ = 0;
};

class ComputerControllerServer : public fakes::SettingsRootTest {};

TEST_F(ComputerControllerServer, IntroducesItselfAndItsTool) {
  Served server;
  Json init = server.ask("initialize", Json{{"protocolVersion", "2025-11-25"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
  EXPECT_EQ(init["serverInfo"], (Json{{"name", "nuvex-computercontroller"}, {"version", mcp_servers::server_version()}}));
  EXPECT_EQ(init["capabilities"], (Json{{"tools", Json::object()}}));
  const std::string text = init["instructions"];
  EXPECT_EQ(text, instructions());
  EXPECT_TRUE(text.starts_with("You are a helpful assistant to a power user"));
  EXPECT_TRUE(text.ends_with("\n"));
  for (const char* tool : {"computer_control", "docx_tool", "xlsx_tool", "pdf_tool"})
    EXPECT_NE(text.find(tool), std::string::npos) << tool;

  Json tools = server.ask("tools/list")["tools"];
  ASSERT_EQ(tools.size(), 4u);
  for (std::size_t i = 0; const char* name : {"computer_control", "docx_tool", "pdf_tool", "xlsx_tool"})
    EXPECT_EQ(tools[i++]["name"], name);
  const Json& control = tools[0];
  EXPECT_EQ(control["inputSchema"]["required"], Json::array({"command"}));
  EXPECT_EQ(control["inputSchema"]["properties"]["capture_screenshot"]["default"], false);
  EXPECT_TRUE(fs::is_directory(root() / "cache" / "computer_controller"));
}

TEST_F(ComputerControllerServer, WithoutADisplayEveryCommandSaysHowToGetOne) {
  testing::ScopedEnv no_display("DISPLAY", nullptr);
  Served server;
  // Availability comes first, even before the command is looked at.
  for (const char* command : {"see", "", "open https://example.com"}) {
    Json answer = server.control(Json{{"command", command}});
    EXPECT_EQ(answer["error"]["code"], -32603) << command;
    EXPECT_EQ(answer["error"]["message"],
              "Desktop automation is not available: DISPLAY is not set" + std::string(kInstallLines))
        << command;
  }
  // Arguments that are not the tool's record are refused before anything runs.
  Json missing = server.control(Json::object());
  EXPECT_EQ(missing["error"]["code"], -32602);
  EXPECT_EQ(missing["error"]["message"], "missing field `command`");
}

TEST_F(ComputerControllerServer, NamesTheProgramsItCannotFindAndADisplayItCannotOpen) {
  testing::ScopedEnv display("DISPLAY", ":97");
  // Children search the login shell's path too; this one adds nothing.
  fakes::TempDir shell_dir("nuvex-shell");
  fakes::write_file(shell_dir / "login-shell", "#!/bin/sh\necho /nonexistent/login/bin\n");
  ::chmod((shell_dir / "login-shell").c_str(), 0755);
  testing::ScopedEnv shell("SHELL", (shell_dir / "login-shell").c_str());
  struct Case {
    std::vector<std::pair<std::string, int>> programs;  // name and exit status of a stand-in
    std::string reason;
  };
  const Case cases[] = {
      {{}, "xdotool, import and xclip were not found on the search path"},
      {{{"xdotool", 0}, {"import", 0}}, "xclip was not found on the search path"},
      {{{"xdotool", 1}, {"import", 0}, {"xclip", 0}}, "the X display :97 cannot be opened"},
  };
  for (const auto& c : cases) {
    fakes::TempDir bin("nuvex-bin");
    for (const auto& [name, status] : c.programs) {
      fakes::write_file(bin / name, "#!/bin/sh\nexit " + std::to_string(status) + "\n");
      ::chmod((bin / name).c_str(), 0755);
    }
    // The server never changes PATH itself; the test hands it one.
    testing::ScopedEnv path("PATH", bin.path().c_str());
    Served server;
    Json answer = server.control(Json{{"command", "see"}});
    EXPECT_EQ(answer["error"]["message"],
              "Desktop automation is not available: " + c.reason + std::string(kInstallLines));
  }
}

TEST_F(ComputerControllerServer, LooksForTheDesktopOnceAndRunsEachCommandAsAnArgumentList) {
  testing::ScopedEnv display("DISPLAY", ":97");
  fakes::TempDir bin("nuvex-bin");
  const fs::path log = bin / "ran.log";
  for (const char* name : {"xdotool", "import", "xclip"}) {
    fakes::write_file(bin / name, fmt::format("#!/bin/sh\nprintf '%s|' {} \"$@\" >> '{}'\necho >> '{}'\n", name,
                                              log.string(), log.string()));
    ::chmod((bin / name).c_str(), 0755);
  }
  testing::ScopedEnv path("PATH", bin.path().c_str());
  Served server;
  EXPECT_EQ(server.control(Json{{"command", "move 1,2"}})["content"][0]["text"], "Moved the pointer to 1,2");
  EXPECT_EQ(server.control(Json{{"command", "type 'a b;$(x)' --return"}})["content"][0]["text"],
            "Typed 8 characters and pressed Return");
  // "#" is text to type, not a comment, and a CRLF line end is blank.
  EXPECT_EQ(server.control(Json{{"command", "type #42\r\n"}})["content"][0]["text"], "Typed 3 characters");
  EXPECT_EQ(fakes::read_file(log),
            "xdotool|getdisplaygeometry|\n"
            "import|-version|\n"
            "xclip|-version|\n"
            "xdotool|mousemove|1|2|\n"
            "xdotool|type|--delay|12|--|a b;$(x)|\n"
            "xdotool|key|Return|\n"
            "xdotool|type|--delay|12|--|#42|\n");
}

// Whether the process has ended (a zombie waiting for its reaper counts).
bool ended(pid_t pid) {
  std::string stat = fakes::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

TEST_F(ComputerControllerServer, ACancelledCommandEndsWithEverythingItStarted) {
  testing::ScopedEnv display("DISPLAY", ":97");
  fakes::TempDir bin("nuvex-bin");
  const fs::path pid_file = bin / "sleeper.pid";
  // A pointer move that hangs in a grandchild, as a stuck display would.
  fakes::write_file(bin / "xdotool", fmt::format("#!/bin/sh\n[ \"$1\" = getdisplaygeometry ] && exit 0\n"
                                                 "/bin/sleep 1000 &\necho $! > '{}'\nwait\n",
                                                 pid_file.string()));
  for (const char* name : {"import", "xclip"}) fakes::write_file(bin / name, "#!/bin/sh\nexit 0\n");
  for (const char* name : {"xdotool", "import", "xclip"}) ::chmod((bin / name).c_str(), 0755);
  testing::ScopedEnv path("PATH", bin.path().c_str());

  mcp::ServerDefinition def = make_server();
  base::CancellationToken token;
  std::thread canceller([&] {
    while (!fakes::read_file(pid_file).ends_with("\n")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  mcp::ServerRequestContext ctx{Json(), token, nullptr};
  auto answer = def.tools.at(0).call(Json{{"command", "move 1,2"}}, ctx);
  canceller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, -32603);
  EXPECT_EQ(answer.error().message, "xdotool mousemove was cancelled");
  const pid_t sleeper = std::stoi(fakes::read_file(pid_file));
  for (int i = 0; i < 400 && !ended(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended(sleeper)) << "the grandchild outlived the cancelled command";
}

TEST_F(ComputerControllerServer, ServesWhenItsCacheFolderCannotBeMadeAndKeepsStandardOutputClean) {
  fakes::write_file(root() / "cache", "a file where the folder should be");
  // As under `nuvex mcp`, records go to a sink of the program's, not the console.
  base::log::set_sink(nullptr);
  base::log::Capture log;
  ::testing::internal::CaptureStdout();
  mcp::ServerDefinition def = make_server();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(def.tools.size(), 4u);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, base::log::Level::Warn);
  EXPECT_EQ(log.records()[0].message, "Failed to create cache directory");
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
