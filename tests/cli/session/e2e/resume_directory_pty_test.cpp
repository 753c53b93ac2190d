// Resuming a session that was started in another directory: at a terminal
// the question and what each answer does; in a headless run the warning, and
// the session's tools running in the directory the run stays in.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/utf8.hpp"
#include "cli/session/e2e/loopback_model.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

class ResumeElsewhere : public LoopbackModel {
 protected:
  // A stored session whose directory is `dir`.
  std::string session_in(const fs::path& dir) {
    auto manager = session::SessionManager::create(root_.path() / "data");
    EXPECT_TRUE(manager);
    auto created = manager->create_session(dir, "CLI Session", session::SessionType::User,
                                           conversation::NuvexMode::Auto, base::CancellationToken());
    EXPECT_TRUE(created);
    return created->id;
  }

  fakes::PtyProcess resume(const std::string& id) {
    return fakes::PtyProcess(testing::nuvex_pty_options(
        root_.path(), {"session", "--resume", "--session-id", id, "--no-profile"}, model_env()));
  }

  // Leaves at the first prompt; the loop's closing line shows it ended on
  // its own. (The exit status is not read: the process may still be
  // connecting extensions when it ends.)
  static void leave(fakes::PtyProcess& pty, const std::string& id) {
    ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
    pty.write("/exit\r");
    EXPECT_TRUE(pty.expect("session closed \u00b7 " + id)) << pty.output();
    pty.wait();
  }

  fs::path stored_dir(const std::string& id) {
    for (const auto& session : sessions())
      if (session.id == id) return session.working_dir;
    ADD_FAILURE() << "no session " << id;
    return {};
  }

  static constexpr std::string_view kQuestion = "Do you want to switch back to the original working directory?";
};

TEST_F(ResumeElsewhere, NoStaysAndYesMovesToTheSessionsDirectory) {
  fakes::TempDir elsewhere;
  const fs::path original = elsewhere.path() / "original";
  fs::create_directories(original);
  const std::string stays = session_in(original);
  const std::string moves = session_in(original);

  {
    auto pty = resume(stays);
    ASSERT_TRUE(pty.expect(kQuestion)) << pty.output();
    EXPECT_NE(pty.output().find("The original working directory of this session was set to " + original.native()),
              std::string::npos)
        << pty.output();
    pty.write("n");
    // The banner names the directory the session runs in.
    ASSERT_TRUE(pty.expect(stays + " \u00b7 " + fs::current_path().native())) << pty.output();
    leave(pty, stays);
    // Its tools work there too: the session's directory followed the answer.
    EXPECT_EQ(stored_dir(stays), fs::current_path());
  }

  auto pty = resume(moves);
  ASSERT_TRUE(pty.expect(kQuestion)) << pty.output();
  pty.write("y");
  ASSERT_TRUE(pty.expect(moves + " \u00b7 " + original.native())) << pty.output();
  leave(pty, moves);
}

// A headless run that resumes a session from another directory stays where
// it was started, and so does the session's shell tool, also when the
// session's old directory is gone.
class ResumeElsewhereHeadless : public ResumeElsewhere {
 protected:
  ResumeElsewhereHeadless() {
    answer_ = [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = base::Json::parse(req.body);
      if (!body.value("stream", false)) return false;
      bool answered = false;
      for (const auto& message : body["messages"])
        if (message.value("role", "") == "tool") {
          const std::lock_guard lock(mutex_);
          tool_outputs_.push_back(message["content"].is_string() ? message["content"].get<std::string>()
                                                                 : message["content"].dump());
          answered = true;
        }
      if (answered) {
        res.set_content(fakes::chat_event("done") + fakes::kChatEnd, "text/event-stream");
      } else if (req.body.find("run pwd") != std::string::npos) {
        res.set_content(fakes::OpenAiReply::tool_call("call_1", "developer__shell", R"({"command":"pwd -P"})").body,
                        "text/event-stream");
      } else {
        return false;
      }
      return true;
    };
  }
  ~ResumeElsewhereHeadless() override { answer_ = nullptr; }

  std::vector<std::string> tool_outputs() {
    const std::lock_guard lock(mutex_);
    return tool_outputs_;
  }

  std::mutex mutex_;
  std::vector<std::string> tool_outputs_;
};

TEST_F(ResumeElsewhereHeadless, TheShellToolRunsInTheDirectoryTheRunStaysIn) {
  fakes::TempDir base;
  const fs::path work = fs::canonical(base.path());
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the session's directory removed" : "the session's directory still there");
    const std::string name = removed ? "gone" : "kept";
    const fs::path old_dir = work / name;
    fs::create_directories(old_dir);
    auto first = shell("cd '" + old_dir.native() + "' && \"$NUVEX\" run -q -n " + name +
                       " -t first --no-profile --with-builtin developer");
    ASSERT_EQ(first.status, 0) << first.err;
    if (removed) fs::remove_all(old_dir);
    tool_outputs_.clear();

    auto resumed = shell("cd '" + work.native() + "' && \"$NUVEX\" run -n " + name + " -r -t 'run pwd'");
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.err.find("Warning: Working directory differs from session (current: " + work.native() +
                               ", session: " + old_dir.native() + "). Staying in current directory."),
              std::string::npos)
        << resumed.err;
    const auto outputs = tool_outputs();
    ASSERT_EQ(outputs.size(), 1u) << resumed.out;
    EXPECT_EQ(base::trim_white_space(outputs[0]), work.native());
    EXPECT_EQ(resumed.out.find("Failed to spawn"), std::string::npos) << resumed.out;
  }
}

}  // namespace
}  // namespace nuvex::cli
