#include "core/otel/span/span.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace nuvex::otel::span {

namespace {

constinit const base::TaskLocal<SpanContext> CURRENT_SPAN{};

// Events are kept for this many open spans at most, and this many per span,
// so a span that is never closed cannot grow the process.
constexpr std::size_t kMaxOpenSpans = 4096;
constexpr std::size_t kMaxEventsPerSpan = 128;

// Ids need to be unique, not secret: a generator per thread seeded from the
// kernel keeps opening a span cheap.
class IdSource {
 public:
  IdSource() {
    if (::getrandom(state_, sizeof state_, 0) != static_cast<ssize_t>(sizeof state_)) {
      const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      state_[0] = seed ^ 0x9e3779b97f4a7c15ULL;
      state_[1] = reinterpret_cast<std::uintptr_t>(this) | 1;
    }
    if (state_[0] == 0 && state_[1] == 0) state_[1] = 1;
  }
  std::uint64_t next() {
    // xorshift128+
    std::uint64_t s1 = state_[0];
    const std::uint64_t s0 = state_[1];
    state_[0] = s0;
    s1 ^= s1 << 23;
    state_[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
    return state_[1] + s0;
  }
  template <std::size_t N>
  void fill(std::array<std::uint8_t, N>& out) {
    // All-zero ids are invalid.
    do {
      for (std::size_t i = 0; i < N; i += 8) {
        const std::uint64_t v = next();
        for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
      }
    } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  }

 private:
  std::uint64_t state_[2] = {0, 0};
};

IdSource& ids() {
  thread_local IdSource source;
  return source;
}

struct Consumers {
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::shared_ptr<const SpanConsumer>>> list;
  std::size_t next_id = 1;
  std::atomic<std::size_t> count = 0;
};

Consumers& consumers() {
  static auto* const kept = new Consumers;  // used by threads that outlive statics
  return *kept;
}

struct OpenEvents {
  std::mutex mu;
  std::map<SpanId, std::vector<SpanEvent>> by_span;
};

OpenEvents& open_events() {
  static auto* const kept = new OpenEvents;
  return *kept;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string to_hex(const TraceId& id) { return hex(id); }
std::string to_hex(const SpanId& id) { return hex(id); }

const SpanContext* current() { return CURRENT_SPAN.get(); }
std::optional<SpanContext> capture() { return CURRENT_SPAN.current(); }

Scope::Scope(const SpanContext* context) {
  if (context) scope_.emplace(CURRENT_SPAN, *context);
}

std::int64_t now_unix_nano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The calling thread's id and name, read once per thread.
struct ThreadIdentity {
  std::int64_t id = 0;
  std::string name;
  ThreadIdentity() : id(static_cast<std::int64_t>(::gettid())) {
    char buf[16] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0) name = buf;
  }
};

}  // namespace

SpanTiming begin(std::source_location opened_at) {
  SpanTiming timing;
  thread_local const ThreadIdentity thread;
  timing.opened_at = opened_at;
  timing.thread_id = thread.id;
  timing.thread_name = thread.name;
  if (const SpanContext* parent = current()) {
    timing.context.trace_id = parent->trace_id;
    timing.parent = parent->span_id;
  } else {
    ids().fill(timing.context.trace_id);
  }
  ids().fill(timing.context.span_id);
  timing.start_unix_nano = now_unix_nano();
  if (has_consumers()) {
    auto& open = open_events();
    std::lock_guard lock(open.mu);
    if (open.by_span.size() < kMaxOpenSpans) open.by_span.try_emplace(timing.context.span_id);
  }
  return timing;
}

void end(SpanTiming& timing) {
  if (timing.end_unix_nano == 0) timing.end_unix_nano = std::max(now_unix_nano(), timing.start_unix_nano);
}

void add(std::vector<Attribute>& attributes, std::string_view key, const std::optional<std::string>& value) {
  if (value) attributes.push_back({std::string(key), *value});
}
void add(std::vector<Attribute>& attributes, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) attributes.push_back({std::string(key), *value});
}
void add(std::vector<Attribute>& attributes, std::string_view key, const std::optional<double>& value) {
  if (value) attributes.push_back({std::string(key), *value});
}

std::size_t add_consumer(SpanConsumer consumer) {
  auto& c = consumers();
  std::lock_guard lock(c.mu);
  const std::size_t id = c.next_id++;
  c.list.emplace_back(id, std::make_shared<const SpanConsumer>(std::move(consumer)));
  c.count.store(c.list.size(), std::memory_order_release);
  return id;
}

void remove_consumer(std::size_t id) {
  auto& c = consumers();
  std::lock_guard lock(c.mu);
  std::erase_if(c.list, [id](const auto& entry) { return entry.first == id; });
  c.count.store(c.list.size(), std::memory_order_release);
}

bool has_consumers() { return consumers().count.load(std::memory_order_acquire) > 0; }

void finish(FinishedSpan span) {
  end(span.timing);
  {
    auto& open = open_events();
    std::lock_guard lock(open.mu);
    if (auto it = open.by_span.find(span.timing.context.span_id); it != open.by_span.end()) {
      auto& events = it->second;
      span.events.insert(span.events.begin(), std::make_move_iterator(events.begin()),
                         std::make_move_iterator(events.end()));
      open.by_span.erase(it);
    }
  }
  std::vector<std::shared_ptr<const SpanConsumer>> targets;
  {
    auto& c = consumers();
    std::lock_guard lock(c.mu);
    for (const auto& entry : c.list) targets.push_back(entry.second);
  }
  // Called outside the lock: a consumer may log, and logging may record.
  for (const auto& consumer : targets)
    if (*consumer) (*consumer)(span);
}

void add_event(const SpanContext& span, SpanEvent event) {
  auto& open = open_events();
  std::lock_guard lock(open.mu);
  auto it = open.by_span.find(span.span_id);
  if (it == open.by_span.end() || it->second.size() >= kMaxEventsPerSpan) return;
  it->second.push_back(std::move(event));
}

}  // namespace nuvex::otel::span
