// The session methods through `nuvex acp`, driven by the protocol library's
// own client (session_methods.mjs, run with node), with the store read back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/session/session_manager.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp";

TEST(SessionMethodsEndToEnd, ARenamedSessionIsExportedAndImportedAsASecondOne) {
  fakes::TempDir root("session-methods-e2e");
  const fs::path record = root.path() / "record";
  const std::vector<std::string> args = {
      (kScripts / "session_methods.mjs").string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"};
  // The model host is a closed loopback port: no method here calls it.
  const auto run = cli::testing::run_nuvex(root.path(), args,
                                           {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                            {"NUVEX_PROVIDER", "openai"},
                                            {"NUVEX_MODEL", "gpt-4o"},
                                            {"OPENAI_API_KEY", "sk-test"},
                                            {"OPENAI_HOST", "http://127.0.0.1:9"},
                                            {"NUVEX_DISABLE_SESSION_NAMING", "true"}},
                                           "node");
  ASSERT_EQ(run.status, 0) << run.out << run.err << "\nagent's standard error:\n"
                           << fakes::read_file(record / "agent.stderr");

  auto manager = session::SessionManager::create(root.path() / "data");
  ASSERT_TRUE(manager);
  auto sessions = manager->list_sessions_by_types(std::vector<session::SessionType>{session::SessionType::Acp}, {});
  ASSERT_TRUE(sessions) << sessions.error().full_message();
  ASSERT_EQ(sessions->size(), 2u);
  for (const auto& session : *sessions) {
    EXPECT_EQ(session.name, "Release notes");
    EXPECT_TRUE(session.user_set_name);
    EXPECT_FALSE(session.archived_at);
  }
  // The project stays with the original only.
  EXPECT_NE((*sessions)[0].project_id, (*sessions)[1].project_id);
}

}  // namespace
}  // namespace nuvex::acp
