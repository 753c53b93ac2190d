#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/error.hpp"

namespace nuvex::jinja {

struct LexOptions {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;
};

enum class TokenKind { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Operator, End };

struct Token {
  TokenKind kind;
  std::string text;  // Text: the data after whitespace control; String: the unescaped value; Name/Operator: as written
  std::int64_t integer = 0;
  double number = 0;
  std::size_t line = 1;
};

// Splits a template into tokens, applying whitespace control (`-`/`+`
// markers, trim_blocks, lstrip_blocks) and dropping comments. Raw blocks come
// out as Text. The last token is End.
Result<std::vector<Token>> tokenize(std::string_view source, std::string_view name, const LexOptions& options);

}  // namespace nuvex::jinja
