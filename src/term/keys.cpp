#include "term/keys.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"
#include "base/wipe.hpp"
#include "term/terminal.hpp"

namespace nuvex::term {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI sequence whose bytes before the final one run past this is garbage,
// not a key still arriving. Keys are far shorter, but a terminal may send
// long parameter lists, and a read may end anywhere inside one.
constexpr std::size_t kMaxSequence = 256;

// Parameter and intermediate bytes: what a CSI sequence holds before its
// final byte.
bool is_csi_body(unsigned char b) { return b >= 0x20 && b <= 0x3f; }
bool is_csi_final(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

Key control_key(unsigned char b) {
  switch (b) {
    case 0x0d: return Key::of(KeyCode::Enter);
    case 0x09: return Key::of(KeyCode::Tab);
    case 0x7f: return Key::of(KeyCode::Backspace);
    case 0x1b: return Key::of(KeyCode::Escape);
    case 0x00: return Key::character(U' ', mods::Ctrl);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) return Key::character(static_cast<char32_t>('a' + b - 1), mods::Ctrl);
  return Key::character(static_cast<char32_t>("\\]^_"[b - 0x1c]), mods::Ctrl);
}

// A key that is not an escape sequence: a control byte or one UTF-8
// character. `complete` says no more bytes will come.
bool decode_plain(std::string_view s, bool complete, Key& key, std::size_t& used) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7f) {
    key = control_key(b);
    used = 1;
    return true;
  }
  std::size_t want = utf8_length(b);
  if (s.size() < want && !complete) {
    bool all_continuations = true;
    for (std::size_t i = 1; i < s.size(); ++i) all_continuations &= is_continuation(static_cast<unsigned char>(s[i]));
    if (all_continuations) return false;
  }
  auto cp = base::decode_code_point(s, 0);
  key = Key::character(cp.value);
  used = cp.size;
  return true;
}

std::uint8_t xterm_modifiers(const std::vector<int>& params) {
  if (params.size() < 2 || params[1] < 2) return mods::None;
  return static_cast<std::uint8_t>((params[1] - 1) & (mods::Shift | mods::Alt | mods::Ctrl));
}

Key tilde_key(int n, std::uint8_t m) {
  switch (n) {
    case 1:
    case 7: return Key::of(KeyCode::Home, m);
    case 2: return Key::of(KeyCode::Insert, m);
    case 3: return Key::of(KeyCode::Delete, m);
    case 4:
    case 8: return Key::of(KeyCode::End, m);
    case 5: return Key::of(KeyCode::PageUp, m);
    case 6: return Key::of(KeyCode::PageDown, m);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return Key::function(n - 10, m);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return Key::function(n - 11, m);
    case 23:
    case 24: return Key::function(n - 12, m);
    default: return Key::of(KeyCode::Unknown);
  }
}

// The key of a final byte shared by CSI and SS3 (arrows, Home/End, F1-F4).
Key letter_key(char f, std::uint8_t m) {
  switch (f) {
    case 'A': return Key::of(KeyCode::Up, m);
    case 'B': return Key::of(KeyCode::Down, m);
    case 'C': return Key::of(KeyCode::Right, m);
    case 'D': return Key::of(KeyCode::Left, m);
    case 'H': return Key::of(KeyCode::Home, m);
    case 'F': return Key::of(KeyCode::End, m);
    case 'Z': return Key::of(KeyCode::BackTab, m);
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return Key::function(f - 'P' + 1, m);
    default: return Key::of(KeyCode::Unknown);
  }
}

}  // namespace

Key Key::ctrl(char letter) {
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  if (letter == 'm') return of(KeyCode::Enter);
  if (letter == 'i') return of(KeyCode::Tab);
  return character(static_cast<char32_t>(letter), mods::Ctrl);
}

