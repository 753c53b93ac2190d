#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// A group of four characters decodes as the OR of one lookup per place,
// each holding the character's six bits already shifted there. A character
// outside the alphabet sets a bit above the 24 data bits, so one test per
// group finds it.
constexpr std::uint32_t kBadCharacter = 1u << 24;

struct GroupTables {
  std::array<std::array<std::uint32_t, 256>, 4> place;
};

constexpr GroupTables group_tables(const std::array<std::int8_t, 256>& reverse) {
  GroupTables t{};
  for (std::size_t c = 0; c < 256; ++c) {
    for (std::size_t k = 0; k < 4; ++k) {
      t.place[k][c] = reverse[c] == kInvalid
                          ? kBadCharacter
                          : static_cast<std::uint32_t>(reverse[c]) << (18 - 6 * k);
    }
  }
  return t;
}

constexpr GroupTables kStandardGroups = group_tables(kStandardReverse);
constexpr GroupTables kUrlSafeGroups = group_tables(kUrlSafeReverse);

std::uint32_t decode_group(const GroupTables& t, const unsigned char* in) {
  return t.place[0][in[0]] | t.place[1][in[1]] | t.place[2][in[2]] | t.place[3][in[3]];
}

void put_group(char* out, std::uint32_t n) {
  out[0] = static_cast<char>(n >> 16);
  out[1] = static_cast<char>(n >> 8);
  out[2] = static_cast<char>(n);
}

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

namespace {

// The decoded length of `text`, with `text` shortened by its padding and
// `rest` set to the characters of its short last group; none when the
// length alone rules it out.
std::optional<std::size_t> decoded_size(std::string_view& text, Base64Variant variant, std::size_t& rest) {
  if (padded(variant)) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" can be padding; any further "=" is left in the body
    // and refused there as a character outside the alphabet.
    for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
  }
  rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  return text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

#if defined(__x86_64__)
// Eight groups (32 characters) a step with AVX2, for the standard alphabet:
// each character is classed by its two nibbles (a pair of table lookups
// whose AND is non-zero exactly for bytes outside the alphabet), shifted to
// its six-bit value by an offset picked by its high nibble ('/' apart), and
// the 24 data bytes are packed with two multiply-adds and two shuffles. Each
// step stores 32 bytes, the last 8 of them garbage that the next step (or
// the scalar tail) overwrites; in place they land on characters already
// read. Returns how many groups were decoded, or none when a character is
// outside the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> decode_groups_avx2(const unsigned char* in,
                                                                               std::size_t whole, char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  const __m256i pack_lanes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                              4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_words = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t g = 0;
  // A step reads 32 characters and writes 32 bytes: it runs only while those
  // bytes stay inside the decoded size of the whole groups.
  for (; g + 11 <= whole; g += 8) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * g));
    // Bit 5 of the shifted value comes from the neighbouring byte; the
    // lookups read only bits 0-3 (and 7, which is clear), so it is harmless.
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) return std::nullopt;
    const __m256i is_slash = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, merge_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, merge_quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack_lanes), pack_words);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * g), packed);
  }
  return g;
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// Decodes `text` (without padding) to `out`, which may be `text` itself:
// each group is read before its bytes are written, and they never reach
// past it.
bool decode_to(std::string_view text, std::size_t rest, Base64Variant variant, char* out) {
  const auto& reverse = variant == Base64Variant::standard ? kStandardReverse : kUrlSafeReverse;
  const auto& groups = variant == Base64Variant::standard ? kStandardGroups : kUrlSafeGroups;
  const std::size_t whole = text.size() / 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t g = 0;
#if defined(__x86_64__)
  if (variant == Base64Variant::standard && has_avx2()) {
    const auto done = decode_groups_avx2(in, whole, out);
    if (!done) return false;
    g = *done;
  }
#endif
  // Two groups a step, checked together: a recording is megabytes of it.
  for (; g + 2 <= whole; g += 2) {
    const std::uint32_t a = decode_group(groups, in + 4 * g);
    const std::uint32_t b = decode_group(groups, in + 4 * g + 4);
    if ((a | b) & kBadCharacter) return false;
    put_group(out + 3 * g, a);
    put_group(out + 3 * g + 3, b);
  }
  if (g < whole) {
    const std::uint32_t a = decode_group(groups, in + 4 * g);
    if (a & kBadCharacter) return false;
    put_group(out + 3 * g, a);
  }
  if (rest == 0) return true;
  std::uint32_t acc = 0;
  for (std::size_t k = 0; k < rest; ++k) {
    const std::int8_t v = reverse[in[4 * whole + k]];
    if (v == kInvalid) return false;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
  }
  // A short final group carries 12 or 18 bits for 8 or 16 data bits; the
  // spare low bits must be zero or two texts would decode to the same bytes.
  char* tail = out + 3 * whole;
  if (rest == 2) {
    if (acc & 0x0F) return false;
    tail[0] = static_cast<char>(acc >> 4);
  } else {
    if (acc & 0x03) return false;
    tail[0] = static_cast<char>(acc >> 10);
    tail[1] = static_cast<char>(acc >> 2);
  }
  return true;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant) {
  std::size_t rest = 0;
  const auto size = decoded_size(text, variant, rest);
  if (!size) return std::nullopt;
  bool ok = false;
  std::string out;
  // The size passed to the callback is not used: this library's version
  // hands over the grown capacity when the string leaves its inline buffer.
  out.resize_and_overwrite(*size, [&](char* o, std::size_t) {
    ok = decode_to(text, rest, variant, o);
    return ok ? *size : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

bool base64_decode_in_place(std::string& text, Base64Variant variant) {
  std::string_view body = text;
  std::size_t rest = 0;
  const auto size = decoded_size(body, variant, rest);
  if (!size || !decode_to(body, rest, variant, text.data())) return false;
  text.resize(*size);
  return true;
}

}  // namespace nuvex::base
