#include "core/turn/tool_execution.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <expected>
#include <random>
#include <unordered_set>

#include "base/channel.hpp"
#include "base/stream.hpp"
#include "base/task_pool.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/tool_name_repair.hpp"
#include "core/otel/span/span.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/reply_parts/coerce_arguments.hpp"

namespace nuvex::turn {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ToolRequest;

// JSON-RPC "invalid request".
constexpr std::int32_t kInvalidRequest = -32600;

const mcp::Tool* find_tool(std::span<const mcp::Tool* const> tools, std::string_view name) {
  for (const auto* tool : tools)
    if (tool->name == name) return tool;
  return nullptr;
}

// The tool's `_meta` under the request's: the request's own keys win.
void merge_tool_meta(ToolRequest& request, const mcp::Tool& tool) {
  if (!tool.meta) return;
  const base::Json tool_meta(*tool.meta);
  if (!request.meta) {
    request.meta = tool_meta;
    return;
  }
  if (!request.meta->is_object() || !tool_meta.is_object()) return;
  for (const auto& [key, value] : tool_meta.items())
    if (!request.meta->contains(key)) (*request.meta)[key] = value;
}

void sort_one(ToolRequest& request, std::span<const mcp::Tool* const> tools,
              std::span<const extension_manager::ToolNameCandidate> candidates) {
  if (!request.tool_call) return;
  auto& call = *request.tool_call;
  const mcp::Tool* tool = find_tool(tools, call.name);
  if (!tool) {
    if (auto repaired = extension_manager::recover_mangled_tool_name(call.name, candidates)) {
      call.name = std::move(*repaired);
      tool = find_tool(tools, call.name);
    }
  }
  if (tool) {
    call.arguments = reply_parts::coerce_tool_arguments(std::move(call.arguments), tool->input_schema);
    merge_tool_meta(request, *tool);
    return;
  }
  if (request.was_executed_externally()) return;
  request.tool_call = std::unexpected(mcp::ErrorData{
      kInvalidRequest, fmt::format("Tool '{}' was not advertised for this model turn", call.name), std::nullopt});
}

bool is_thinking(const MessageContentBlock& block) {
  return block.as<conversation::ThinkingContent>() || block.as<conversation::RedactedThinkingContent>();
}

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// How many items each source may still hand over once the call has ended.
constexpr std::size_t kItemsAfterTheOutcome = 256;

// One source of a call's side items, read without blocking. A stream backed
// by channels is read in place; any other is copied by a pump task into a
// one-slot channel. Either way `signal` hears of every new item.
template <class T>
class SideSource {
 public:
  void open(std::optional<base::Stream<T>> stream, const std::shared_ptr<base::ChannelSignal>& signal,
            const base::CancellationToken& stop) {
    if (!stream) return;
    if (stream->can_take_ready()) {
      stream->notify(signal);
      in_place_ = std::move(*stream);
      return;
    }
    auto [tx, rx] = base::channel<T>(1);
    rx.attach(signal);
    base::spawn([source = std::move(*stream), tx = std::move(tx), stop]() mutable {
      while (auto item = source.next(stop))
        if (!tx.send(std::move(*item), stop)) return;
    }).detach();
    pumped_ = std::move(rx);
  }

  // An item that is there already; none when there is none yet or the
  // source has ended.
  std::optional<T> take() {
    base::Expected<T, base::TryError> item = std::unexpected(base::TryError::Closed);
    if (in_place_) item = in_place_->take_ready();
    else if (pumped_) item = pumped_->try_recv();
    if (item) return std::move(*item);
    if (item.error() == base::TryError::Closed) close();
    return std::nullopt;
  }

  // `take`, at most `kItemsAfterTheOutcome` times: a source that keeps
  // producing cannot hold the outcome back.
  std::optional<T> take_bounded() {
    if (after_outcome_ == kItemsAfterTheOutcome) return std::nullopt;
    auto item = take();
    if (item) ++after_outcome_;
    return item;
  }

  void close() {
    in_place_.reset();
    pumped_.reset();
  }

