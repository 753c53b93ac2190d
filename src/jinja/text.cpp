#include "jinja/text.hpp"

#include "base/utf8.hpp"

namespace nuvex::jinja {

std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = base::decode_code_point(s, i).size;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  std::size_t n = base::decode_code_point(s, 0).size;
  return base::to_upper(s.substr(0, n)) + base::to_lower(s.substr(n));
}

std::string title_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto is_sep = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' || c == '(' ||
           c == '{' || c == '[' || c == '<';
  };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (is_sep(s[i])) {
      while (j < s.size() && is_sep(s[j])) ++j;
      out.append(s.substr(i, j - i));
    } else {
      while (j < s.size() && !is_sep(s[j])) ++j;
      out += capitalize(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) { return base::trim_white_space(s); }

std::string_view trim_chars(std::string_view s, std::string_view chars, bool left, bool right) {
  if (left)
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  if (right)
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to, long long count,
                        std::size_t limit) {
  std::string out;
  if (from.empty()) {
    // Python inserts `to` around every character.
    auto chars = code_points(s);
    long long done = 0;
    for (auto c : chars) {
      if (out.size() > limit) return out;
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      out += c;
    }
    if (count < 0 || done < count) out += to;
    return out;
  }
  std::size_t pos = 0;
  long long done = 0;
  while (count < 0 || done < count) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    ++done;
    if (out.size() > limit) return out;
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, long long max_split) {
  std::vector<std::string> out;
  if (sep.empty()) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    while (true) {
      while (i < s.size() && is_ws(s[i])) ++i;
      if (i >= s.size()) break;
      if (max_split >= 0 && static_cast<long long>(out.size()) >= max_split) {
        std::string_view rest = s.substr(i);
        while (!rest.empty() && is_ws(rest.back())) rest.remove_suffix(1);
        out.emplace_back(rest);
        break;
      }
      std::size_t j = i;
      while (j < s.size() && !is_ws(s[j])) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  std::size_t pos = 0;
  while (max_split < 0 || static_cast<long long>(out.size()) < max_split) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace nuvex::jinja
