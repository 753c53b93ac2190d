// `nuvex session`: forking and editing before the chat, the session-type
// label and the picker's labels.

#include <gtest/gtest.h>

#include <chrono>

#include "cli/interactive_session.hpp"
#include "cli/session_picker.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using conversation::Message;

class SessionCommand : public ::testing::Test {
 protected:
  static session::SessionManager manager() { return *session::SessionManager::instance(); }

  static std::string stored_session(const std::string& name, const std::vector<std::string>& texts) {
    auto created = manager().create_session(fs::current_path(), name, session::SessionType::User,
                                            conversation::NuvexMode::Auto, {});
    EXPECT_TRUE(created);
    for (const auto& t : texts) EXPECT_TRUE(manager().add_message(created->id, Message::user().with_text(t), {}));
    return created->id;
  }

  static std::vector<std::string> texts_of(const std::string& id) {
    auto s = manager().get_session(id, true, {});
    EXPECT_TRUE(s) << s.error().message();
    std::vector<std::string> out;
    if (s && s->conversation)
      for (const auto& m : s->conversation->messages()) out.push_back(m.as_concat_text());
    return out;
  }
};

// The editor upper-cases what it is given and counts its calls.
struct FakeEditor {
  int calls = 0;
  ConversationEditor fn() {
    return [this](std::vector<Message> messages) -> base::Result<std::vector<Message>> {
      ++calls;
      std::vector<Message> out;
      for (const auto& m : messages) {
        std::string text = m.as_concat_text();
        for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        out.push_back(Message::user().with_text(text));
      }
      return out;
    };
  }
};

TEST_F(SessionCommand, ForkCopiesAndEditChangesOnlyTheCopy) {
  const std::string source = stored_session("proj", {"hello"});
  FakeEditor editor;

  // Neither flag: the id as resolved, nothing touched.
  EXPECT_EQ(fork_and_edit_session(source, false, false, editor.fn()).value_or(""), source);

  auto forked = fork_and_edit_session(source, true, false, editor.fn());
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_NE(*forked, source);
  EXPECT_EQ(manager().get_session(*forked, false, {})->name, "proj");
  EXPECT_EQ(texts_of(*forked), std::vector<std::string>{"hello"});

  auto forked_and_edited = fork_and_edit_session(source, true, true, editor.fn());
  ASSERT_TRUE(forked_and_edited) << forked_and_edited.error().message();
  EXPECT_EQ(texts_of(*forked_and_edited), std::vector<std::string>{"HELLO"});
  EXPECT_EQ(texts_of(source), std::vector<std::string>{"hello"});

  // Editing in place.
  ASSERT_TRUE(fork_and_edit_session(source, false, true, editor.fn()));
  EXPECT_EQ(texts_of(source), std::vector<std::string>{"HELLO"});
  EXPECT_EQ(editor.calls, 2);
}

TEST_F(SessionCommand, ForkAndEditFailures) {
  FakeEditor editor;
  EXPECT_FALSE(fork_and_edit_session("20990101_1", true, false, editor.fn()));
  // A failing editor: its error, and the conversation stays.
  const std::string id = stored_session("x", {"keep"});
  auto refused = fork_and_edit_session(id, false, true, [](std::vector<Message>) -> base::Result<std::vector<Message>> {
    return base::fail("editor quit with status 1");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "editor quit with status 1");
  EXPECT_EQ(texts_of(id), std::vector<std::string>{"keep"});
  // A session without a stored conversation has nothing to edit.
  const std::string empty = stored_session("empty", {});
  auto nothing = fork_and_edit_session(empty, false, true, editor.fn());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "session has no messages to edit");
  EXPECT_EQ(editor.calls, 0);
}

TEST(SessionTypeLabel, ForkedThenResumedThenNew) {
  EXPECT_EQ(session_type_label(false, false), "new");
  EXPECT_EQ(session_type_label(true, false), "resumed");
  EXPECT_EQ(session_type_label(true, true), "forked");
}

TEST(SessionPickerLabel, TimeNameAndId) {
  using namespace std::chrono;
  session::Session s;
  s.id = "20250921_4";
  s.updated_at = sys_days{2025y / 9 / 21} + 14h + 30min + 22s;
  s.name = "";
  EXPECT_EQ(commands::session::session_picker_label(s), "2025-09-21 14:30:22 UTC - (no name) (20250921_4)");
  s.name = std::string(61, 'n');
  s.updated_at += 250ms;
  EXPECT_EQ(commands::session::session_picker_label(s),
            "2025-09-21 14:30:22.250 UTC - " + std::string(57, 'n') + "... (20250921_4)");
  s.name = std::string(60, 'n');
  s.updated_at += 1us;
  EXPECT_EQ(commands::session::session_picker_label(s),
            "2025-09-21 14:30:22.250001 UTC - " + std::string(60, 'n') + " (20250921_4)");
}

}  // namespace
}  // namespace nuvex::cli
