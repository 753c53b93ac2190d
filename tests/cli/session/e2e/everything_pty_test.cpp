// `nuvex session` on a real terminal with the reference MCP server loaded:
// its prompts listed, described and run, and its elicitation form answered
// field by field at the terminal.

#include <gtest/gtest.h>

#include "cli/session/e2e/session_pty.hpp"

namespace nuvex::cli {
namespace {

using fakes::OpenAiReply;
using testing::TerminalSession;

// The content of the first tool message of a model call.
std::string tool_message(const fakes::SeenRequest& call) {
  for (const auto& m : call.json["messages"])
    if (m.value("role", "") == "tool") return m["content"].dump();
  return {};
}

TEST(EverythingServerOnATerminal, PromptsAreListedDescribedAndRunAndItsFormIsAnsweredFieldByField) {
  if (!std::filesystem::exists(testing::kEverythingServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  TerminalSession s({OpenAiReply::text("Sunny in Paris"),
                     OpenAiReply::tool_call("call_form", "everything__trigger-elicitation-request"),
                     OpenAiReply::text("Thanks, Ada")});
  s.start({"--with-extension", "everything:node " + testing::kEverythingServer.native() + " stdio"});

  struct Typed {
    std::string line;
    std::vector<std::string> shown;  // in this order
  };
  const std::vector<Typed> typed = {
      {"/prompts", {" everything", "  - simple-prompt", "  - args-prompt", "  - resource-prompt"}},
      {"/prompts --extension nosuch", {"Extension 'nosuch' not found"}},
      {"/prompt args-prompt --info",
       {"Extension: everything", "Prompt: args-prompt", "A prompt with two arguments, one required and one optional",
        "Arguments:", "city (required) Name of the city", "state (optional)"}},
      {"/prompt nosuch --info", {"Prompt 'nosuch' not found"}},
      {"/prompt args-prompt", {"Failed to get prompt: "}},
      {"/prompt args-prompt city=Paris state=TX", {"What's weather in Paris, TX?", "Sunny in Paris"}},
  };
  for (const auto& t : typed) {
    SCOPED_TRACE(t.line);
    ASSERT_TRUE(s.enter(t.line)) << s.screen();
    for (const auto& text : t.shown) ASSERT_TRUE(s.shows(text)) << text << "\n" << s.screen();
  }

  // The form of the server's elicitation tool; each prompt is answered once
  // it is shown.
  ASSERT_TRUE(s.enter("ask me")) << s.screen();
  ASSERT_TRUE(s.shows("Please provide inputs for the following fields:")) << s.screen();
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"Your full, legal name", "Ada\n"},
      {"Agree to the terms and conditions", "y"},
      {"[It was a dark and stormy night.]", "\n"},
      {"Your email address", "ada@example.com\n"},
      {"Portfolio / personal website", "\n"},
      {"Your date of birth", "\n"},
      {"[42]", "+7\n"},
      {"[3.14]", "1e3\n"},
      {"Monica, Rachel, Joey", ""},
      {"Choose your favorite friend", "3\n"},
      {"Choose your favorite instruments", "\n"},
      {"Choose your favorite hero", "\n"},
      {"Choose your favorite types of fish", "\n"},
      {"Choose your favorite type of pet", "pet-2\n"},
  };
  for (const auto& [prompt, keys] : answers) {
    ASSERT_TRUE(s.shows(prompt)) << prompt << "\n" << s.screen();
    s.type(keys);
  }
  ASSERT_TRUE(s.shows("Thanks, Ada")) << s.screen();
  EXPECT_EQ(s.exit(), 0) << s.screen();

  const auto calls = s.model().calls();
  ASSERT_EQ(calls.size(), 3u);
  // The prompt's message went to the model as the user's.
  EXPECT_NE(calls[0].json["messages"].back().dump().find("What's weather in Paris, TX?"), std::string::npos)
      << calls[0].body;
  // The server got the typed values as their types and told the model.
  const std::string result = tool_message(calls[2]);
  for (const char* text : {"User provided the requested information", "- Name: Ada", "- Agreed to terms: true",
                           "- Email: ada@example.com", "- Favorite Integer: 7", "- Favorite Number: 1000"})
    EXPECT_NE(result.find(text), std::string::npos) << text << "\n" << result;
}

}  // namespace
}  // namespace nuvex::cli
