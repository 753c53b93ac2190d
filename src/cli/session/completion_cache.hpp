#pragma once

// The data behind the line editor's completer, hinter and Ctrl-C handler.
// They run on every key press, so they only read this cache; the session
// fills it in the background and swaps a whole snapshot in under a short
// write lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/session/output/session_info.hpp"

namespace nuvex::cli {

// What the hint on an empty line says.
enum class HintState : std::uint8_t {
  Normal = 0,
  // A reply was interrupted with Ctrl-C.
  Interrupted = 1,
  // Ctrl-C on an empty line armed the exit; a second one leaves.
  ExitArmed = 2,
};

struct CompletionCache {
  // Per extension name, the names of its prompts in listing order.
  std::map<std::string, std::vector<std::string>> prompts;
  // Per prompt name (a later extension's prompt replaces an earlier one).
  std::map<std::string, output::PromptInfo> prompt_info;
  // Every registry provider, in registry order.
  std::vector<std::string> provider_names;
  // Per provider name, the models offered for completion.
  std::map<std::string, std::vector<std::string>> models;
  std::string current_provider;
  HintState hint_state = HintState::Normal;
};

// The cache and its lock, shared by the session, its background refresh
// and the editor's hooks. `read` runs its function under the lock taken
// shared, `write` under it taken exclusive; the functions must not wait
// or call back into the cache.
class SharedCompletionCache {
 public:
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(lock_);
    return std::forward<F>(f)(static_cast<const CompletionCache&>(cache_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(lock_);
    return std::forward<F>(f)(cache_);
  }

 private:
  mutable std::shared_mutex lock_;
  CompletionCache cache_;
};

using CompletionCacheHandle = std::shared_ptr<SharedCompletionCache>;

}  // namespace nuvex::cli
