#include "term/notes.hpp"

#include "term/style.hpp"

namespace nuvex::term {

namespace {

using namespace widget_parts;

// The caller's styles where the output shows them; never other controls.
std::string shown(std::string_view text, int fd) {
  std::string out;
  for (char c : styled(fd) ? std::string(text) : strip_escapes(text)) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t' && c != '\x1b') || b == 0x7f) continue;
    out += c;
  }
  return out;
}

base::Result<void> write_text(const WidgetIo& io, std::string text) {
  auto written = write_all(io.output_fd, text);
  if (!written) return std::unexpected(failure(WidgetError::Kind::Io, written.error().message()));
  return {};
}

std::string marked(std::string_view mark, Style style, std::string_view text, int fd) {
  std::string body = shown(text, fd);
  std::string out = (styled(fd) ? paint(style, mark) : std::string(mark)) + " ";
  for (char c : body) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out + "\n";
}

}  // namespace

base::Result<void> intro(std::string_view title, WidgetIo io) {
  return write_text(io, "\n" + shown(title, io.output_fd) + "\n\n");
}

base::Result<void> outro(std::string_view text, WidgetIo io) {
  return write_text(io, shown(text, io.output_fd) + "\n\n");
}

base::Result<void> note(NoteKind kind, std::string_view text, WidgetIo io) {
  switch (kind) {
    case NoteKind::Info: return write_text(io, marked("●", Style{}.cyan(), text, io.output_fd));
    case NoteKind::Success: return write_text(io, marked("◆", Style{}.green(), text, io.output_fd));
    case NoteKind::Warning: return write_text(io, marked("▲", Style{}.yellow(), text, io.output_fd));
    case NoteKind::Error: return write_text(io, marked("■", Style{}.red(), text, io.output_fd));
    case NoteKind::Step: return write_text(io, marked("◇", Style{}.green(), text, io.output_fd));
  }
  return {};
}

base::Result<void> clear_screen(WidgetIo io) {
  if (!is_terminal(io.output_fd)) return {};
  return write_text(io, "\x1b[H\x1b[2J\x1b[3J");
}

StatusSpinner::StatusSpinner(std::string_view text, WidgetIo io)
    : io_(io), spinner_(std::make_unique<Spinner>(io.output_fd)) {
  spinner_->start(printable(text));
}

void StatusSpinner::stop(std::string_view text) {
  if (!spinner_) return;
  spinner_->stop();
  spinner_.reset();
  (void)write_text(io_, marked("◇", Style{}.green(), text, io_.output_fd));
}

}  // namespace nuvex::term
