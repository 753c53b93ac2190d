#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers. Text arriving from files, processes and peers is not
// always well-formed, so every function here accepts arbitrary bytes; an
// ill-formed sequence counts as one character per maximal subpart (the
// Unicode "substitution of maximal subparts" practice), the same unit that
// `to_valid_utf8` replaces with U+FFFD.
namespace nuvex::base {

struct DecodedCodePoint {
  char32_t value;    // U+FFFD when the sequence is ill-formed
  std::size_t size;  // bytes consumed, at least 1
  bool valid;
};

// Decodes the character starting at byte `pos` (which must be < text.size()).
DecodedCodePoint decode_code_point(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of `cp`; surrogates and values above U+10FFFF
// are not scalar values and append U+FFFD instead.
void append_code_point(std::string& out, char32_t cp);

bool is_ascii(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Replaces each ill-formed sequence with U+FFFD; well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// Unicode Normalization Form C. Ill-formed input is first passed through
// `to_valid_utf8`, so the result is always well-formed UTF-8.
std::string nfc(std::string_view text);

std::size_t count_code_points(std::string_view text);

// Byte offset where the n-th character (0-based) starts, or text.size() when
// the text has n characters or fewer.
std::size_t code_point_offset(std::string_view text, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` without its trailing White_Space characters.
// Both ends cut at White_Space code points.
std::string_view trim_white_space(std::string_view text);

// Upper case one code point at a time (no context-dependent expansions such
// as "ß" to "SS"); invalid sequences stay as they are.
std::string to_upper(std::string_view text);
// Full Unicode lower-casing: per code point, plus the rules that need
// context (capital I with dot above keeps its dot; a capital sigma ending a
// word takes the final form). Invalid bytes are kept as they are.
std::string to_lower(std::string_view text);

// The runs of text between Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);
// The words joined by single spaces: runs of white space become one space,
// none is left at either end.
std::string collapse_white_space(std::string_view text);

std::string_view trim_end_white_space(std::string_view text);

}  // namespace nuvex::base
