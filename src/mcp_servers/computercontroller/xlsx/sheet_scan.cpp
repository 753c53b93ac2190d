#include "mcp_servers/computercontroller/xlsx/sheet_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "mcp_servers/computercontroller/office/xml.hpp"

namespace nuvex::mcp_servers::computercontroller::xlsx {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bit 1: a character a name may start with; bit 2: one it may hold.
constexpr auto kNameChars = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    bool inner = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    table[static_cast<std::size_t>(c)] = static_cast<unsigned char>((start ? 1 : 0) | (inner ? 2 : 0));
  }
  return table;
}();

bool is_name_start(char ch) { return kNameChars[static_cast<unsigned char>(ch)] & 1; }
bool is_name_char(char ch) { return kNameChars[static_cast<unsigned char>(ch)] & 2; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

std::uint32_t read_uint(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Names here are a few bytes long; comparing them in line beats a call.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first `c` in [p, end), or null: most runs searched here are a few
// bytes long, too short for a library call to pay.
const char* find_char(const char* p, const char* end, char c) {
  for (int i = 0; i < 16 && p < end; ++i, ++p)
    if (*p == c) return p;
  return p < end ? static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p))) : nullptr;
}

enum class Role { Other, Root, SheetData, Row, Cell, Value, Formula };

struct Open {
  std::string_view name;
  Role role;
};

class Scanner {
 public:
  Scanner(std::string_view xml, std::size_t ready, ArrivingBytes more, std::deque<std::string>& decoded,
          ScannedCellSink sink, void* context)
      : p_(xml.data()),
        begin_(xml.data()),
        end_(xml.data() + ready),
        whole_end_(xml.data() + xml.size()),
        more_(more),
        decoded_(decoded),
        sink_(sink),
        context_(context) {}

  bool run() {
    // The full parser stops at a NUL; what follows one is not read alike.
    if (std::memchr(begin_, 0, static_cast<std::size_t>(end_ - begin_))) return false;
    bool root_empty = false;
    if (!retrying([&] { return prolog(root_empty); })) return false;
    if (!root_empty && !elements()) return false;
    for (;;) {
      skip_space();
      if (p_ == end_) {
        if (end_ == whole_end_) return true;
        if (!grow(p_)) return false;
        continue;
      }
      if (!retrying([&] {
            if (starts("<?")) return skip_pi(false);
            if (starts("<!--")) return skip_past("-->", 4);
            return false;
          }))
        return false;
    }
  }

 private:
  // Runs `step` from where the pass stands; when it fails before the whole
  // part is there, waits for more and runs it again from the same place, so
  // a step that ends inside what has arrived reads as on the whole part.
  // Every step changes what it keeps only once it has read all it needs.
  template <class Step>
  bool retrying(Step step) {
    for (;;) {
      const char* from = p_;
      if (step()) return true;
      p_ = from;
      if (!grow(from)) return false;
    }
  }

  // Waits for more of the part than has arrived, at least as much again as
  // the step begun at `from` has read, so a long step is not read over and
  // over; false when the part is whole or no more will come.
  bool grow(const char* from) {
    if (end_ == whole_end_ || !more_.wait) return false;
    const auto have = static_cast<std::size_t>(end_ - begin_);
    const std::size_t want =
        std::min(static_cast<std::size_t>(whole_end_ - begin_), have + std::max<std::size_t>(1, end_ - from));
    const std::size_t got = std::min(more_.wait(more_.context, want), static_cast<std::size_t>(whole_end_ - begin_));
    if (got <= have) return false;
    const char* old_end = end_;
    end_ = begin_ + got;
    return !std::memchr(old_end, 0, static_cast<std::size_t>(end_ - old_end));
  }

