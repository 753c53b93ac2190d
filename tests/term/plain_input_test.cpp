#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/temp_dir.hpp"
#include "term/line_editor.hpp"
#include "term/spinner.hpp"
#include "term/widgets.hpp"

namespace nuvex::term {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void write(std::string_view s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  std::string read_all() {
    close_write();
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(LineEditorWithoutTerminal, ReadsPlainLinesUntilTheInputEnds) {
  Pipe in;
  in.write("one\r\n\ntwo words\nlast without line end");
  in.close_write();
  EditorOptions options;
  options.input_fd = in.fds[0];
  LineEditor editor(options);
  // Hooks and bindings do not apply to plain input.
  editor.bind(Key::of(KeyCode::Enter), [](const Key&, const EditorContext&) { return KeyAction::interrupt(); });
  std::vector<std::string> lines;
  for (;;) {
    auto r = editor.read_line("> ");
    ASSERT_TRUE(r) << r.error().message();
    if (r->status == ReadStatus::EndOfInput) break;
    ASSERT_EQ(r->status, ReadStatus::Line);
    lines.push_back(r->line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two words", "last without line end"}));
  EXPECT_TRUE(editor.history().empty());  // the program adds entries, not the editor
}

TEST(Spinner, DrawsNothingWithoutATerminalAndStopsOnDestruction) {
  Pipe out;
  {
    Spinner spinner(out.fds[1]);
    spinner.start("working");
    EXPECT_TRUE(spinner.running());
    spinner.set_message("still working");
    spinner.stop();
    EXPECT_FALSE(spinner.running());
    spinner.start("again");
    // Dropped while running.
  }
  EXPECT_EQ(out.read_all(), "");
}

TEST(Widgets, NeedATerminalForInput) {
  Pipe in;
  WidgetIo io{in.fds[0], in.fds[1]};
  auto s = select("Pick", {"a", "b"}, 0, io);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().find<WidgetError>(), nullptr);
  EXPECT_EQ(s.error().find<WidgetError>()->kind, WidgetError::Kind::NotATerminal);
  EXPECT_FALSE(is_interrupted(s.error()));
  auto c = confirm("Sure?", true, io);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "not a terminal");
  EXPECT_FALSE(select("Pick", {}, 0, io));
}

}  // namespace
}  // namespace nuvex::term