std::string key_name(const Key& key) {
  std::string name;
  if (key.modifiers & mods::Ctrl) name += "ctrl-";
  if (key.modifiers & mods::Alt) name += "alt-";
  if (key.modifiers & mods::Shift) name += "shift-";
  switch (key.code) {
    case KeyCode::Char:
      if (key.ch == U' ') {
        name += "space";
      } else {
        base::append_code_point(name, key.ch);
      }
      break;
    case KeyCode::Enter: name += "enter"; break;
    case KeyCode::Tab: name += "tab"; break;
    case KeyCode::BackTab: name += "backtab"; break;
    case KeyCode::Backspace: name += "backspace"; break;
    case KeyCode::Escape: name += "esc"; break;
    case KeyCode::Up: name += "up"; break;
    case KeyCode::Down: name += "down"; break;
    case KeyCode::Left: name += "left"; break;
    case KeyCode::Right: name += "right"; break;
    case KeyCode::Home: name += "home"; break;
    case KeyCode::End: name += "end"; break;
    case KeyCode::Insert: name += "insert"; break;
    case KeyCode::Delete: name += "delete"; break;
    case KeyCode::PageUp: name += "pageup"; break;
    case KeyCode::PageDown: name += "pagedown"; break;
    case KeyCode::F:
      name += 'f';
      name += std::to_string(key.number);
      break;
    case KeyCode::Paste: name += "paste"; break;
    case KeyCode::Unknown: name += "unknown"; break;
  }
  return name;
}

KeyDecoder::Step KeyDecoder::decode_csi(std::size_t start, Key& key, std::size_t& used) const {
  std::size_t i = start;
  while (i < buffer_.size() && buffer_[i] >= 0x30 && buffer_[i] <= 0x3f) ++i;
  while (i < buffer_.size() && buffer_[i] >= 0x20 && buffer_[i] <= 0x2f) ++i;
  if (i > kMaxSequence) {
    // Decided at the same byte however the input is cut: the first
    // kMaxSequence + 1 bytes are the key, the rest of it is skipped.
    key = Key::of(KeyCode::Unknown);
    key.text = buffer_.substr(0, kMaxSequence + 1);
    used = kMaxSequence + 1;
    return Step::Invalid;
  }
  if (i == buffer_.size()) return Step::NeedMore;
  auto final_byte = static_cast<unsigned char>(buffer_[i]);
  if (final_byte < 0x40 || final_byte > 0x7e) {
    // Cut by a byte that cannot be in a sequence: drop what came before it
    // and read the byte again as a key of its own.
    key = Key::of(KeyCode::Unknown);
    key.text = buffer_.substr(0, i);
    used = i;
    return Step::Done;
  }
  used = i + 1;
  key = Key::of(KeyCode::Unknown);
  key.text = buffer_.substr(0, used);
  std::string_view body(buffer_.data() + start, i - start);
  std::vector<int> params;
  if (!body.empty() && (body[0] < '0' || body[0] > ';')) return Step::Done;  // private forms, not keys
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find(';', pos);
    if (end == std::string_view::npos) end = body.size();
    int value = 0;
    for (std::size_t k = pos; k < end; ++k) {
      if (body[k] < '0' || body[k] > '9') return Step::Done;
      value = value * 10 + (body[k] - '0');
      if (value > 100000) return Step::Done;
    }
    params.push_back(value);
    pos = end + 1;
  }
  std::uint8_t m = xterm_modifiers(params);
  Key decoded =
      final_byte == '~' ? tilde_key(params.empty() ? 0 : params[0], m) : letter_key(static_cast<char>(final_byte), m);
  if (decoded.code != KeyCode::Unknown) key = decoded;
  return Step::Done;
}

KeyDecoder::Step KeyDecoder::decode_escape(Key& key, std::size_t& used) const {
  if (buffer_.size() == 1) return Step::NeedMore;
  char c = buffer_[1];
  if (c == '[') return decode_csi(2, key, used);
  if (c == 'O') {
    if (buffer_.size() == 2) return Step::NeedMore;
    key = letter_key(buffer_[2], mods::None);
    if (key.code == KeyCode::Unknown) key.text = buffer_.substr(0, 3);
    used = 3;
    return Step::Done;
  }
  if (c == '\x1b') {
    key = Key::of(KeyCode::Escape);
    used = 1;
    return Step::Done;
  }
  std::size_t inner = 0;
  if (!decode_plain(std::string_view(buffer_).substr(1), flushing_, key, inner)) return Step::NeedMore;
  key.modifiers |= mods::Alt;
  used = inner + 1;
  return Step::Done;
}

