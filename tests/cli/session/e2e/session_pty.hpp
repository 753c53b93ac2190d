#pragma once

// The built `nuvex` on a terminal of its own, in a settings root of the
// test's choosing, talking to a loopback OpenAI-compatible model; and what
// the terminal tests read back from that root.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/session/session_manager.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/pty.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::testing {

// `nuvex args...` for a pseudo-terminal wide enough that no line wraps, with
// NUVEX_PATH_ROOT (and HOME below it) set to `root`, plain output (unless
// `env` sets NO_COLOR), none of the user's own settings, and `env` on top.
inline fakes::PtyProcess::Options nuvex_pty_options(const std::filesystem::path& root,
                                                    const std::vector<std::string>& args, const EnvList& env) {
  fakes::PtyProcess::Options options;
  options.argv = {NUVEX_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.columns = 160;
  options.rows = 50;
  // Plain unless the test decides on colours itself.
  const bool colours_given = std::ranges::any_of(env, [](const auto& e) { return e.first == "NO_COLOR"; });
  EnvList plain = colours_given ? EnvList{} : EnvList{{"NO_COLOR", "1"}};
  plain.insert(plain.end(), env.begin(), env.end());
  options.env = nuvex_env_set(root, plain);
  options.env_remove = nuvex_env_removed();
  return options;
}

// The user and hidden sessions stored under `root`.
inline std::vector<session::Session> stored_sessions(const std::filesystem::path& root) {
  auto manager = session::SessionManager::create(root / "data");
  EXPECT_TRUE(manager) << manager.error().message();
  if (!manager) return {};
  auto listed = manager->list_sessions_by_types(std::array{session::SessionType::User, session::SessionType::Hidden},
                                                base::CancellationToken());
  EXPECT_TRUE(listed);
  return listed ? *listed : std::vector<session::Session>{};
}

// The text of `--with-extension` or `/extension` that starts the scripted
// fake MCP server under `name`, reading `script`.
inline std::string fake_mcp_extension(std::string_view name, const fakes::FakeMcpScript& script) {
  std::string text(name);
  text += ':';
  for (const auto& [key, value] : script.env()) text += key + "=" + value + " ";
  return text + NUVEX_FAKE_MCP_SERVER;
}

using fakes::kEverythingServer;

// Terminal output with its line ends ("\r\n") made plain.
inline std::string plain_lines(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

// One `nuvex session` on a terminal against a scripted model, in a settings
// root of its own that the test may fill before `start`. Waits are long: they
// only guard against a hang on a loaded machine.
class TerminalSession {
 public:
  static constexpr fakes::PtyProcess::Ms kPatience{90000};

  explicit TerminalSession(std::vector<fakes::OpenAiReply> script) : model_(std::move(script)) {}

  // Session naming is off, so every model call is one of the script's.
  // `columns` narrows the terminal from its default, which wraps no line.
  void start(std::vector<std::string> args = {}, EnvList env = {}, std::optional<std::uint16_t> columns = {}) {
    args.insert(args.begin(), {"session", "--no-profile"});
    start_command(std::move(args), std::move(env), columns);
  }
  // `nuvex args...` as given, with the same settings as `start`.
  void start_command(std::vector<std::string> args, EnvList env = {}, std::optional<std::uint16_t> columns = {}) {
    auto settings = model_env(model_.origin());
    env.insert(env.end(), settings.begin(), settings.end());
    env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
    auto options = nuvex_pty_options(root_.path(), std::move(args), env);
    if (columns) options.columns = *columns;
    pty_.emplace(std::move(options));
  }

  // Reads until `needle` is shown, past what earlier calls read.
  bool shows(std::string_view needle) { return pty_->expect(needle, kPatience); }
  // The hint of an empty prompt: the session waits for a line.
  bool ready() { return shows("Enter to send"); }
  void type(std::string_view keys) { pty_->write(keys); }
  // Types `line` and Enter once the prompt is up.
  bool enter(std::string_view line) {
    if (!ready()) return false;
    type(std::string(line) + "\r");
    return true;
  }
  // Ends the session with /exit; its exit code (-1 when it did not end).
  int exit() {
    if (!enter("/exit")) return -1;
    auto status = pty_->wait(kPatience);
    return status ? fakes::PtyProcess::exit_code(*status) : -1;
  }

  const std::string& screen() const { return pty_->output(); }
  std::size_t read_position() const { return pty_->output().size() - pty_->unread().size(); }
  fakes::PtyProcess& pty() { return *pty_; }
  fakes::ScriptedOpenAiServer& model() { return model_; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  fakes::TempDir root_{"nuvex-pty"};
  fakes::ScriptedOpenAiServer model_;
  std::optional<fakes::PtyProcess> pty_;
};

}  // namespace nuvex::cli::testing
