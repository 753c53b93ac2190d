#include "term/file_name_completer.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

namespace nuvex::term {

namespace {

constexpr std::string_view kBreakChars = " \t\n\"'`@$><=;|&{(";

bool is_break(char c) { return kBreakChars.find(c) != std::string_view::npos; }

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_break(c) || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::filesystem::path folder_of(std::string_view dir_text, const std::filesystem::path& base_dir) {
  if (dir_text.empty()) return base_dir.empty() ? std::filesystem::path(".") : base_dir;
  if (dir_text == "~" || dir_text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    std::filesystem::path root = home ? home : "";
    return root / std::string(dir_text.substr(dir_text.size() > 1 ? 2 : 1));
  }
  std::filesystem::path dir{std::string(dir_text)};
  if (dir.is_absolute() || base_dir.empty()) return dir;
  return base_dir / dir;
}

}  // namespace

base::Result<Completion> complete_file_name(std::string_view line, std::size_t cursor,
                                            const std::filesystem::path& base_dir) {
  cursor = std::min(cursor, line.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < cursor; ++i) {
    if (line[i] == '\\' && i + 1 < cursor) {
      ++i;
    } else if (is_break(line[i])) {
      start = i + 1;
    }
  }
  const std::string word = unescape(line.substr(start, cursor - start));
  const auto slash = word.rfind('/');
  const std::string dir_text = slash == std::string::npos ? std::string() : word.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? word : word.substr(slash + 1);

  Completion completion{start, {}};
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_of(dir_text, base_dir), ec);
  if (ec) return completion;
  std::vector<std::pair<std::string, bool>> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code type_ec;
    names.emplace_back(std::move(name), it->is_directory(type_ec));
  }
  std::ranges::sort(names);
  for (auto& [name, is_dir] : names) {
    std::string shown = is_dir ? name + "/" : name;
    completion.candidates.push_back({shown, escape(dir_text + shown)});
  }
  return completion;
}

}  // namespace nuvex::term
