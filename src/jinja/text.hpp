#pragma once

// Text helpers shared by filters and string methods.

#include <string>
#include <string_view>
#include <vector>

namespace nuvex::jinja {

// The characters of `s`, each as its UTF-8 bytes.
std::vector<std::string_view> code_points(std::string_view s);
// Each word (split at white space, '-', '(', '{', '[' and '<') with its first
// character upper case and the rest lower case.
std::string title_case(std::string_view s);
// The first character upper case, the rest lower case.
std::string capitalize(std::string_view s);
std::string_view trim(std::string_view s);
std::string_view trim_chars(std::string_view s, std::string_view chars, bool left, bool right);
// Stops early once the result passes `limit` bytes; the caller tells by its size.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to, long long count = -1,
                        std::size_t limit = std::string::npos);
// Python's str.split(): at runs of white space when `sep` is empty.
std::vector<std::string> split(std::string_view s, std::string_view sep, long long max_split = -1);
std::string html_escape(std::string_view s);

}  // namespace nuvex::jinja
