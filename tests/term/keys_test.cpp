#include "term/keys.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "term/terminal.hpp"

namespace nuvex::term {
namespace {

// Decodes `bytes` fed in one piece, then flushed as if nothing followed.
std::vector<Key> decode(std::string_view bytes, bool flush = true) {
  KeyDecoder decoder;
  decoder.feed(bytes);
  std::vector<Key> keys;
  Key key;
  while (decoder.next(key)) keys.push_back(key);
  if (flush) {
    decoder.flush();
    while (decoder.next(key)) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(key_name(k));
  return out;
}

TEST(KeyDecoder, DecodesSequencesToKeys) {
  struct Case {
    const char* bytes;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"\xc3\xa9", {"é"}},
      {"\xe6\xbc\xa2", {"漢"}},
      {"\xf0\x9f\x98\x80", {"😀"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"ctrl-h"}},
      {"\n", {"ctrl-j"}},
      {"\x03", {"ctrl-c"}},
      {"\x04", {"ctrl-d"}},
      {"\x00", {"ctrl-space"}},
      {"\x1f", {"ctrl-_"}},
      {"\x1b", {"esc"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\x1b"
       "b",
       {"alt-b"}},
      {"\x1b\xc3\xa9", {"alt-é"}},
      {"\x1b\r", {"alt-enter"}},
      {"\x1b[A", {"up"}},
      {"\x1b[B", {"down"}},
      {"\x1b[C", {"right"}},
      {"\x1b[D", {"left"}},
      {"\x1bOA", {"up"}},
      {"\x1b[H", {"home"}},
      {"\x1b[F", {"end"}},
      {"\x1bOH", {"home"}},
      {"\x1b[1~", {"home"}},
      {"\x1b[7~", {"home"}},
      {"\x1b[4~", {"end"}},
      {"\x1b[2~", {"insert"}},
      {"\x1b[3~", {"delete"}},
      {"\x1b[5~", {"pageup"}},
      {"\x1b[6~", {"pagedown"}},
      {"\x1b[Z", {"backtab"}},
      {"\x1b[1;5C", {"ctrl-right"}},
      {"\x1b[1;3D", {"alt-left"}},
      {"\x1b[1;2A", {"shift-up"}},
      {"\x1b[1;7B", {"ctrl-alt-down"}},
      {"\x1b[3;5~", {"ctrl-delete"}},
      {"\x1bOP", {"f1"}},
      {"\x1bOS", {"f4"}},
      {"\x1b[1;2P", {"shift-f1"}},
      {"\x1b[15~", {"f5"}},
      {"\x1b[17~", {"f6"}},
      {"\x1b[21~", {"f10"}},
      {"\x1b[24~", {"f12"}},
      // Sequences that are not keys are dropped whole, and what follows is
      // still read.
      {"\x1b[99~x", {"unknown", "x"}},
      {"\x1b[?1;2cx", {"unknown", "x"}},
      {"\x1b[1;2\x03", {"unknown", "ctrl-c"}},
      // Ill-formed UTF-8 reads as U+FFFD, one per maximal subpart.
      {"\xff"
       "a",
       {"\xef\xbf\xbd", "a"}},
      {"\xe6\xbc"
       "a",
       {"\xef\xbf\xbd", "a"}},
      // Cut short at the end: flushed as what it reads as alone.
      {"\x1b[", {"alt-["}},
      {"\xe6\xbc", {"\xef\xbf\xbd"}},
      {"ab\x1b[Ac", {"a", "b", "up", "c"}},
  };
  for (const auto& c : cases) {
    std::string_view bytes = c.bytes;
    if (bytes.empty()) bytes = std::string_view("\0", 1);  // the NUL case
    EXPECT_EQ(names(decode(bytes)), c.keys) << testing::PrintToString(std::string(bytes));
  }
}

TEST(KeyDecoder, WaitsForTheRestOfASequenceCutShort) {
  const char* prefixes[] = {"\x1b", "\x1b[", "\x1b[1;", "\x1bO", "\xe6", "\xe6\xbc", "\x1b[20"};
  for (const char* p : prefixes) EXPECT_TRUE(decode(p, false).empty()) << testing::PrintToString(std::string(p));

  KeyDecoder decoder;
  Key key;
  decoder.feed("\x1b[1;");
  EXPECT_FALSE(decoder.next(key));
  decoder.feed("5D");
  ASSERT_TRUE(decoder.next(key));
  EXPECT_EQ(key_name(key), "ctrl-left");
  EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, BracketedPasteArrivesAsOneKeyWhateverThePieces) {
  const std::string whole = "\x1b[200~line one\r\nline \x1b[A two\x1b[201~x";
  // Every split point, including inside both markers.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    Key key;
    decoder.feed(whole.substr(0, cut));
    while (decoder.next(key)) keys.push_back(key);
    decoder.feed(whole.substr(cut));
    while (decoder.next(key)) keys.push_back(key);
    ASSERT_EQ(keys.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(keys[0].code, KeyCode::Paste);
    EXPECT_EQ(keys[0].text, "line one\r\nline \x1b[A two") << "cut at " << cut;
    EXPECT_EQ(key_name(keys[1]), "x");
  }
}

// Each key's name, then the bytes it carries.
std::vector<std::string> described(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(key_name(k) + (k.text.empty() ? "" : " " + testing::PrintToString(k.text)));
  return out;
}

// Feeds `pieces` one after another, taking keys after each, then flushes.
std::vector<std::string> decode_pieces(const std::vector<std::string_view>& pieces) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  Key key;
  for (auto piece : pieces) {
    decoder.feed(piece);
    while (decoder.next(key)) keys.push_back(key);
  }
  decoder.flush();
  while (decoder.next(key)) keys.push_back(key);
  return described(keys);
}

// A read may end anywhere in a sequence: the keys, their raw bytes included,
// are those of the input read in one piece, whether it comes in two pieces
// cut at any point or one byte at a time.
TEST(KeyDecoder, KeysDoNotDependOnWhereTheReadsCut) {
  std::string long_csi = "\x1b[";
  for (int i = 0; i < 30; ++i) long_csi += "1;";
  long_csi += "5A";
  const std::string overlong = "\x1b[" + std::string(300, '1') + "Ax";
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {long_csi + "z", {"up", "z"}},
      {"a" + long_csi + long_csi, {"a", "up", "up"}},
      // Past any key's length: dropped through its final byte, however it is cut.
      {overlong, {"unknown", "x"}},
      {"\x1b[" + std::string(300, '2') + "\x03", {"unknown", "ctrl-c"}},
      {"ab\x1b[1;5Cc\x1bOP\x1b[15~", {"a", "b", "ctrl-right", "c", "f1", "f5"}},
      {"\x1b\x1b[A\x1b"
       "b\x1b\xc3\xa9",
       {"esc", "up", "alt-b", "alt-\xc3\xa9"}},
      {"\x1b[1;2\x03x", {"unknown", "ctrl-c", "x"}},
      {"\xe6\xbc\xa2\xf0\x9f\x98\x80\xff", {"\xe6\xbc\xa2", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"}},
      {"\x1b[200~pasted \x1b[A\x1b[201~\x1b[B", {"paste", "down"}},
  };
  for (const auto& c : cases) {
    const std::string_view bytes = c.bytes;
    const auto whole = decode_pieces({bytes});
    std::vector<std::string> names_whole;
    for (const auto& d : whole) names_whole.push_back(d.substr(0, d.find(' ')));
    EXPECT_EQ(names_whole, c.keys) << testing::PrintToString(c.bytes);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut)
      EXPECT_EQ(decode_pieces({bytes.substr(0, cut), bytes.substr(cut)}), whole)
          << testing::PrintToString(c.bytes) << " cut at " << cut;
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
    EXPECT_EQ(decode_pieces(bytewise), whole) << testing::PrintToString(c.bytes) << " byte by byte";
  }
}

TEST(KeyDecoder, AnOpenPasteIsNotFlushed) {
  KeyDecoder decoder;
  Key key;
  decoder.feed("\x1b[200~abc\x1b");
  decoder.flush();
  EXPECT_FALSE(decoder.next(key));
  EXPECT_TRUE(decoder.in_paste());
  decoder.feed("[201~");
  ASSERT_TRUE(decoder.next(key));
  EXPECT_EQ(key.text, "abc");
}

TEST(Key, CtrlOfMAndIAreEnterAndTab) {
  EXPECT_TRUE(Key::ctrl('m').same_key(Key::of(KeyCode::Enter)));
  EXPECT_TRUE(Key::ctrl('M').same_key(Key::of(KeyCode::Enter)));
  EXPECT_TRUE(Key::ctrl('i').same_key(Key::of(KeyCode::Tab)));
  EXPECT_TRUE(Key::ctrl('J').same_key(decode("\n").at(0)));
  Key paste = Key::of(KeyCode::Paste);
  paste.text = "whatever";
  EXPECT_TRUE(paste.same_key(Key::of(KeyCode::Paste)));
}

// Keys typed during a reply reach the next prompt without the ones that
// begin with ESC.
TEST(WithoutEscapeKeys, DropsEscapeKeysAndKeepsWhatWasTyped) {
  struct Case {
    std::string_view typed;
    std::string_view kept;
  };
  const Case cases[] = {
      {"abc\x1b"
       "def",
       "abcdef"},                     // Escape alone: the key after it stays itself
      {"a\x1b[Ab\x1b[1;5Cc", "abc"},  // arrows, with and without modifiers
      {"\x1bOPx", "x"},               // an SS3 function key
      {"\x1b\x1b[B", ""},             // Escape, then an arrow
      {"line\r\x1b", "line\r"},       // Enter stays; a trailing Escape goes
      {"x\x1b[12", "x"},              // a sequence cut short goes too
      {"日本\x7f", "日本\x7f"},       // other bytes are the editor's to read
  };
  for (const auto& c : cases) EXPECT_EQ(without_escape_keys(c.typed), c.kept) << c.typed;
}

}  // namespace
}  // namespace nuvex::term
