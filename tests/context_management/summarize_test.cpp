// Replacing the model's raw compaction answer by the laid-out summary.

#include "context_management/summarize.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "context_management/templates.hpp"

namespace nuvex::context_management::summarize {
namespace {

using namespace conversation;

constexpr std::string_view kAnswer =
    "<analysis>\nThe user wants X.\n</analysis>\n```json\n"
    R"({"goal": ["Ship X"], "files": [{"path": "x.cpp", "summary": "added X", "key_code": "int x;"}], "next_step": "Test X"})"
    "\n```";

Message answer(std::string_view text) {
  MessageMetadata metadata;
  metadata.user_visible = false;
  // Two text blocks: the summary is read from their joined text.
  auto split = text.find("```json");
  return Message::assistant()
      .with_id("msg_1")
      .with_text(text.substr(0, split - 1))
      .with_text(text.substr(split))
      .with_metadata(metadata);
}

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records())
    if (record.level == base::log::Level::Warn) out.push_back(record.message);
  return out;
}

TEST(ApplyStructuredSummary, ReplacesTheContentWithTheRendering) {
  base::log::Capture capture;
  Message message = answer(kAnswer);
  const Message before = message;
  apply_structured_summary(message, *templates::builtin_template("compaction_summary.md"));
  EXPECT_EQ(message.as_concat_text(),
            "# Conversation Summary\n\n## Goal\n- Ship X\n\n\n## Files + Code\n### x.cpp\nadded X\n```\nint x;\n```\n\n"
            "## Next Step\nTest X");
  EXPECT_EQ(message.content.size(), 1u);
  EXPECT_EQ(message.id, before.id);
  EXPECT_EQ(message.role, before.role);
  EXPECT_EQ(message.created, before.created);
  EXPECT_EQ(message.metadata, before.metadata);
  EXPECT_TRUE(warnings(capture).empty());

  // Extra fields reach an override.
  Message extra = Message::assistant().with_text(R"({"goal": ["g"], "mood": "calm"})");
  apply_structured_summary(extra, "{{ goal[0] }} / {{ mood }}");
  EXPECT_EQ(extra.as_concat_text(), "g / calm");
}

TEST(ApplyStructuredSummary, KeepsTheRawAnswer) {
  struct Case {
    std::string answer;
    std::string summary_template;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"A plain prose summary.", "# {{ goal }}", {}},
      {R"({"unknown": "only"})", "# {{ goal }}", {}},
      {std::string(kAnswer), "{% for %}", {"Failed to render structured compaction summary, keeping raw output: "}},
      {std::string(kAnswer),
       "  {% if false %}x{% endif %}\n\n",
       {"Structured compaction summary rendered empty (broken template override?), keeping raw output"}},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    Message message = Message::assistant().with_text(c.answer).with_thinking("t", "s");
    const Message before = message;
    apply_structured_summary(message, c.summary_template);
    EXPECT_EQ(message, before) << c.answer;
    auto logged = warnings(capture);
    ASSERT_EQ(logged.size(), c.warnings.size()) << c.summary_template;
    for (std::size_t i = 0; i < logged.size(); ++i) {
      // The render error's own text follows the fixed prefix.
      EXPECT_TRUE(logged[i].starts_with(c.warnings[i])) << logged[i];
      if (c.warnings[i].ends_with(": ")) EXPECT_GT(logged[i].size(), c.warnings[i].size()) << logged[i];
      else EXPECT_EQ(logged[i], c.warnings[i]);
    }
  }
}

}  // namespace
}  // namespace nuvex::context_management::summarize
