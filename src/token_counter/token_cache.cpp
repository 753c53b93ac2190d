#include "token_counter/token_cache.hpp"

#include <cstring>

#include "base/sha256.hpp"

namespace nuvex::token_counter {

TokenCacheKey TokenCacheKey::of(std::string_view text) {
  TokenCacheKey key;
  key.length = text.size();
  key.digest = base::sha256(text);
  return key;
}

std::size_t TokenCacheKeyHash::operator()(const TokenCacheKey& key) const {
  // The digest is already uniform; its first bytes make a good hash.
  std::size_t h = 0;
  std::memcpy(&h, key.digest.data(), sizeof h);
  return h ^ key.length;
}

std::optional<std::size_t> TokenCache::get(const TokenCacheKey& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void TokenCache::insert(const TokenCacheKey& key, std::size_t count) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = count;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, count);
  index_.emplace(key, order_.begin());
  if (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::size_t TokenCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace nuvex::token_counter
