#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace nuvex::base {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

bool padded(Base64Variant v) { return v != Base64Variant::url_safe_no_pad; }

}  // namespace

std::string base64_encode(std::string_view data, Base64Variant variant) {
  const std::string_view alphabet = variant == Base64Variant::standard ? kStandard : kUrlSafe;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };

  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[n >> 18]);
    out.push_back(alphabet[(n >> 12) & 0x3F]);
    out.push_back(alphabet[(n >> 6) & 0x3F]);
    out.push_back(alphabet[n & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;

  const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(alphabet[n >> 18]);
  out.push_back(alphabet[(n >> 12) & 0x3F]);
  if (rest == 2) out.push_back(alphabet[(n >> 6) & 0x3F]);
  if (padded(variant)) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant) {
  const auto& reverse = variant == Base64Variant::standard ? kStandardReverse : kUrlSafeReverse;

  if (padded(variant)) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" can be padding; any further "=" is left in the body
    // and refused there as a character outside the alphabet.
    for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  std::size_t held = 0;
  for (const char c : text) {
    const std::int8_t v = reverse[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      held = 0;
    }
  }
  // A short final group carries 12 or 18 bits for 8 or 16 data bits; the
  // spare low bits must be zero or two texts would decode to the same bytes.
  if (held == 2) {
    if (acc & 0x0F) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 4));
  } else if (held == 3) {
    if (acc & 0x03) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace nuvex::base
