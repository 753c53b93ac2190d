#include "gitignore/gitignore.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "base/file.hpp"

namespace nuvex::gitignore {

namespace {

using detail::Pattern;
using detail::Token;
using Kind = detail::Token::Kind;

// "foo \ " keeps its escaped space; "foo  " loses both.
std::string_view trim_trailing_spaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

bool in_named_class(std::string_view name, unsigned char c) {
  if (c >= 0x80) return false;
  static constexpr std::array<std::pair<std::string_view, int (*)(int)>, 12> classes{{
      {"alnum", std::isalnum},
      {"alpha", std::isalpha},
      {"blank", std::isblank},
      {"cntrl", std::iscntrl},
      {"digit", std::isdigit},
      {"graph", std::isgraph},
      {"lower", std::islower},
      {"print", std::isprint},
      {"punct", std::ispunct},
      {"space", std::isspace},
      {"upper", std::isupper},
      {"xdigit", std::isxdigit},
  }};
  for (const auto& [n, f] : classes)
    if (n == name) return f(c) != 0;
  return false;
}

bool is_named_class(std::string_view name) {
  for (std::string_view n :
       {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper", "xdigit"})
    if (n == name) return true;
  return false;
}

// Parses the bracket class opening at `p[i]`; on success `i` is just past its "]".
base::Result<Token> parse_class(std::string_view p, std::size_t& i) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  std::bitset<256> set;
  bool first = true;
  while (true) {
    if (j >= p.size()) return base::fail("unclosed character class");
    auto c = static_cast<unsigned char>(p[j]);
    if (c == ']' && !first) break;
    first = false;
    if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      std::size_t close = p.find(":]", j + 2);
      if (close != std::string_view::npos) {
        std::string_view name = p.substr(j + 2, close - j - 2);
        if (!is_named_class(name)) return base::fail("unknown character class [:" + std::string(name) + ":]");
        for (int b = 0; b < 256; ++b)
          if (in_named_class(name, static_cast<unsigned char>(b))) set.set(b);
        j = close + 2;
        continue;
      }
    }
    if (c == '\\') {
      if (++j >= p.size()) return base::fail("unclosed character class");
      c = static_cast<unsigned char>(p[j]);
    }
    ++j;
    unsigned char high = c;
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      std::size_t k = j + 1;
      if (p[k] == '\\') {
        if (++k >= p.size()) return base::fail("unclosed character class");
      }
      high = static_cast<unsigned char>(p[k]);
      j = k + 1;
    }
    for (unsigned b = c; b <= high; ++b) set.set(b);
  }
  i = j + 1;
  if (negate) set.flip();
  set.reset('/');
  return Token{Kind::Set, 0, set};
}

base::Result<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> tokens;
  if (p == "**") return std::vector<Token>{Token{Kind::AnyAll, 0, {}}};
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return base::fail("trailing backslash");
      tokens.push_back(Token{Kind::Byte, static_cast<unsigned char>(p[i + 1]), {}});
      i += 2;
    } else if (c == '?') {
      std::bitset<256> any;
      any.set().reset('/');
      tokens.push_back(Token{Kind::Set, 0, any});
      ++i;
    } else if (c == '[') {
      tokens.push_back(NUVEX_TRY(parse_class(p, i)));
    } else if (c == '*') {
      std::size_t run = i;
      while (run < p.size() && p[run] == '*') ++run;
      bool after_slash = i == 0 || p[i - 1] == '/';
      bool before_slash = run < p.size() && p[run] == '/';
      bool at_end = run == p.size();
      if (run - i >= 2 && after_slash && before_slash) {
        tokens.push_back(Token{Kind::AnyDirs, 0, {}});
        i = run + 1;
      } else if (run - i >= 2 && i > 0 && after_slash && at_end) {
        tokens.push_back(Token{Kind::AnyPlus, 0, {}});
        i = run;
      } else {
        tokens.push_back(Token{Kind::Star, 0, {}});
        i = run;
      }
    } else {
      tokens.push_back(Token{Kind::Byte, static_cast<unsigned char>(c), {}});
      ++i;
    }
  }
  return tokens;
}

// Whether `tokens` match all of `text`: the set of text offsets reachable
// after each token, so no pattern can make matching take more than
// tokens x length steps.
bool matches(const std::vector<Token>& tokens, std::string_view text) {
  const std::size_t n = text.size();
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1;
  for (const Token& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (t.kind) {
      case Kind::Byte:
      case Kind::Set:
        for (std::size_t j = 0; j < n; ++j) {
          auto b = static_cast<unsigned char>(text[j]);
          if (cur[j] && (t.kind == Kind::Byte ? b == t.byte : t.set.test(b))) next[j + 1] = 1;
        }
        break;
      case Kind::Star:
        for (std::size_t j = 0; j <= n; ++j) next[j] = cur[j] || (j > 0 && next[j - 1] && text[j - 1] != '/');
        break;
      case Kind::AnyPlus:
        for (std::size_t j = 1; j <= n; ++j) next[j] = cur[j - 1] || next[j - 1];
        break;
      case Kind::AnyAll:
        for (std::size_t j = 0; j <= n; ++j) next[j] = (any = any || cur[j]);
        break;
      case Kind::AnyDirs:
        for (std::size_t j = 0; j <= n; ++j) {
          next[j] = cur[j] || (j > 0 && any && text[j - 1] == '/');
          any = any || cur[j];
        }
        break;
    }
    std::swap(cur, next);
    if (std::find(cur.begin(), cur.end(), 1) == cur.end()) return false;
  }
  return cur[n] != 0;
}