 private:
  std::optional<base::Stream<T>> in_place_;
  std::optional<base::Receiver<T>> pumped_;
  std::size_t after_outcome_ = 0;
};

}  // namespace

ToolClass categorize_tool(std::string_view tool_name) {
  const auto cut = tool_name.rfind("__");
  const std::string_view last = cut == std::string_view::npos ? tool_name : tool_name.substr(cut + 2);
  auto any_of = [&](std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, last) != names.end();
  };
  if (any_of({"run", "bash", "exec", "shell"})) return ToolClass::Execute;
  if (any_of({"cat", "read", "view", "read_file"})) return ToolClass::Read;
  if (any_of({"edit", "write", "patch", "edit_file", "write_file"})) return ToolClass::Edit;
  return ToolClass::Other;
}

std::optional<std::string> extract_string_arg(const base::Json& value, std::span<const std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

CategorizedToolRequests categorize_tool_requests(const Message& response, std::span<const mcp::Tool> provider_tools,
                                                 std::span<const mcp::Tool> shim_tools, bool had_thinking) {
  std::vector<const mcp::Tool*> tools;
  std::vector<extension_manager::ToolNameCandidate> candidates;
  tools.reserve(provider_tools.size() + shim_tools.size());
  for (auto list : {provider_tools, shim_tools})
    for (const auto& tool : list) {
      tools.push_back(&tool);
      candidates.push_back({tool.name, extension_manager::get_tool_owner(tool)});
    }

  // Sorted and de-duplicated, each with whether it ran outside the agent.
  std::vector<std::pair<ToolRequest, bool>> sorted;
  std::unordered_set<std::string_view> seen;
  for (const auto& block : response.content) {
    const auto* original = block.as<ToolRequest>();
    if (!original || seen.contains(original->id)) continue;
    ToolRequest request = *original;
    const bool external = request.was_executed_externally();
    sort_one(request, tools, candidates);
    seen.insert(original->id);
    sorted.emplace_back(std::move(request), external);
  }

  const bool drop_thinking = had_thinking && !sorted.empty();
  Message filtered{response.id, response.role, response.created, {}, {}};
  filtered.metadata.output_token_limit_reached = response.metadata.output_token_limit_reached;
  std::size_t cursor = 0;
  for (const auto& block : response.content) {
    if (const auto* request = block.as<ToolRequest>()) {
      if (cursor < sorted.size() && request->id == sorted[cursor].first.id)
        filtered.content.emplace_back(sorted[cursor++].first);
      continue;
    }
    if (drop_thinking && is_thinking(block)) continue;
    if (auto visible = block.user_visible_content()) filtered.content.push_back(std::move(*visible));
  }

  CategorizedToolRequests out{{}, std::move(filtered)};
  for (auto& [request, external] : sorted)
    if (!external) out.requests.push_back(std::move(request));
  return out;
}

base::Stream<ToolStreamItem> tool_stream(ToolCallResult result) {
  struct State {
    ToolCallResult call;
    bool started = false;
    bool finished = false;
    std::optional<base::Receiver<ToolCallOutcome>> outcome_rx;
    // Set once the call has ended (with its outcome, or none when it gave
    // none): what the sources hold already goes out first, then the end.
    bool ending = false;
    std::optional<ToolCallOutcome> outcome;
    SideSource<mcp::ServerNotification> notifications;
    SideSource<Message> messages;
    std::shared_ptr<base::ChannelSignal> signal = std::make_shared<base::ChannelSignal>();
    // Stops the pumps when the stream ends or is dropped.
    base::CancellationToken stop;
    std::optional<base::CancelOnDrop> guard;
  };

  auto state = std::make_shared<State>();
  state->call = std::move(result);
  state->guard.emplace(state->stop);

  return base::Stream<ToolStreamItem>(
      [state](const base::CancellationToken& token) mutable -> std::optional<ToolStreamItem> {
        auto& s = *state;
        if (s.finished) return std::nullopt;
        if (!s.started) {
          s.started = true;
          auto [tx, rx] = base::channel<ToolCallOutcome>(1);
          rx.attach(s.signal);
          s.outcome_rx = std::move(rx);
          s.notifications.open(std::move(s.call.notification_stream), s.signal, s.stop);
          s.messages.open(std::move(s.call.message_stream), s.signal, s.stop);
          base::spawn([run = std::move(s.call.result), tx = std::move(tx), parent = otel::span::capture()]() mutable {
            const otel::span::Scope span_scope(parent);
            (void)tx.send(run());
          }).detach();
        }
        for (;;) {
          if (token.is_cancelled()) return std::nullopt;
          if (s.ending) {
            // Sent before the outcome, so already here: a notification the
            // server wrote before its answer goes out before it.
            if (auto item = s.notifications.take_bounded()) return ToolStreamItem(std::move(*item));
            if (auto item = s.messages.take_bounded()) return ToolStreamItem(std::move(*item));
            s.finished = true;
            s.stop.cancel();
            s.notifications.close();
            s.messages.close();
            if (!s.outcome) return std::nullopt;
            return ToolStreamItem(std::move(*s.outcome));
          }
          const std::uint64_t seen = s.signal->sequence();
          const std::size_t first = random_start(3);
          for (std::size_t i = 0; i < 3; ++i) {
            switch ((first + i) % 3) {
              case 0:
                if (s.outcome_rx) {
                  auto item = s.outcome_rx->try_recv();
                  // Closed: the call ended without an outcome.
                  if (item || item.error() == base::TryError::Closed) {
                    if (item) s.outcome = std::move(*item);
                    s.outcome_rx.reset();
                    s.ending = true;
                  }
                }
                break;
              case 1:
                if (auto item = s.notifications.take()) return ToolStreamItem(std::move(*item));
                break;
              default:
                if (auto item = s.messages.take()) return ToolStreamItem(std::move(*item));
                break;
            }
            if (s.ending) break;
          }
          if (s.ending) continue;
          if (!s.signal->wait_changed(seen, token)) return std::nullopt;
        }
      });
}

base::Receiver<TaggedToolStreamItem> merge_tool_streams(ToolStreams streams, const base::CancellationToken& stop,
                                                        std::shared_ptr<const config::Mapping> settings) {
  // A server that sends notifications faster than the turn hands them on
  // waits behind this bound instead of filling memory.
  constexpr std::size_t kMergedItems = 256;
  auto [tx, rx] = base::channel<TaggedToolStreamItem>(kMergedItems);
  const auto parent = otel::span::capture();
  for (auto& [id, stream] : streams) {
    base::spawn([id = id, stream = std::move(stream), tx, stop, settings, parent]() mutable {
      const config::Config::Pin pin(config::Config::global(), settings);
      const otel::span::Scope span_scope(parent);
      while (auto item = stream.next(stop))
        if (!tx.send({id, std::move(*item)}, stop)) return;
    }).detach();
  }
  return std::move(rx);
}

std::optional<mcp::ServerNotification> platform_notification(const ToolCallOutcome& outcome) {
  if (!outcome || !outcome->meta || !outcome->meta->is_object()) return std::nullopt;
  const auto found = outcome->meta->find("platform_notification");
  if (found == outcome->meta->end() || !found->is_object()) return std::nullopt;
  const auto method = found->find("method");
  if (method == found->end() || !method->is_string()) return std::nullopt;
  const auto params = found->find("params");
  return mcp::ServerNotification{method->get<std::string>(), params == found->end() ? base::Json() : *params};
}

void add_declined_response(const ToolRequest& request, RequestToResponse& responses) {
  auto it = responses.find(request.id);
  if (it == responses.end()) return;
  mcp::CallToolResult refusal;
  refusal.content.push_back(mcp::TextContent{std::string(DECLINED_RESPONSE), std::nullopt, std::nullopt});
  refusal.is_error = true;
  it->second.add_tool_response_with_metadata(request.id, std::move(refusal), request.metadata);
}

}  // namespace nuvex::turn
