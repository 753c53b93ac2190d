#include "provider_types/conversation/text_utils.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/cancellation.hpp"
#include "base/utf8.hpp"

namespace nuvex::conversation {

namespace {

// Tag characters U+E0000..U+E007F are the four-byte sequences F3 A0 80 80 ..
// F3 A0 81 BF.
bool is_tag_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  return i + 4 <= text.size() && b(0) == 0xF3 && b(1) == 0xA0 && (b(2) & 0xFE) == 0x80 && (b(3) & 0xC0) == 0x80;
}

}  // namespace

std::string strip_unicode_tags(std::string_view text) {
  // Every tag character starts with F3, so the text is copied in runs between
  // F3 bytes found by memchr, and text without one is a single run.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, 0xF3, text.size() - i);
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    out.append(text.substr(i, at - i));
    if (is_tag_at(text, at)) {
      i = at + 4;
    } else {
      out.push_back(text[at]);
      i = at + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string sanitize_unicode_tags(std::string_view text) {
  if (base::is_ascii(text)) return std::string(text);
  return strip_unicode_tags(base::nfc(text));
}

std::string safe_truncate(std::string_view text, std::size_t max_chars) {
  // Checking for a character beyond the limit avoids counting a long text to its end.
  if (base::code_point_offset(text, max_chars) == text.size()) return std::string(text);
  const std::size_t keep = max_chars < 3 ? 0 : max_chars - 3;
  std::string out(text.substr(0, base::code_point_offset(text, keep)));
  out += "...";
  return out;
}

base::Result<std::vector<std::string>> split_command_args(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_double = false;
  bool in_single = false;

  for (std::size_t pos = 0; pos < line.size();) {
    const auto cp = base::decode_code_point(line, pos);
    const std::string_view raw = line.substr(pos, cp.size);
    pos += cp.size;

    if (cp.value == U'"' && !in_single) {
      in_double = !in_double;
      continue;
    }
    if (cp.value == U'\'' && !in_double) {
      if (in_single) {
        in_single = false;
        continue;
      }
      // Only an apostrophe that begins an argument opens a quote, so that
      // contractions such as "it's" stay whole.
      if (current.empty()) {
        in_single = true;
        continue;
      }
    } else if (!in_double && !in_single && base::is_white_space(cp.value)) {
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.append(raw);
  }

  if (in_double || in_single) return base::fail("Unmatched quote in command");
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string get_model(const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return "Unknown";
  const auto it = reply.find("model");
  if (it == reply.end() || !it->is_string()) return "Unknown";
  return it->get<std::string>();
}

bool is_token_cancelled(const base::CancellationToken* token) { return token != nullptr && token->is_cancelled(); }

}  // namespace nuvex::conversation