base::Result<std::optional<Pattern>> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  line = trim_trailing_spaces(line);
  Pattern pattern;
  if (!line.empty() && line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    pattern.dir_only = true;
    line.remove_suffix(1);
  }
  if (!line.empty() && line.front() == '/') {
    pattern.anchored = true;
    line.remove_prefix(1);
  }
  if (line.empty()) return std::nullopt;
  if (line.find('/') != std::string_view::npos) pattern.anchored = true;
  pattern.tokens = NUVEX_TRY(compile(line));
  return pattern;
}

// The components of `path` below `root` joined by "/", or nullopt when
// `path` does not lie below it.
std::optional<std::string> relative_to(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  auto it = normal.begin();
  if (normal.is_absolute() == root.is_absolute()) {
    auto mismatch = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
    if (mismatch.first == root.end() || (std::next(mismatch.first) == root.end() && mismatch.first->empty()))
      it = mismatch.second;
    else if (normal.is_absolute()) return std::nullopt;
  } else if (normal.is_absolute()) {
    return std::nullopt;
  }
  std::string out;
  for (; it != normal.end(); ++it) {
    const std::string& part = it->native();
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::filesystem::path clean_root(std::filesystem::path root) {
  std::string_view text = root.native();
  while (text.starts_with("./")) text.remove_prefix(2);
  if (text == ".") text = "";
  return std::filesystem::path(text).lexically_normal();
}

}  // namespace

Gitignore::Gitignore(std::filesystem::path root, std::vector<Pattern> patterns)
    : root_(std::move(root)), patterns_(std::move(patterns)) {}

Gitignore Gitignore::empty(std::filesystem::path root) { return Gitignore(clean_root(std::move(root)), {}); }

int Gitignore::last_match(std::string_view relative, bool is_dir) const {
  std::string_view name = relative.substr(relative.rfind('/') + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (matches(it->tokens, it->anchored ? relative : name)) return it->negated ? -1 : 1;
  }
  return 0;
}

bool Gitignore::is_ignored(const std::filesystem::path& path, bool is_dir) const {
  if (patterns_.empty()) return false;
  auto relative = relative_to(root_, path);
  if (!relative || relative->empty()) return false;
  // Git never reads inside an ignored directory, so nothing below one can be re-included.
  for (std::size_t slash = relative->find('/'); slash != std::string::npos; slash = relative->find('/', slash + 1))
    if (last_match(std::string_view(*relative).substr(0, slash), true) > 0) return true;
  return last_match(*relative, is_dir) > 0;
}

bool Gitignore::matched(const std::filesystem::path& path, bool is_dir) const {
  if (patterns_.empty()) return false;
  auto relative = relative_to(root_, path);
  if (!relative || relative->empty()) return false;
  return last_match(*relative, is_dir) > 0;
}

Verdict Gitignore::verdict(const std::filesystem::path& path, bool is_dir) const {
  if (patterns_.empty()) return Verdict::None;
  auto relative = relative_to(root_, path);
  if (!relative || relative->empty()) return Verdict::None;
  int match = last_match(*relative, is_dir);
  return match > 0 ? Verdict::Ignored : match < 0 ? Verdict::Included : Verdict::None;
}

GitignoreBuilder::GitignoreBuilder(std::filesystem::path root) : root_(clean_root(std::move(root))) {}

base::Result<void> GitignoreBuilder::add_line(std::string_view line) {
  auto pattern = NUVEX_TRY(parse_line(line));
  if (pattern) patterns_.push_back(std::move(*pattern));
  return {};
}

base::Result<void> GitignoreBuilder::add_file(const std::filesystem::path& path) {
  std::string text = NUVEX_TRY(base::read_file(path));
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  std::vector<Pattern> added;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto pattern = parse_line(line);
    if (!pattern) return std::unexpected(std::move(pattern).error().context("Invalid line in " + path.string()));
    if (*pattern) added.push_back(std::move(**pattern));
  }
  for (auto& p : added) patterns_.push_back(std::move(p));
  return {};
}

Gitignore GitignoreBuilder::build() && { return Gitignore(std::move(root_), std::move(patterns_)); }

}  // namespace nuvex::gitignore
