#include "term/progress.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuvex::term {
namespace {

// A pseudo-terminal whose slave side is the draw target and whose master side
// collects what was drawn.
class Pty {
 public:
  Pty() {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int slave() const { return slave_; }
  // Everything written so far (the slave's line discipline turns "\n" into "\r\n").
  std::string drain() {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(ProgressStyleTemplate, RendersBarPositionLengthAndMessage) {
  auto style = ProgressStyle::with_template("[{elapsed}] {bar:40} {pos:>3}/{len:3} {msg}");
  ASSERT_TRUE(style.has_value());
  auto bar = ProgressBar::new_bar(100);
  bar.set_style(*style);
  bar.set_position(25);
  bar.set_message("copying");
  std::string bar_cells;
  for (int i = 0; i < 10; ++i) bar_cells += "█";
  for (int i = 0; i < 30; ++i) bar_cells += "░";
  std::string line = bar.render();
  EXPECT_TRUE(line.starts_with("[0s] ") || line.starts_with("[1s] ")) << line;
  EXPECT_TRUE(line.ends_with(bar_cells + "  25/100 copying")) << line;

  auto small = ProgressBar::new_bar(5);
  small.set_style(*style);
  small.set_position(7);  // past the end: the bar is full, the number is kept
  EXPECT_TRUE(small.render().ends_with("   7/5   ")) << small.render();
}

TEST(ProgressStyleTemplate, SpinnerFramesAndStyles) {
  auto style = ProgressStyle::with_template("{spinner:.green} {msg}");
  ASSERT_TRUE(style.has_value());
  auto spinner = ProgressBar::new_spinner();
  spinner.set_style(std::move(*style).tick_chars("abcd"));
  spinner.set_message("m");
  EXPECT_EQ(spinner.render(), paint(Style{}.green(), "a") + " m");
  spinner.tick();
  spinner.tick();
  spinner.tick();  // three frames, then round again
  EXPECT_EQ(spinner.render(), paint(Style{}.green(), "a") + " m");
  EXPECT_FALSE(spinner.length().has_value());
}

TEST(ProgressStyleTemplate, RejectsBadTemplates) {
  for (const char* text : {"{nope}", "{msg", "{msg:.blinking}", "{pos:>3x}"}) {
    EXPECT_FALSE(ProgressStyle::with_template(text).has_value()) << text;
  }
  EXPECT_TRUE(ProgressStyle::with_template("plain text only").has_value());
}

TEST(MultiProgressRegion, DrawsNothingWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    MultiProgress region(DrawTarget::fd_target(fds[1], true));
    EXPECT_TRUE(region.is_hidden());
    auto bar = region.add(ProgressBar::new_bar(10));
    bar.set_position(3);
    bar.set_message("hello");
    region.clear();
    EXPECT_EQ(bar.position(), 3u);  // the state is kept all the same
  }
  ::close(fds[1]);
  char buf[16];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

TEST(MultiProgressRegion, RedrawsInPlaceAndClears) {
  Pty pty;
  MultiProgress region(DrawTarget::fd_target(pty.slave(), false));
  ASSERT_FALSE(region.is_hidden());
  auto style = *ProgressStyle::with_template("{msg}");
  auto first = ProgressBar::new_spinner();
  first.set_style(style);
  first.set_message("one\n  two");
  region.add(first);
  EXPECT_EQ(pty.drain(), "one\r\n  two");

  auto second = ProgressBar::new_spinner();
  second.set_style(style);
  second.set_message("three");
  region.add(second);
  // Back up over the two lines on screen, clear, draw all three.
  EXPECT_EQ(pty.drain(), "\r\x1b[1A\x1b[Jone\r\n  two\r\nthree");

  region.clear();
  EXPECT_EQ(pty.drain(), "\r\x1b[2A\x1b[J");
  region.clear();  // nothing on screen: nothing to erase
  EXPECT_EQ(pty.drain(), "");

  second.set_message("four");  // a change draws the region again
  EXPECT_EQ(pty.drain(), "one\r\n  two\r\nfour");
}

TEST(MultiProgressRegion, CutsLinesToTheTerminalWidth) {
  Pty pty;
  MultiProgress region(DrawTarget::fd_target(pty.slave(), false));
  auto bar = ProgressBar::new_spinner();
  bar.set_style(*ProgressStyle::with_template("{msg}"));
  bar.set_message(std::string(100, 'x'));
  region.add(bar);
  EXPECT_EQ(pty.drain(), std::string(80, 'x'));
}

TEST(MultiProgressRegion, SteadyTickStartsAndStops) {
  auto spinner = ProgressBar::new_spinner();
  EXPECT_FALSE(spinner.is_ticking());
  spinner.enable_steady_tick(std::chrono::milliseconds(100));
  EXPECT_TRUE(spinner.is_ticking());
  spinner.disable_steady_tick();
  EXPECT_FALSE(spinner.is_ticking());
  spinner.enable_steady_tick(std::chrono::milliseconds(1));  // dropped while ticking: joined by the last handle
}

}  // namespace
}  // namespace nuvex::term
