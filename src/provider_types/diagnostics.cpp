#include "provider_types/diagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/task_pool.hpp"
#include "base/uuid.hpp"
#include "net/http_client.hpp"
#include "provider_types/desktop_host.hpp"

namespace nuvex::provider_types::diagnostics::native {

constinit const base::TaskLocal<std::shared_ptr<Context>> CONTEXT{};
constinit const base::TaskLocal<std::string_view> KIND{};

namespace {

using namespace std::chrono_literals;

constexpr auto kEventTimeout = 500ms;
constexpr std::string_view kEventPath = "/diagnostics/engine-event";

Context* current() {
  const std::shared_ptr<Context>* ctx = CONTEXT.get();
  return ctx ? ctx->get() : nullptr;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string_view>(v) : std::nullopt;
}

// The bridge must be this machine's own plain-HTTP listener on an explicit
// port, and the URL must not smuggle credentials. The event is then sent to a
// URL rebuilt from the checked parts, so no other reading of the text (a
// backslash, say) can point the token at another host.
struct BridgeTarget {
  unsigned port;
  std::string_view path;  // from the first "/" after the authority; may be empty
};

std::optional<BridgeTarget> acceptable_bridge_url(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || !base::equal_ignoring_ascii_case(url.substr(0, colon), "http"))
    return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  if (!path.empty() && path.front() != '/') return std::nullopt;  // a query or fragment right after the port
  path = path.substr(0, path.find_first_of("?#"));

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // "@" with nothing (or a lone ":") before it names no user and no password.
    const std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  const auto port_sep = authority.rfind(':');
  if (port_sep == std::string_view::npos || authority.substr(0, port_sep) != "127.0.0.1") return std::nullopt;
  const std::string_view port_text = authority.substr(port_sep + 1);
  if (port_text.empty()) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size()) return std::nullopt;
  if (port > 65535 || port == 80) return std::nullopt;
  return BridgeTarget{port, path};
}

std::string_view map_reason(std::string_view label) {
  if (label == "auth") return "authentication";
  if (label == "server") return "server_error";
  if (label == "network") return "network";
  if (label == "rate_limit") return "rate_limit";
  return "unknown";
}

// A fresh random UUID taken as a 128-bit big-endian number, modulo 250,
// folded one hex digit at a time.
std::chrono::milliseconds jitter() {
  unsigned rem = 0;
  for (char c : base::uuid_v4()) {
    if (c == '-') continue;
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
    rem = (rem * 16 + digit) % 250;
  }
  return std::chrono::milliseconds(rem);
}

std::chrono::steady_clock::duration remaining_of(const Context& ctx) {
  const auto left = ctx.started_at + kOperationBudget - std::chrono::steady_clock::now();
  return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
}

}  // namespace

std::shared_ptr<Context> context_for(std::string_view provider_name) {
  if (provider_name != "custom_velmora" || !vodever_only_mode()) return nullptr;
  auto ctx = std::make_shared<Context>();
  ctx->operation_id = base::uuid_v4();
  ctx->started_at = std::chrono::steady_clock::now();
  return ctx;
}

void begin_attempt() {
  Context* ctx = current();
  if (!ctx) return;
  ctx->attempts.fetch_add(1);
  {
    std::lock_guard lk(ctx->retry_after_mutex);
    ctx->retry_after.reset();
  }
  emit("attempt_started", 0ms, "unknown");
}

void note_retry_after(std::optional<std::chrono::milliseconds> delay) {
  Context* ctx = current();
  if (!ctx) return;
  std::lock_guard lk(ctx->retry_after_mutex);
  ctx->retry_after = delay;
}

std::optional<std::chrono::milliseconds> noted_retry_after() {
  Context* ctx = current();
  if (!ctx) return std::nullopt;
  std::lock_guard lk(ctx->retry_after_mutex);
  return ctx->retry_after;
}

std::optional<std::chrono::milliseconds> remaining() {
  const Context* ctx = current();
  if (!ctx) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(remaining_of(*ctx));
}

std::optional<DiagnosticsMetadata> metadata() {
  const Context* ctx = current();
  if (!ctx) return std::nullopt;
  const std::string_view* kind = KIND.get();
  return DiagnosticsMetadata{
      .operation_id = ctx->operation_id,
      .attempt = ctx->attempts.load(),
      .operation = kind ? *kind : kDefaultOperation,
  };
}

std::optional<std::chrono::milliseconds> retry_delay(std::chrono::milliseconds delay, std::string_view reason) {
  Context* ctx = current();
  if (!ctx) return delay;
  {
    std::lock_guard lk(ctx->retry_after_mutex);
    if (ctx->retry_after) delay = *ctx->retry_after;
  }
  const auto j = jitter();
  delay = delay > std::chrono::milliseconds::max() - j ? std::chrono::milliseconds::max() : delay + j;
  // In whole milliseconds: a finer clock could not hold the longest delays.
  if (delay >= std::chrono::ceil<std::chrono::milliseconds>(remaining_of(*ctx))) {
    emit("request_failed", 0ms, "budget_exhausted");
    return std::nullopt;
  }
  emit("retry_scheduled", delay, map_reason(reason));
  return delay;
}

void emit(std::string_view event, std::chrono::milliseconds delay, std::string_view reason) {
  auto meta = metadata();
  if (!meta) return;
  const auto bridge = env("VELMORA_BRIDGE_URL");
  if (!bridge) return;
  const auto target = acceptable_bridge_url(*bridge);
  if (!target) return;
  const auto token = env("VELMORA_BRIDGE_TOKEN");
  if (!token) return;

  base::Json body = base::Json::object();
  body["event"] = event;
  body["operation_id"] = std::move(meta->operation_id);
  body["attempt"] = meta->attempt;
  body["operation"] = meta->operation;
  body["delay_ms"] = delay.count();
  body["reason"] = reason;
  body["remaining_budget_ms"] = remaining().value_or(0ms).count();

  std::string_view path = target->path;
  while (path.ends_with('/')) path.remove_suffix(1);

  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}{}", target->port, path, kEventPath);
  request.headers = {{"Authorization", "Bearer " + std::string(*token)}, {"Content-Type", "application/json"}};
  request.body = base::to_compact(body);
  request.timeout = kEventTimeout;

  base::spawn([request = std::move(request)] {
    net::HttpClientOptions options;
    options.proxy = std::string();
    const net::HttpClient client(std::move(options));
    // Delivery is best effort: a bridge that is down or slow only loses the event.
    [[maybe_unused]] auto response = client.send(request);
  }).detach();
}

}  // namespace nuvex::provider_types::diagnostics::native
