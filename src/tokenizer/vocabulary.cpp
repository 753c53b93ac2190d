#include "tokenizer/vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nuvex::tokenizer {

namespace {

constexpr std::string_view kMagic{"NVXBPE\x01\x00", 8};

// Reads the asset front to back, refusing to step past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : data_(data) {}

  bool u32(std::uint32_t& out) {
    if (data_.size() - pos_ < 4) return false;
    std::memcpy(&out, data_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }
  // `count` aligned u32 values read in place.
  const std::uint32_t* u32s(std::size_t count) {
    if ((data_.size() - pos_) / 4 < count) return nullptr;
    auto* p = reinterpret_cast<const std::uint32_t*>(data_.data() + pos_);
    pos_ += count * 4;
    return p;
  }
  const char* bytes(std::size_t count) {
    if (data_.size() - pos_ < count) return nullptr;
    auto* p = reinterpret_cast<const char*>(data_.data() + pos_);
    pos_ += count;
    return p;
  }

 private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

bool ascending(const std::uint32_t* offsets, std::size_t count, std::uint32_t total) {
  if (offsets[0] != 0 || offsets[count] != total) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (offsets[i] > offsets[i + 1]) return false;
  return true;
}

}  // namespace

base::Result<Vocabulary> Vocabulary::parse(std::span<const std::byte> asset) {
  auto bad = [](std::string_view why) { return base::fail(fmt::format("malformed vocabulary asset: {}", why)); };
  if (reinterpret_cast<std::uintptr_t>(asset.data()) % alignof(std::uint32_t) != 0) return bad("misaligned");
  Reader in(asset);
  const char* magic = in.bytes(kMagic.size());
  if (!magic || std::string_view(magic, kMagic.size()) != kMagic) return bad("unknown format");
  std::array<std::uint32_t, 6> header{};
  for (auto& field : header)
    if (!in.u32(field)) return bad("truncated header");
  auto [size, slots, special_count, pattern_size, token_bytes, special_bytes] = header;
  if (size < 256 || size >= kRankMask || std::popcount(slots) != 1 || slots <= size) return bad("bad table sizes");

  Vocabulary v;
  v.size_ = size;
  v.mask_ = slots - 1;
  v.offsets_ = in.u32s(std::size_t{size} + 1);
  v.table_ = in.u32s(slots);
  const std::uint32_t* special_ranks = in.u32s(special_count);
  const std::uint32_t* special_offsets = in.u32s(std::size_t{special_count} + 1);
  const char* pattern = in.bytes(pattern_size);
  v.tokens_ = in.bytes(token_bytes);
  const char* specials = in.bytes(special_bytes);
  if (!v.offsets_ || !v.table_ || !special_ranks || !special_offsets || !pattern || !v.tokens_ || !specials)
    return bad("truncated");
  if (!ascending(v.offsets_, size, token_bytes) || !ascending(special_offsets, special_count, special_bytes))
    return bad("bad offsets");
  for (std::uint32_t i = 0; i < slots; ++i)
    if (v.table_[i] != kEmptySlot && (v.table_[i] & kRankMask) >= size) return bad("bad table entry");

  v.pattern_ = {pattern, pattern_size};
  for (std::uint32_t i = 0; i < special_count; ++i) {
    std::string_view text{specials + special_offsets[i], special_offsets[i + 1] - special_offsets[i]};
    if (text.empty()) return bad("empty special token");
    v.specials_.push_back({text, special_ranks[i]});
  }
  for (std::uint32_t r = 0; r < size; ++r)
    v.max_token_size_ = std::max<std::size_t>(v.max_token_size_, v.token(r).size());
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    v.byte_ranks_[b] = v.rank({&c, 1});
    if (v.byte_ranks_[b] == kNoRank) return bad(fmt::format("byte {:#04x} is not a token", b));
  }
  return v;
}

}  // namespace nuvex::tokenizer
