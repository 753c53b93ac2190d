#pragma once

// A byte-pair vocabulary read in place from an embedded asset (layout in
// cmake/bpe_asset.py): token bytes by rank, a ready-made open-addressing hash
// table from bytes to rank, the special tokens and the pre-tokenising pattern.
// Nothing is copied; the asset must outlive the vocabulary.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::tokenizer {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFF;

// Must stay identical to bpe_hash in cmake/bpe_asset.py, which lays out the table.
inline std::uint64_t bpe_hash(std::string_view bytes) {
  static_assert(std::endian::native == std::endian::little, "the asset's hash reads little-endian words");
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::uint64_t word) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    mix(word);
  }
  if (i < n) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, n - i);
    mix(word);
  }
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 32;
  return h;
}

class Vocabulary {
 public:
  struct Special {
    std::string_view text;
    std::uint32_t rank;
  };

  static base::Result<Vocabulary> parse(std::span<const std::byte> asset);

  // Rank of a token's bytes, or kNoRank when they are not a token.
  std::uint32_t rank(std::string_view bytes) const {
    if (bytes.size() > max_token_size_) return kNoRank;
    std::uint64_t h = bpe_hash(bytes);
    auto tag = static_cast<std::uint32_t>(h >> (64 - kTagBits));
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      std::uint32_t slot = table_[i];
      if (slot == kEmptySlot) return kNoRank;
      if ((slot >> kRankBits) == tag && token(slot & kRankMask) == bytes) return slot & kRankMask;
    }
  }
  std::uint32_t byte_rank(unsigned char byte) const { return byte_ranks_[byte]; }

  // Bytes of an ordinary token; `rank` must be below size().
  std::string_view token(std::uint32_t rank) const {
    return {tokens_ + offsets_[rank], offsets_[rank + 1] - offsets_[rank]};
  }
  std::size_t size() const { return size_; }
  std::span<const Special> specials() const { return specials_; }
  std::string_view pattern() const { return pattern_; }

 private:
  static constexpr unsigned kRankBits = 20;
  static constexpr unsigned kTagBits = 32 - kRankBits;
  static constexpr std::uint32_t kRankMask = (1u << kRankBits) - 1;
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;

  Vocabulary() = default;

  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  std::size_t max_token_size_ = 0;
  const std::uint32_t* offsets_ = nullptr;
  const std::uint32_t* table_ = nullptr;
  const char* tokens_ = nullptr;
  std::string_view pattern_;
  std::vector<Special> specials_;
  std::uint32_t byte_ranks_[256] = {};
};

}  // namespace nuvex::tokenizer
