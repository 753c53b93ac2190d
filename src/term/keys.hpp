#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Keys from terminal input bytes: UTF-8 characters, control keys, CSI and
// SS3 sequences (arrows, Home/End, Insert/Delete, PageUp/PageDown, F1-F12,
// with their modifiers) and bracketed paste.
//
// Threading: a `KeyDecoder` or `KeyReader` belongs to the one thread that
// reads the input; neither is shared.
namespace nuvex::term {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character; Ctrl+letter is the small letter with Ctrl
  Enter,
  Tab,
  BackTab,
  Backspace,
  Escape,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  Insert,
  Delete,
  PageUp,
  PageDown,
  F,      // `number` holds 1 to 12
  Paste,  // `text` holds the pasted bytes
  Unknown,
};

namespace mods {
inline constexpr std::uint8_t None = 0;
inline constexpr std::uint8_t Shift = 1;
inline constexpr std::uint8_t Alt = 2;
inline constexpr std::uint8_t Ctrl = 4;
}  // namespace mods

struct Key {
  KeyCode code = KeyCode::Unknown;
  char32_t ch = 0;
  std::uint8_t modifiers = mods::None;
  std::uint8_t number = 0;
  // The pasted text of a Paste key; the raw bytes of an Unknown one.
  std::string text{};

  static Key character(char32_t c, std::uint8_t m = mods::None) { return Key{KeyCode::Char, c, m}; }
  // Ctrl+M is Enter and Ctrl+I is Tab: a terminal sends the same byte.
  static Key ctrl(char letter);
  static Key alt(char32_t c) { return character(c, mods::Alt); }
  static Key of(KeyCode code, std::uint8_t m = mods::None) { return Key{code, 0, m}; }
  static Key function(int n, std::uint8_t m = mods::None) {
    return Key{KeyCode::F, 0, m, static_cast<std::uint8_t>(n)};
  }

  // Keys compare by identity (code, character, modifiers, number), not by
  // the text they carry, so that a binding matches every paste.
  bool same_key(const Key& other) const {
    return code == other.code && ch == other.ch && modifiers == other.modifiers && number == other.number;
  }
  bool operator==(const Key& other) const = default;
};

// A short readable name ("ctrl-c", "alt-b", "shift-up", "f5", "a", "paste").
std::string key_name(const Key& key);

// Turns input bytes into keys. Bytes may arrive in any pieces, and the keys
// are the same wherever the pieces are cut: a sequence cut short stays
// buffered until the rest comes or it proves invalid, or until `flush` says
// no more is coming (a lone ESC is then the Escape key). A CSI sequence too
// long to be a key is one Unknown key carrying its first bytes; the rest of
// it, through its final byte, is dropped as it arrives.
class KeyDecoder {
 public:
  void feed(std::string_view bytes) {
    buffer_ += bytes;
    flushing_ = false;
  }
  // The next complete key, if the buffer holds one.
  bool next(Key& key);
  // Whether bytes wait for the rest of a sequence, or the rest of an
  // overlong sequence is still being dropped.
  bool pending() const { return !buffer_.empty() || skipping_csi_; }
  // Whether a bracketed paste is open (its end has not arrived).
  bool in_paste() const { return in_paste_; }
  // Resolves a cut-short sequence as what it reads as alone: ESC is Escape,
  // ESC + a byte is Alt + that key, a broken UTF-8 sequence is U+FFFD.
  // An open paste is not flushed.
  void flush();
  // Overwrites and drops whatever is buffered (the rest of a typed secret).
  void wipe();

 private:
  enum class Step { Done, NeedMore, Invalid };
  Step decode_escape(Key& key, std::size_t& used) const;
  Step decode_csi(std::size_t start, Key& key, std::size_t& used) const;
  bool take_paste(Key& key);
  // Drops the buffered rest of an overlong CSI sequence; false while its end
  // has not arrived.
  bool skip_csi_rest();

  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
  bool flushing_ = false;
  bool skipping_csi_ = false;
};

// One input event from the terminal.
struct InputEvent {
  // Idle: no key came for the reader's idle interval (only when it has one).
  enum class Kind : std::uint8_t { Key, Resize, Repaint, EndOfFile, Idle };
  Kind kind = Kind::Key;
  Key key{};
};

// Reads keys from a terminal descriptor, waking up for resizes and repaints
// (see `wakeup_fd`). A lone ESC becomes the Escape key when nothing follows
// within `escape_timeout`.
class KeyReader {
 public:
  explicit KeyReader(int fd, std::chrono::milliseconds escape_timeout = std::chrono::milliseconds(50))
      : fd_(fd), escape_timeout_(escape_timeout) {}

  base::Result<InputEvent> next();
  // Bytes that arrived before (keys typed ahead and held), decoded before
  // anything read from the descriptor after them.
  void feed(std::string_view bytes) { decoder_.feed(bytes); }
  // With an interval, `next` gives an Idle event when no key came within it
  // (zero: never, the default).
  void set_idle_interval(std::chrono::milliseconds interval) { idle_interval_ = interval; }
  // Overwrites and drops the bytes read but not yet handed out as keys.
  void wipe() { decoder_.wipe(); }

 private:
  int fd_;
  std::chrono::milliseconds escape_timeout_;
  std::chrono::milliseconds idle_interval_{0};
  KeyDecoder decoder_;
  bool eof_ = false;
};

}  // namespace nuvex::term
