#include "core/context_mgmt/context_tokens.hpp"

#include <gtest/gtest.h>

#include "core/token_counter/token_counter.hpp"

namespace nuvex::context_mgmt {
namespace {

using conversation::Message;

TEST(CountContextTokens, SumsEachVisibleMessageWithItsOwnFraming) {
  auto counter = token_counter::create_token_counter().value();
  auto c = [&](std::string_view text) { return static_cast<std::int32_t>(counter.count_tokens(text)); };
  conversation::MessageMetadata agent_hidden;
  agent_hidden.agent_visible = false;

  EXPECT_EQ(count_context_tokens({}).value(), 0);
  std::vector<Message> one_empty{Message::user()};
  EXPECT_EQ(count_context_tokens(one_empty).value(), 7);
  std::vector<Message> mixed{Message::user().with_text("What is in this folder?"),
                             Message::assistant().with_text("old answer").with_metadata(agent_hidden),
                             Message::assistant().with_text("Three files.")};
  EXPECT_EQ(count_context_tokens(mixed).value(), c("What is in this folder?") + 7 + c("Three files.") + 7);
}

}  // namespace
}  // namespace nuvex::context_mgmt
