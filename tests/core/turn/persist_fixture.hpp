#pragma once

// An agent over a temp session store with helpers that read the stored rows
// back through SQL.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/agent_fixture.hpp"
#include "core/turn/agent_names.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::turn::testing_support {

using agents::testing_support::AgentTest;

class PersistTest : public AgentTest {
 protected:
  // The settings the operations here read, unset unless a test sets them.
  PersistTest()
      : cleared_{{"NUVEX_CONTEXT_LIMIT", nullptr},
                 {"NUVEX_AUTO_COMPACT_THRESHOLD", nullptr},
                 {"NUVEX_STOP_HOOK_BLOCK_CAP", nullptr}},
        agent(Agent::with_config(agent_config())) {}

  // Each row's columns joined with "|", NULL as "-".
  std::vector<std::string> rows(std::string_view sql) {
    auto pool = sessions->storage()->pool({});
    EXPECT_TRUE(pool) << pool.error().full_message();
    auto conn = pool->acquire({});
    EXPECT_TRUE(conn) << conn.error().full_message();
    auto st = (*conn)->prepare(sql);
    EXPECT_TRUE(st) << st.error().full_message();
    std::vector<std::string> out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row) << row.error().full_message();
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < st->column_count(); ++i) {
        if (i) line += '|';
        line += st->column_is_null(i) ? "-" : st->column_text(i);
      }
      out.push_back(line);
    }
    return out;
  }

  void exec(std::string_view sql) {
    auto pool = sessions->storage()->pool({});
    ASSERT_TRUE(pool);
    auto conn = pool->acquire({});
    ASSERT_TRUE(conn);
    auto done = (*conn)->exec(sql);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  std::vector<conversation::Message> stored_messages(const std::string& session_id) {
    auto s = sessions->get_session(session_id, true, {});
    EXPECT_TRUE(s) << s.error().full_message();
    if (!s || !s->conversation) return {};
    return s->conversation->messages();
  }

  static base::CancellationToken cancelled() {
    base::CancellationToken token;
    token.cancel();
    return token;
  }

 private:
  nuvex::testing::ScopedEnv cleared_[3];

 protected:
  std::shared_ptr<Agent> agent;
};

}  // namespace nuvex::turn::testing_support
