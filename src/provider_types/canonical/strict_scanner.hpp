#pragma once

// A reader that walks JSON text in place, for documents of several megabytes
// of which only a few members matter: strings come back as views into the
// text (decoded into a scratch buffer only when they hold escapes), and
// values nobody reads are checked and passed over without being built.
//
// It refuses everything `base::parse_json` refuses (syntax, a key repeated
// within one object, nesting deeper than base::kMaxJsonDepth, a string that
// is not UTF-8, a number too large for a double), but it does not say why:
// a caller that needs the reason reads the text again with the full reader.
// It also gives up on a few rare forms the full reader accepts (a byte order
// mark, a number that underflows), which such a caller reads the same way.
// Once it has failed, every call fails.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nuvex::canonical::detail {

class StrictScanner {
 public:
  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    double as_double() const;
    // A count is a JSON integer that is not negative; -0 is 0.
    bool as_count(std::uint64_t& out) const;
  };

  // The members of one object, taken in order:
  //   auto members = scanner.object();
  //   while (members.next(key)) { read or skip the value }
  //   if (scanner.failed()) ...
  class Members {
   public:
    // The next member's key (stable until the scan ends), with its value
    // next in line; false at the end of the object or on failure.
    bool next(std::string_view& key);

   private:
    friend class StrictScanner;
    Members(StrictScanner& s, bool open) : s_(s), done_(!open) {}
    StrictScanner& s_;
    bool first_ = true;
    bool done_;
  };

  // The elements of one array: `next()` is true while an element is next in line.
  class Elements {
   public:
    bool next();

   private:
    friend class StrictScanner;
    Elements(StrictScanner& s, bool open) : s_(s), done_(!open) {}
    StrictScanner& s_;
    bool first_ = true;
    bool done_;
  };

  // `depth`: the containers already open around `text`, when it is one
  // value cut out of a larger document.
  explicit StrictScanner(std::string_view text, std::size_t depth = 0);

  bool failed() const { return failed_; }
  // The first byte of the next value ('{', '[', '"', 't', 'f', 'n', '-' or a
  // digit when it looks like a value), after white space; 0 at the end or
  // after a failure.
  char peek();

  // Each reads the next value, which must be of its kind (see `peek`).
  Members object();
  Elements array();
  // Valid until the next string is read.
  bool string(std::string_view& out);
  bool number(Number& out);
  bool boolean(bool& out);
  bool skip();
  // The text of the next value, passed over without being checked: for a
  // caller that has it checked by a scanner of its own. Fails only when the
  // text ends first.
  bool raw(std::string_view& out);

  // Whether nothing but white space is left.
  bool finish();

 private:
  static constexpr std::size_t kLinearScanKeys = 32;

  // The keys of one open object: scanned while few, hashed once many.
  struct Keys {
    std::vector<std::string_view> few;
    std::unordered_set<std::string_view> many;
  };

  bool fail();
  void skip_space();
  bool open(char bracket);
  void close();
  bool remember(std::string_view key);
  bool key(std::string_view& out);
  // Reads a string whose opening quote is at `pos_`; decodes into `decoded`
  // only when escapes make that necessary.
  bool scan_string(std::string_view& out, std::string* decoded);
  bool scan_number(Number* out);
  bool literal(std::string_view word);

  const char* pos_;
  const char* end_;
  bool failed_ = false;
  std::size_t depth_ = 0;
  std::vector<Keys> keys_;  // per open object or array, by depth
  std::string scratch_;
  std::deque<std::string> escaped_keys_;  // decoded keys, kept for their views
};

}  // namespace nuvex::canonical::detail
