// `nuvex run --with-builtin orchestrator` against a loopback model that
// drives the orchestrator's tools: the run lists its own session, starts a
// second agent, messages it (that agent's turn asks the same model), views
// it and is refused a message to itself.

#include <gtest/gtest.h>

#include <mutex>

#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/scripted_openai_server.hpp"

namespace nuvex::cli {
namespace {

using base::Json;

// The text between `open` and the next `close` after it; empty when absent.
std::string between(const std::string& body, std::string_view open, std::string_view close) {
  const auto start = body.find(open);
  if (start == std::string::npos) return {};
  const auto from = start + open.size();
  const auto end = body.find(close, from);
  return end == std::string::npos ? std::string() : body.substr(from, end - from);
}

class OrchestratorRun : public LoopbackModel {};

TEST_F(OrchestratorRun, TheModelStartsMessagesAndViewsAnotherSession) {
  std::mutex mu;
  std::vector<std::string> parent;  // the run's own requests, in order
  std::vector<std::string> target;  // the started agent's
  std::string own_id, started_id;
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    if (!Json::parse(req.body).value("stream", false)) return false;
    std::lock_guard lock(mu);
    auto reply = [&](const fakes::OpenAiReply& r) { res.set_content(r.body, "text/event-stream"); };
    if (req.body.find("orchestrator__list_sessions") == std::string::npos) {
      target.push_back(req.body);
      reply(fakes::OpenAiReply::text("target says hi"));
      return true;
    }
    parent.push_back(req.body);
    auto call = [&](const char* tool, const Json& arguments) {
      reply(fakes::OpenAiReply::tool_call("call_" + std::to_string(parent.size()), std::string("orchestrator__") + tool,
                                          arguments.dump()));
    };
    switch (parent.size()) {
      case 1: call("list_sessions", Json::object()); break;
      case 2:
        own_id = between(req.body, "** (", ")");
        call("start_agent", {{"working_dir", "."}, {"name", "helper"}});
        break;
      case 3:
        started_id = between(req.body, "with ID: ", "\\n");
        call("send_message", {{"session_id", started_id}, {"message", "say hi"}});
        break;
      case 4: call("list_sessions", Json::object()); break;
      case 5: call("view_session", {{"session_id", started_id}}); break;
      case 6: call("send_message", {{"session_id", own_id}, {"message", "me?"}}); break;
      default: reply(fakes::OpenAiReply::text("all done"));
    }
    return true;
  };

  // The run asks before every tool but the orchestrator's; the agent it
  // starts gets no looser mode.
  fakes::write_file(root_.path() / "config" / "permission.yaml",
                    "user:\n  always_allow: [orchestrator__list_sessions, orchestrator__view_session, "
                    "orchestrator__start_agent, orchestrator__send_message]\n  ask_before: []\n  never_allow: []\n");
  auto run = nuvex({"run", "-t", "go", "--with-builtin", "orchestrator"},
                   {{"NUVEX_MODE", "approve"}, {"NUVEX_DISABLE_SESSION_NAMING", "true"}});
  answer_ = nullptr;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("all done"), std::string::npos) << run.out;

  ASSERT_EQ(parent.size(), 7u) << run.err;
  // The run's own agent is not one of the agent manager's.
  EXPECT_NE(parent[1].find("Showing 1 of 1 session(s):\\n\\n- **"), std::string::npos) << parent[1];
  EXPECT_NE(parent[1].find("Status: ○ idle"), std::string::npos) << parent[1];
  ASSERT_FALSE(own_id.empty());
  ASSERT_FALSE(started_id.empty()) << parent[2];
  EXPECT_NE(parent[3].find("## Response from session " + started_id + "\\n\\ntarget says hi"), std::string::npos)
      << parent[3];
  EXPECT_NE(parent[4].find("Showing 2 of 2 session(s):"), std::string::npos) << parent[4];
  EXPECT_NE(parent[4].find("- **helper** (" + started_id + ")\\n  Type: user | Status: ✓ loaded"), std::string::npos)
      << parent[4];
  EXPECT_NE(parent[5].find("# Session: helper (" + started_id + ")"), std::string::npos) << parent[5];
  EXPECT_NE(parent[5].find("## Last message\\n[assistant]: target says hi"), std::string::npos) << parent[5];
  EXPECT_NE(parent[6].find("Error: Cannot send a message to the orchestrator's own session"), std::string::npos)
      << parent[6];
  ASSERT_EQ(target.size(), 1u);
  EXPECT_NE(target[0].find("say hi"), std::string::npos);

  bool found = false;
  for (const auto& s : sessions()) {
    if (s.id != started_id) continue;
    found = true;
    EXPECT_EQ(s.session_type, session::SessionType::User);
    EXPECT_EQ(s.nuvex_mode, conversation::NuvexMode::Approve);
    EXPECT_EQ(s.name, "helper");
    EXPECT_FALSE(s.parent_session_id);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nuvex::cli
