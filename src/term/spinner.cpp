#include "term/spinner.hpp"

#include <chrono>
#include <string_view>

#include "term/style.hpp"
#include "term/terminal.hpp"

namespace nuvex::term {

namespace {
constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
}

Spinner::Spinner(int fd) : fd_(fd), draws_(is_terminal(fd)) {}

Spinner::~Spinner() { stop(); }

void Spinner::start(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
  if (running_) return;
  running_ = true;
  frame_ = 0;
  ++generation_;
  if (draws_) thread_ = std::thread([this, generation = generation_] { run(generation); });
}

void Spinner::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
}

void Spinner::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  // Joined outside the lock: the tick thread takes it to draw.
  if (thread.joinable()) thread.join();
  if (draws_) (void)write_all(fd_, "\r\x1b[2K");
}

bool Spinner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Spinner::draw_locked() {
  // A line wider than the window would wrap, and the next frame's erase
  // would only reach its last row: the line is cut to the window, one
  // column short of its edge so the cursor never waits there to wrap.
  const std::size_t columns = terminal_size(fd_).columns;
  const std::size_t room = columns > 3 ? columns - 3 : 0;  // frame, space, edge
  std::string line =
      "\r\x1b[2K" + paint(Style{}.cyan(), kFrames[frame_ % std::size(kFrames)]) + " " + cut_to_width(message_, room);
  (void)write_all(fd_, line);
  ++frame_;
}

void Spinner::run(unsigned generation) {
  // A stop followed at once by a start begins a new generation: this thread
  // ends even if it never saw `running_` false.
  std::unique_lock lock(mutex_);
  auto mine = [&] { return running_ && generation_ == generation; };
  while (mine()) {
    draw_locked();
    wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !mine(); });
  }
}

}  // namespace nuvex::term
