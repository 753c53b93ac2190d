// `nuvex session` as a whole process: which stored session the chat runs on,
// forking and the restored history. The chat reads "/exit" from a pipe.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/session/e2e/loopback_model.hpp"

namespace nuvex::cli {
namespace {

class SessionCommandRun : public LoopbackModel {
 protected:
  // `nuvex session ARGS` that leaves at its first prompt.
  testing::NuvexRun session_then_exit(const std::string& args) {
    return shell("printf '/exit\\n' | \"$NUVEX\" session --no-profile " + args);
  }

  // The chat loop ended on its own: its closing line. (The exit status is
  // not read: the process may still be connecting extensions when it ends.)
  static bool closed(const testing::NuvexRun& run) { return run.out.find("session closed") != std::string::npos; }

  const session::Session* named(const std::vector<session::Session>& all, const std::string& name) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.name == name; });
    return it == all.end() ? nullptr : &*it;
  }
};

TEST_F(SessionCommandRun, NewNamedAndRefusedSessions) {
  auto plain = session_then_exit("");
  ASSERT_TRUE(closed(plain)) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("new session"), std::string::npos) << plain.out;
  auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "CLI Session");
  EXPECT_FALSE(stored[0].user_set_name);

  ASSERT_TRUE(closed(session_then_exit("-n proj")));
  stored = sessions();
  ASSERT_NE(named(stored, "proj"), nullptr);
  EXPECT_TRUE(named(stored, "proj")->user_set_name);

  // An id without --resume is refused before anything is stored.
  auto refused = session_then_exit("--session-id 20250101_1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: --session-id can only be used with --resume flag\n");
  // A path names an id the builder then cannot find.
  auto missing = session_then_exit("--resume --path /a/20990101_3.jsonl");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Cannot resume session 20990101_3 - no such session exists"), std::string::npos)
      << missing.out;
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(SessionCommandRun, ResumeShowsHistoryOnRequestAndForkLeavesTheSource) {
  ASSERT_EQ(nuvex({"run", "-t", "hello", "-n", "proj", "--no-profile", "-q"}).status, 0);
  const std::string source = named(sessions(), "proj")->id;

  auto quiet = session_then_exit("--resume -n proj");
  ASSERT_TRUE(closed(quiet)) << quiet.err;
  EXPECT_EQ(quiet.out.find("Hello"), std::string::npos) << quiet.out;

  auto with_history = session_then_exit("--resume -n " + source + " --history");
  ASSERT_TRUE(closed(with_history)) << with_history.err;
  EXPECT_NE(with_history.out.find("Hello"), std::string::npos) << with_history.out;
  EXPECT_EQ(sessions().size(), 1u);

  auto forked = session_then_exit("--resume -n proj --fork");
  ASSERT_TRUE(closed(forked)) << forked.err;
  const auto stored = sessions();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& s : stored) {
    EXPECT_EQ(s.name, "proj");
    EXPECT_EQ(s.message_count, 2u) << s.id;
  }
  // The chat ran on the copy, the newer of the two.
  EXPECT_NE(stored[0].id, source);
  EXPECT_NE(forked.out.find(stored[0].id), std::string::npos) << forked.out;
}

TEST_F(SessionCommandRun, ForkWithEditRewritesOnlyTheCopy) {
  ASSERT_EQ(nuvex({"run", "-t", "hello", "-n", "proj", "--no-profile", "-q"}).status, 0);
  auto edited = shell("printf '/exit\\n' | \"$NUVEX\" session --no-profile --resume -n proj --fork --edit",
                      {{"NUVEX_PROMPT_EDITOR", "sed -i s/hello/howdy/"}});
  ASSERT_TRUE(closed(edited)) << edited.out << edited.err;

  auto manager = session::SessionManager::create(root_.path() / "data");
  ASSERT_TRUE(manager);
  const auto stored = sessions();
  ASSERT_EQ(stored.size(), 2u);
  auto first_text = [&](const std::string& id) {
    auto s = manager->get_session(id, true, base::CancellationToken());
    return s && s->conversation && !s->conversation->messages().empty()
               ? s->conversation->messages().front().as_concat_text()
               : std::string("<none>");
  };
  // Newest first: the copy, then the source.
  EXPECT_EQ(first_text(stored[0].id), "howdy");
  EXPECT_EQ(first_text(stored[1].id), "hello");
}

}  // namespace
}  // namespace nuvex::cli