  // What stands before the root element, and its start tag.
  bool prolog(bool& root_empty) {
    if (starts("\xEF\xBB\xBF")) p_ += 3;
    const char* first = p_;
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '<') return false;
      if (starts("<?")) {
        if (!skip_pi(p_ == first)) return false;
      } else if (starts("<!--")) {
        if (!skip_past("-->", 4)) return false;
      } else if (starts("<!")) {
        return false;
      } else {
        return start_tag(root_empty);
      }
    }
  }

  bool starts(std::string_view s) const {
    return static_cast<std::size_t>(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
  }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // Moves past the first `close` at least `from` bytes on.
  bool skip_past(std::string_view close, std::size_t from) {
    if (static_cast<std::size_t>(end_ - p_) < from) return false;
    std::string_view rest(p_ + from, static_cast<std::size_t>(end_ - p_) - from);
    auto at = rest.find(close);
    if (at == std::string_view::npos) return false;
    p_ = rest.data() + at + close.size();
    return true;
  }

  // A processing instruction at `<?`; the declaration is read only where it
  // may stand, and only when it names UTF-8 or no encoding.
  bool skip_pi(bool may_declare) {
    const char* start = p_ + 2;
    if (!skip_past("?>", 2)) return false;
    std::string_view body(start, static_cast<std::size_t>(p_ - 2 - start));
    // A target, then white space or the end.
    std::size_t target_end = 0;
    if (body.empty() || !is_name_start(body[0])) return false;
    while (target_end < body.size() && is_name_char(body[target_end])) ++target_end;
    if (target_end < body.size() && !is_space(body[target_end])) return false;
    if (!equals_ignoring_case(body.substr(0, target_end), "xml")) return true;
    if (!may_declare) return false;
    auto at = body.find("encoding");
    if (at == std::string_view::npos) return true;
    std::size_t i = at + 8;
    while (i < body.size() && is_space(body[i])) ++i;
    if (i >= body.size() || body[i] != '=') return false;
    ++i;
    while (i < body.size() && is_space(body[i])) ++i;
    if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) return false;
    auto close = body.find(body[i], i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view encoding = body.substr(i + 1, close - i - 1);
    return equals_ignoring_case(encoding, "utf-8") || equals_ignoring_case(encoding, "utf8");
  }

  // A name and its local part (after the colon); a name with more than one
  // colon is left to the full parser.
  bool read_name(std::string_view& name, std::string_view* local = nullptr) { return name_at(p_, name, local); }

  bool name_at(const char*& at, std::string_view& name, std::string_view* local = nullptr) const {
    const char* start = at;
    const char* colon = nullptr;
    if (at == end_ || !is_name_start(*at)) return false;
    for (; at < end_ && is_name_char(*at); ++at) {
      if (*at == ':') {
        if (colon) return false;
        colon = at;
      }
    }
    name = std::string_view(start, static_cast<std::size_t>(at - start));
    if (local) *local = colon ? std::string_view(colon + 1, static_cast<std::size_t>(at - colon - 1)) : name;
    return true;
  }

  // Character data as the full parser gives it; false for an entity
  // reference other than the five predefined ones.
  [[gnu::always_inline]] bool text_of(std::string_view raw, std::string_view& out) {
    std::size_t amp = 0;
    while (amp < raw.size() && raw[amp] != '&') ++amp;
    if (amp == raw.size()) {
      out = raw;
      return true;
    }
    return decode(raw, amp, out);
  }

  [[gnu::noinline]] bool decode(std::string_view raw, std::size_t amp, std::string_view& out) {
    std::string text(raw.substr(0, amp));
    while (amp < raw.size()) {
      std::string_view rest = raw.substr(amp);
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (auto [entity, ch] : kEntities) {
        if (rest.starts_with(entity)) {
          text += ch;
          amp += entity.size();
          known = true;
          break;
        }
      }
      if (!known) return false;
      auto next = raw.find('&', amp);
      text.append(raw.substr(amp, next == std::string_view::npos ? std::string_view::npos : next - amp));
      amp = next == std::string_view::npos ? raw.size() : next;
    }
    out = decoded_.emplace_back(std::move(text));
    return true;
  }

  // An attribute value used here: the full parser turns tabs and line ends
  // in it into spaces and decodes references, which is left to it.
  static bool plain_attribute(std::string_view value) {
    for (char c : value)
      if (c == '&' || c == '\t' || c == '\n' || c == '\r') return false;
    return true;
  }

  Role role_of(std::string_view local) {
    if (stack_.empty()) return Role::Root;
    switch (stack_.back().role) {
      case Role::Root: return !sheet_data_seen_ && same(local, "sheetData") ? Role::SheetData : Role::Other;
      case Role::SheetData: return same(local, "row") ? Role::Row : Role::Other;
      case Role::Row: return same(local, "c") ? Role::Cell : Role::Other;
      case Role::Cell:
        if (same(local, "v")) return Role::Value;
        if (same(local, "f")) return Role::Formula;
        return Role::Other;
      default: return Role::Other;
    }
  }

  // A start tag at `<`, with its attributes; `empty` for one that closes
  // itself.
  bool start_tag(bool& empty) {
    ++p_;
    std::string_view name, local;
    if (!read_name(name, &local)) return false;
    if (stack_.size() + 1 > office::kMaxXmlDepth) return false;
    Role role = role_of(local);
    if (same(local, "is") && !stack_.empty() && stack_.back().role == Role::Cell) return false;
    std::string_view r, t;
    bool have_r = false, have_t = false;
    for (;;) {
      bool spaced = p_ < end_ && is_space(*p_);
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '>') {
        ++p_;
        empty = false;
        break;
      }
      if (*p_ == '/') {
        if (p_ + 1 >= end_ || p_[1] != '>') return false;
        p_ += 2;
        empty = true;
        break;
      }
      std::string_view attribute;
      if (!spaced || !read_name(attribute)) return false;
      skip_space();
      if (p_ == end_ || *p_ != '=') return false;
      ++p_;
      skip_space();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
      const char quote = *p_++;
      const char* close = find_char(p_, end_, quote);
      if (!close) return false;
      std::string_view value(p_, static_cast<std::size_t>(close - p_));
      p_ = close + 1;
      if (p_ < end_ && !is_space(*p_) && *p_ != '/' && *p_ != '>') return false;
      if (same(attribute, "r") && !have_r) {
        have_r = true;
        r = value;
      } else if (same(attribute, "t") && !have_t) {
        have_t = true;
        t = value;
      }
    }
    if ((role == Role::Row && !plain_attribute(r)) ||
        (role == Role::Cell && !(plain_attribute(r) && plain_attribute(t))))
      return false;

    switch (role) {
      case Role::SheetData: sheet_data_seen_ = true; break;
      case Role::Row: {
        std::uint32_t given = read_uint(r);
        row_number_ = given ? given : row_number_ + 1;
        col_number_ = 0;
        break;
      }
      case Role::Cell: begin_cell(r, t); break;
      case Role::Value:
        cell_.has_value = true;
        cell_.value = {};
        break;
      case Role::Formula:
        cell_.has_formula = true;
        cell_.formula = {};
        break;
      default: break;
    }
    if (!empty) stack_.push_back({name, role});
    else if (role == Role::Cell) emit();
    return true;
  }

  // A cell without a reference, or with one that cannot be read, follows
  // the one before it.
  void begin_cell(std::string_view r, std::string_view t) {
    cell_ = ScannedCell{};
    if (read_stored_reference(r, cell_.position)) {
      col_number_ = cell_.position.col;
    } else {
      cell_.position = CellPosition{row_number_, ++col_number_};
    }
    cell_.type = t;
  }

  // A cell at `lt` in the form writers nearly always give it: `<c` with
  // attributes, then nothing, or `<v>` and `<f>` children without
  // attributes and with nothing between them, then `</c>`. Read in one go,
  // it reads as the general steps read it; any other form, or one that runs
  // past what has arrived, returns false having changed nothing, and the
  // general steps take it.
  bool quick_cell(const char* lt) {
    const char* q = lt + 2;
    std::string_view r, t;
    bool have_r = false, have_t = false, empty = false;
    for (;;) {
      if (q == end_) return false;
      if (*q == '>') {
        ++q;
        break;
      }
      if (*q == '/') {
        if (q + 1 == end_ || q[1] != '>') return false;
        q += 2;
        empty = true;
        break;
      }
      if (!is_space(*q)) return false;
      while (q < end_ && is_space(*q)) ++q;
      if (q == end_) return false;
      if (*q == '>' || *q == '/') continue;
      std::string_view attribute;
      if (!name_at(q, attribute)) return false;
      if (end_ - q < 2 || *q != '=' || (q[1] != '"' && q[1] != '\'')) return false;
      const char* value = q + 2;
      const char* close = find_char(value, end_, q[1]);
      if (!close) return false;
      q = close + 1;
      std::string_view text(value, static_cast<std::size_t>(close - value));
      if (same(attribute, "r") && !have_r) {
        have_r = true;
        r = text;
      } else if (same(attribute, "t") && !have_t) {
        have_t = true;
        t = text;
      }
    }
    if (!plain_attribute(r) || !plain_attribute(t)) return false;
    std::string_view value, formula;
    bool has_value = false, has_formula = false;
    while (!empty) {
      if (end_ - q < 4 || q[0] != '<') return false;
      const char tag = q[1];
      if (tag == '/') {
        if (q[2] != 'c' || q[3] != '>') return false;
        q += 4;
        break;
      }
      if (tag != 'v' && tag != 'f') return false;
      std::string_view text;
      if (q[2] == '/') {
        if (q[3] != '>') return false;
        q += 4;
      } else {
        if (q[2] != '>') return false;
        const char* start = q + 3;
        const char* end = find_char(start, end_, '<');
        if (!end || end_ - end < 4 || end[1] != '/' || end[2] != tag || end[3] != '>') return false;
        if (!text_of(std::string_view(start, static_cast<std::size_t>(end - start)), text)) return false;
        q = end + 4;
      }
      (tag == 'v' ? has_value : has_formula) = true;
      (tag == 'v' ? value : formula) = text;
    }
    begin_cell(r, t);
    cell_.has_value = has_value;
    cell_.value = value;
    cell_.has_formula = has_formula;
    cell_.formula = formula;
    emit();
    p_ = q;
    return true;
  }

  void emit() {
    if (cell_.has_value || cell_.has_formula) sink_(context_, cell_);
  }

  // The content of the root, a tag, comment, instruction or text at a
  // time, up to its end tag.
  bool elements() {
    while (!stack_.empty())
      if (!retrying([&] { return next(); })) return false;
    return true;
  }

  bool next() {
    const char* lt = find_char(p_, end_, '<');
    if (!lt || lt + 1 == end_) return false;
    const Role top = stack_.back().role;
    const bool capturing = top == Role::Value || top == Role::Formula;
    if (capturing && lt != p_) {
      std::string_view text;
      if (!text_of(std::string_view(p_, static_cast<std::size_t>(lt - p_)), text)) return false;
      (top == Role::Value ? cell_.value : cell_.formula) = text;
    }
    p_ = lt;
    if (lt[1] == '/') {
      p_ += 2;
      std::string_view name;
      if (!read_name(name) || !same(name, stack_.back().name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != '>') return false;
      ++p_;
      if (top == Role::Cell) emit();
      stack_.pop_back();
      return true;
    }
    // Markup inside a value or a formula changes what its text is.
    if (capturing) return false;
    if (top == Role::Row && lt[1] == 'c' && lt + 2 < end_ && !is_name_char(lt[2]) && quick_cell(lt)) return true;
    bool empty = false;
    if (lt[1] != '!' && lt[1] != '?') return start_tag(empty);
    if (starts("<!--")) return skip_past("-->", 4);
    if (starts("<![CDATA[")) return skip_past("]]>", 9);
    if (starts("<?")) return skip_pi(false);
    return false;
  }

  const char* p_;
  const char* begin_;
  const char* end_;  // of what has arrived
  const char* whole_end_;
  ArrivingBytes more_;
  std::deque<std::string>& decoded_;
  ScannedCellSink sink_;
  void* context_;
  std::vector<Open> stack_;
  bool sheet_data_seen_ = false;
  std::uint32_t row_number_ = 0;
  std::uint32_t col_number_ = 0;
  ScannedCell cell_;
};

}  // namespace

bool scan_sheet_cells(std::string_view xml, std::deque<std::string>& decoded, ScannedCellSink sink, void* context) {
  return Scanner(xml, xml.size(), ArrivingBytes{}, decoded, sink, context).run();
}

bool scan_sheet_cells(std::string_view xml, std::size_t ready, ArrivingBytes more, std::deque<std::string>& decoded,
                      ScannedCellSink sink, void* context) {
  return Scanner(xml, std::min(ready, xml.size()), more, decoded, sink, context).run();
}

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
