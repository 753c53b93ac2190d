#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/vocabulary.hpp"

namespace nuvex::tokenizer {

// Splits a piece of pre-tokenised text into tokens by merging, again and
// again, the adjacent pair of parts whose joined bytes have the lowest rank
// (the leftmost pair on a tie), starting from single bytes, until no adjacent
// pair is a token. Holds scratch space so that a run over many pieces
// allocates only while its longest piece grows.
class ByteMerger {
 public:
  explicit ByteMerger(const Vocabulary& vocabulary) : vocabulary_(vocabulary) {}

  // Number of tokens of `piece`; their ranks are appended to `ids` unless it
  // is null. The piece must not be empty.
  std::size_t split(std::string_view piece, std::vector<std::uint32_t>* ids);

  // Pieces up to this many bytes take the rescan of all pairs after each
  // merge, which beats a heap while the piece fits in a few cache lines.
  static constexpr std::size_t kScanLimit = 128;

 private:
  std::size_t split_by_scan(std::string_view piece, std::vector<std::uint32_t>* ids);
  std::size_t split_by_heap(std::string_view piece, std::vector<std::uint32_t>* ids);

  const Vocabulary& vocabulary_;
  struct Part {
    std::uint32_t start;
    std::uint32_t rank;  // of this part joined with the next one
  };
  std::vector<Part> parts_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> prev_;
  std::vector<std::uint32_t> pair_rank_;
  std::vector<std::uint64_t> heap_;
};

}  // namespace nuvex::tokenizer
