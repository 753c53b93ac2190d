#include "term/history.hpp"

#include "base/file.hpp"

namespace nuvex::term {

bool History::add(std::string_view line) {
  if (line.empty()) return false;
  if (!entries_.empty() && entries_.back() == line) return false;
  entries_.emplace_back(line);
  while (entries_.size() > capacity_) entries_.pop_front();
  return true;
}

std::string History::encode_entry(std::string_view entry) {
  std::string out;
  out.reserve(entry.size());
  for (char c : entry) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string History::decode_entry(std::string_view record) {
  std::string out;
  out.reserve(record.size());
  for (std::size_t i = 0; i < record.size(); ++i) {
    char c = record[i];
    if (c != '\\' || i + 1 == record.size()) {
      out += c;
      continue;
    }
    char next = record[i + 1];
    if (next == '\\') {
      out += '\\';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else {
      out += c;
      continue;
    }
    ++i;
  }
  return out;
}

base::Result<void> History::load(const std::filesystem::path& path) {
  std::string text = NUVEX_TRY(base::read_file(path));
  entries_.clear();
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);  // a file edited on Windows
    add(decode_entry(record));
  }
  return {};
}

base::Result<void> History::save(const std::filesystem::path& path) const {
  std::string text;
  for (const auto& entry : entries_) {
    text += encode_entry(entry);
    text += '\n';
  }
  return base::write_file_atomically(path, text, base::FileMode::OwnerOnly);
}

}  // namespace nuvex::term
