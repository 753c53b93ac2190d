#pragma once

// Engine diagnostics of the desktop host's own provider in desktop-only mode:
// one diagnosed operation per model request, with an id, an attempt counter,
// a time budget and engine events posted to the host's loopback bridge.
// Outside such an operation every function here does nothing, so callers use
// them unconditionally.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/task_local.hpp"

namespace nuvex::provider_types::diagnostics::native {

inline constexpr std::chrono::seconds kOperationBudget{1230};
inline constexpr std::string_view kDefaultOperation = "chat";

struct Context {
  std::string operation_id;
  std::chrono::steady_clock::time_point started_at;
  std::atomic<std::uint64_t> attempts{0};
  std::mutex retry_after_mutex;
  std::optional<std::chrono::milliseconds> retry_after;
};

struct DiagnosticsMetadata {
  std::string operation_id;
  std::uint64_t attempt = 0;
  std::string_view operation;
};

// The current operation and its label; both follow the request's task. A task
// spawned for a request captures them with `current()` and re-installs them.
extern const base::TaskLocal<std::shared_ptr<Context>> CONTEXT;
extern const base::TaskLocal<std::string_view> KIND;

// A fresh context when `provider_name` is the host's own provider and
// desktop-only mode is on; otherwise none.
std::shared_ptr<Context> context_for(std::string_view provider_name);

// Runs `fn` as one diagnosed operation (see `context_for`).
template <class F>
decltype(auto) scope(std::string_view provider_name, F&& fn) {
  auto ctx = context_for(provider_name);
  if (!ctx) return std::forward<F>(fn)();
  base::TaskLocal<std::shared_ptr<Context>>::Scope s(CONTEXT, std::move(ctx));
  return std::forward<F>(fn)();
}

// Runs `fn` under the operation label `label` (a static text).
template <class F>
decltype(auto) kind(std::string_view label, F&& fn) {
  base::TaskLocal<std::string_view>::Scope s(KIND, label);
  return std::forward<F>(fn)();
}

void begin_attempt();
void note_retry_after(std::optional<std::chrono::milliseconds> delay);
// The delay the server named during the current attempt, which
// `retry_delay` takes in place of its input; none outside an operation.
std::optional<std::chrono::milliseconds> noted_retry_after();
std::optional<std::chrono::milliseconds> remaining();
std::optional<DiagnosticsMetadata> metadata();
// The delay to wait before the next attempt, or none to give up.
std::optional<std::chrono::milliseconds> retry_delay(std::chrono::milliseconds delay, std::string_view reason);
// Sends one engine event without waiting for it.
void emit(std::string_view event, std::chrono::milliseconds delay, std::string_view reason);

}  // namespace nuvex::provider_types::diagnostics::native
