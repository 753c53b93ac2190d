#include "mcp_sdk/auth/challenge.hpp"

namespace nuvex::mcp::auth {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  void skip_space_and_commas() {
    while (i_ < s_.size() && (is_space(s_[i_]) || s_[i_] == ',')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  std::string_view token() {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_tchar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // A quoted-string after its opening quote; nullopt when unterminated.
  std::optional<std::string> quoted() {
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\' && i_ < s_.size()) {
        out += s_[i_++];
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }
  std::size_t pos() const { return i_; }
  void seek(std::size_t p) { i_ = p; }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string> BearerChallenge::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> BearerChallenge::scopes() const {
  std::vector<std::string> out;
  const auto value = param("scope");
  if (!value) return out;
  std::string current;
  for (char c : *value) {
    if (is_space(c) || c == '\n' || c == '\r') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::optional<BearerChallenge> parse_bearer_challenge(std::string_view header_value) {
  Reader r(header_value);
  std::optional<BearerChallenge> found;
  bool in_bearer = false;
  r.skip_space_and_commas();
  while (!r.at_end()) {
    // Either a new scheme (a token not followed by "=") or a parameter of the
    // current one.
    const std::size_t start = r.pos();
    const std::string_view name = r.token();
    if (name.empty()) break;
    r.skip_space();
    if (r.peek() == '=') {
      r.advance();
      r.skip_space();
      std::optional<std::string> value;
      if (r.peek() == '"') {
        r.advance();
        value = r.quoted();
      } else {
        const std::string_view t = r.token();
        if (!t.empty()) value = std::string(t);
      }
      if (!value) break;
      if (in_bearer) found->params.emplace_back(lower(name), std::move(*value));
      r.skip_space_and_commas();
      continue;
    }
    if (found && in_bearer) return found;  // the Bearer challenge is complete
    in_bearer = lower(name) == "bearer";
    if (in_bearer) found.emplace();
    // token68 credentials of another scheme ("Basic abc==") are skipped.
    if (!in_bearer && r.peek() != ',' && !r.at_end()) {
      const std::size_t before = r.pos();
      const std::string_view t = r.token();
      r.skip_space();
      while (r.peek() == '=') {
        r.advance();
      }
      r.skip_space();
      if (r.peek() != ',' && !r.at_end() && r.pos() != before) r.seek(before);
      (void)t;
    }
    r.skip_space_and_commas();
    if (r.pos() == start) break;
  }
  return found;
}

}  // namespace nuvex::mcp::auth