bool KeyDecoder::take_paste(Key& key) {
  auto end = buffer_.find(kPasteEnd);
  if (end == std::string::npos) {
    // Keep a tail that may be the start of the end marker.
    std::size_t keep = 0;
    for (std::size_t n = std::min(buffer_.size(), kPasteEnd.size() - 1); n > 0; --n) {
      if (std::string_view(buffer_).substr(buffer_.size() - n) == kPasteEnd.substr(0, n)) {
        keep = n;
        break;
      }
    }
    paste_.append(buffer_, 0, buffer_.size() - keep);
    buffer_.erase(0, buffer_.size() - keep);
    return false;
  }
  paste_.append(buffer_, 0, end);
  buffer_.erase(0, end + kPasteEnd.size());
  in_paste_ = false;
  key = Key::of(KeyCode::Paste);
  key.text = std::move(paste_);
  paste_.clear();
  return true;
}

bool KeyDecoder::skip_csi_rest() {
  std::size_t i = 0;
  while (i < buffer_.size() && is_csi_body(static_cast<unsigned char>(buffer_[i]))) ++i;
  if (i < buffer_.size()) {
    // The final byte ends the sequence and goes with it; any other byte ends
    // it too and is read as a key of its own.
    skipping_csi_ = false;
    if (is_csi_final(static_cast<unsigned char>(buffer_[i]))) ++i;
  }
  buffer_.erase(0, i);
  return !skipping_csi_;
}

bool KeyDecoder::next(Key& key) {
  if (in_paste_) return take_paste(key);
  if (skipping_csi_ && !skip_csi_rest()) return false;
  if (buffer_.empty()) {
    flushing_ = false;
    return false;
  }
  if (buffer_.starts_with(kPasteStart)) {
    buffer_.erase(0, kPasteStart.size());
    in_paste_ = true;
    paste_.clear();
    return take_paste(key);
  }
  std::size_t used = 0;
  if (buffer_[0] == '\x1b') {
    if (kPasteStart.starts_with(buffer_) && !flushing_) return false;
    Step step = decode_escape(key, used);
    if (step == Step::NeedMore) {
      if (!flushing_) return false;
      if (buffer_.size() == 1) {
        key = Key::of(KeyCode::Escape);
        used = 1;
      } else if (buffer_.size() == 2) {
        key = Key::alt(static_cast<unsigned char>(buffer_[1]));
        used = 2;
      } else {
        key = Key::of(KeyCode::Unknown);
        key.text = buffer_;
        used = buffer_.size();
      }
    } else if (step == Step::Invalid) {
      skipping_csi_ = true;
    }
  } else if (!decode_plain(buffer_, flushing_, key, used)) {
    return false;
  }
  buffer_.erase(0, used);
  return true;
}

void KeyDecoder::wipe() {
  base::wipe(buffer_);
  base::wipe(paste_);
  in_paste_ = false;
  skipping_csi_ = false;
}

void KeyDecoder::flush() {
  flushing_ = true;
  // Nothing more is coming: the overlong sequence has ended.
  skipping_csi_ = false;
}

base::Result<InputEvent> KeyReader::next() {
  for (;;) {
    Key key;
    if (decoder_.next(key)) return InputEvent{InputEvent::Kind::Key, std::move(key)};
    if (eof_) {
      if (decoder_.pending() && !decoder_.in_paste()) {
        decoder_.flush();
        if (decoder_.next(key)) return InputEvent{InputEvent::Kind::Key, std::move(key)};
      }
      return InputEvent{InputEvent::Kind::EndOfFile};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup_fd(), POLLIN, 0}};
    const bool escape_wait = decoder_.pending() && !decoder_.in_paste();
    int timeout = escape_wait                  ? static_cast<int>(escape_timeout_.count())
                  : idle_interval_.count() > 0 ? static_cast<int>(idle_interval_.count())
                                               : -1;
    int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("Failed to wait for terminal input: ") + std::strerror(errno));
    }
    if (ready == 0) {
      if (!escape_wait) return InputEvent{InputEvent::Kind::Idle};
      decoder_.flush();
      continue;
    }
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      Wakeups w = take_wakeups();
      if (w.continued) return InputEvent{InputEvent::Kind::Repaint};
      if (w.resized) return InputEvent{InputEvent::Kind::Resize};
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) {
        eof_ = true;
      } else if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // A hung-up terminal reads as EIO: the input has ended.
        if (errno != EIO) return base::fail(std::string("Failed to read terminal input: ") + std::strerror(errno));
        eof_ = true;
      } else {
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        // The bytes may be a secret being typed: the decoder holds the only copy.
        ::explicit_bzero(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace nuvex::term
