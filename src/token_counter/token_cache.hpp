#pragma once

// The counts a `TokenCounter` has already computed, keyed by a digest of the
// text so the texts themselves are never kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace nuvex::token_counter {

// SHA-256 of the text's bytes and its length in bytes; two texts share an
// entry only when both agree.
struct TokenCacheKey {
  std::array<std::uint8_t, 32> digest{};
  std::size_t length = 0;

  static TokenCacheKey of(std::string_view text);
  bool operator==(const TokenCacheKey&) const = default;
};

struct TokenCacheKeyHash {
  std::size_t operator()(const TokenCacheKey& key) const;
};

// A least-recently-used map from key to count. Thread-safe; the lock is held
// only inside each call.
class TokenCache {
 public:
  explicit TokenCache(std::size_t capacity) : capacity_(capacity) {}

  // A hit makes the entry the most recent.
  std::optional<std::size_t> get(const TokenCacheKey& key);
  // Replaces an existing entry; past capacity the least recent one goes.
  void insert(const TokenCacheKey& key, std::size_t count);
  std::size_t size() const;

 private:
  using Entry = std::pair<TokenCacheKey, std::size_t>;

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<TokenCacheKey, std::list<Entry>::iterator, TokenCacheKeyHash> index_;
};

}  // namespace nuvex::token_counter
