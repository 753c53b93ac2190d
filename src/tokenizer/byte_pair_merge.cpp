#include "tokenizer/byte_pair_merge.hpp"

#include <algorithm>
#include <functional>

namespace nuvex::tokenizer {

std::size_t ByteMerger::split(std::string_view piece, std::vector<std::uint32_t>* ids) {
  return piece.size() <= kScanLimit ? split_by_scan(piece, ids) : split_by_heap(piece, ids);
}

std::size_t ByteMerger::split_by_scan(std::string_view piece, std::vector<std::uint32_t>* ids) {
  auto& parts = parts_;
  const auto n = static_cast<std::uint32_t>(piece.size());
  parts.clear();
  for (std::uint32_t i = 0; i + 1 < n; ++i) parts.push_back({i, vocabulary_.rank(piece.substr(i, 2))});
  parts.push_back({n - 1, kNoRank});
  parts.push_back({n, kNoRank});

  // Rank of parts k..k+2 joined, when part k+2 exists.
  auto joined_rank = [&](std::size_t k) {
    if (k + 3 >= parts.size()) return kNoRank;
    return vocabulary_.rank(piece.substr(parts[k].start, parts[k + 3].start - parts[k].start));
  };
  for (;;) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      if (parts[k].rank < best) {
        best = parts[k].rank;
        at = k;
      }
    }
    if (best == kNoRank) break;
    parts[at].rank = joined_rank(at);
    if (at > 0) parts[at - 1].rank = joined_rank(at - 1);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }

  if (ids) {
    for (std::size_t k = 0; k + 1 < parts.size(); ++k)
      ids->push_back(vocabulary_.rank(piece.substr(parts[k].start, parts[k + 1].start - parts[k].start)));
  }
  return parts.size() - 1;
}

// The same merges for long pieces (runs of one character, long words) in
// O(n log n): parts form a linked list indexed by their first byte, and a
// min-heap holds (rank, start) of candidate pairs. An entry whose pair has
// changed since it was pushed is stale and skipped; ordering by start breaks
// ties to the left as the scan does.
std::size_t ByteMerger::split_by_heap(std::string_view piece, std::vector<std::uint32_t>* ids) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  next_.resize(n);
  prev_.resize(n);
  pair_rank_.resize(n);
  heap_.clear();
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  auto end_of = [&](std::uint32_t part) { return next_[part]; };  // n for the last part
  auto rank_with_next = [&](std::uint32_t part) {
    std::uint32_t second = next_[part];
    if (second == n) return kNoRank;
    return vocabulary_.rank(piece.substr(part, end_of(second) - part));
  };
  auto push = [&](std::uint32_t part) {
    if (pair_rank_[part] == kNoRank) return;
    heap_.push_back(std::uint64_t{pair_rank_[part]} << 32 | part);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  };

  for (std::uint32_t i = 0; i < n; ++i) {
    next_[i] = i + 1;
    prev_[i] = i == 0 ? kNone : i - 1;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    pair_rank_[i] = rank_with_next(i);
    if (pair_rank_[i] != kNoRank) heap_.push_back(std::uint64_t{pair_rank_[i]} << 32 | i);
  }
  std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});

  std::size_t count = n;
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    std::uint64_t top = heap_.back();
    heap_.pop_back();
    auto part = static_cast<std::uint32_t>(top);
    auto rank = static_cast<std::uint32_t>(top >> 32);
    // Merged-away parts get kNoRank, so their entries are stale too.
    if (pair_rank_[part] != rank) continue;
    std::uint32_t gone = next_[part];
    next_[part] = next_[gone];
    if (next_[part] != n) prev_[next_[part]] = part;
    pair_rank_[gone] = kNoRank;
    --count;
    pair_rank_[part] = rank_with_next(part);
    push(part);
    if (std::uint32_t before = prev_[part]; before != kNone) {
      pair_rank_[before] = rank_with_next(before);
      push(before);
    }
  }

  if (ids) {
    for (std::uint32_t part = 0; part != n; part = next_[part])
      ids->push_back(vocabulary_.rank(piece.substr(part, next_[part] - part)));
  }
  return count;
}

}  // namespace nuvex::tokenizer
