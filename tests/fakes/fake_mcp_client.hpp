#pragma once

// An in-process extension client: serves scripted tool pages (optionally
// failing at one page) and counts how often it is asked; answers tool calls
// and resource reads as scripted, records them, and pushes notifications to
// its subscribers. Stands in for platform extensions and for servers in
// tests of the extension manager.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agents/mcp_client/mcp_client_trait.hpp"

namespace nuvex::fakes {

class FakeMcpClient : public agents::mcp_client::McpClientTrait {
 public:
  template <class T>
  using ServiceResult = agents::mcp_client::ServiceResult<T>;

  // Each inner list is one page; a page at `failing_page` answers with an error.
  std::vector<std::vector<mcp::Tool>> pages;
  std::optional<std::size_t> failing_page;
  std::optional<mcp::PeerInfo> info;
  std::atomic<int> list_calls = 0;

  // ---- Tool calls, notifications and resource reads ----
  // Set these before the client is used; read the records afterwards.

  // What `call_tool` answers; without it, one text "called <name>".
  std::optional<ServiceResult<mcp::CallToolResult>> call_answer;
  // Runs inside `call_tool` before it answers: push notifications, use the
  // context's emitter, or wait for the test.
  std::function<void(const agents::ToolCallContext&)> on_call;
  // One call as it came. The lease is only watched, so that a recorded call
  // keeps neither the lease nor this client alive.
  struct CallSeen {
    std::string session_id;
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::string> tool_call_request_id;
    std::optional<std::string> container;
    bool has_emitter = false;
    std::weak_ptr<agents::extension_manager::ExtensionLease> lease;
    bool from_app_client = false;
    std::string name;
    std::optional<base::Json> arguments;
  };
  std::vector<CallSeen> calls() const {
    std::lock_guard lk(records_mu_);
    return calls_;
  }

  // What `read_resource` answers; without it, an empty result.
  std::optional<ServiceResult<mcp::ReadResourceResult>> read_answer;
  struct ReadSeen {
    std::string session_id;
    std::string uri;
    base::CancellationToken token;
  };
  std::vector<ReadSeen> reads() const {
    std::lock_guard lk(records_mu_);
    return reads_;
  }

  // With this set, `subscribe` keeps its subscribers open for `notify`
  // until `end_subscriptions`; otherwise a subscription is closed at once.
  bool hold_subscriptions = false;
  void notify(const mcp::ServerNotification& notification) {
    std::lock_guard lk(records_mu_);
    for (const auto& tx : subscribers_) (void)tx.try_send(notification);
  }
  void end_subscriptions() {
    std::lock_guard lk(records_mu_);
    subscribers_.clear();
  }

 private:
  mutable std::mutex records_mu_;  // guards the records and the subscribers
  std::vector<CallSeen> calls_;
  std::vector<ReadSeen> reads_;
  std::vector<base::Sender<mcp::ServerNotification>> subscribers_;

 public:
  // ---- end of tool calls, notifications and resource reads ----

  static mcp::Tool tool(std::string name, base::Json schema = base::Json{{"type", "object"}}) {
    mcp::Tool t;
    t.name = std::move(name);
    t.input_schema = std::move(schema);
    return t;
  }

  ServiceResult<mcp::ListToolsResult> list_tools(const std::string&, std::optional<std::string> cursor,
                                                 const base::CancellationToken&) override {
    ++list_calls;
    const std::size_t page = cursor ? std::stoul(*cursor) : 0;
    if (failing_page == page) {
      mcp::ServiceError e{mcp::ServiceError::Kind::Remote};
      e.remote = mcp::ErrorData{-32000, "page failed", {}};
      return std::unexpected(e);
    }
    mcp::ListToolsResult r;
    if (page < pages.size()) r.tools = pages[page];
    if (page + 1 < pages.size()) r.next_cursor = std::to_string(page + 1);
    return r;
  }
  ServiceResult<mcp::CallToolResult> call_tool(const agents::ToolCallContext& context, const std::string& name,
                                               std::optional<base::Json> arguments,
                                               const base::CancellationToken&) override {
    {
      std::lock_guard lk(records_mu_);
      calls_.push_back(CallSeen{context.session_id, context.working_dir, context.tool_call_request_id,
                                context.container, context.notification_emitter.has_value(), context.extension_lease,
                                context.from_app_client, name, std::move(arguments)});
    }
    if (on_call) on_call(context);
    if (call_answer) return *call_answer;
    mcp::CallToolResult r;
    r.content.push_back(mcp::TextContent{"called " + name, {}, {}});
    return r;
  }
  std::optional<mcp::PeerInfo> get_info() const override { return info; }
  std::optional<std::string> get_instructions(const std::string&, const std::string&) const override {
    return info ? info->instructions : std::nullopt;
  }
  ServiceResult<mcp::ListResourcesResult> list_resources(const std::string&, std::optional<std::string>,
                                                         const base::CancellationToken&) override {
    return answer(resources_error, mcp::ListResourcesResult{resources, {}, {}});
  }
  ServiceResult<mcp::ReadResourceResult> read_resource(const std::string& session_id, const std::string& uri,
                                                       const base::CancellationToken& token) override {
    {
      std::lock_guard lk(records_mu_);
      reads_.push_back(ReadSeen{session_id, uri, token});
    }
    if (read_answer) return *read_answer;
    return answer(read_error, read_result);
  }
  ServiceResult<mcp::ListPromptsResult> list_prompts(const std::string&, std::optional<std::string>,
                                                     const base::CancellationToken&) override {
    return answer(prompts_error, mcp::ListPromptsResult{prompts, {}, {}});
  }
  ServiceResult<mcp::GetPromptResult> get_prompt(const std::string&, const std::string&, const base::Json&,
                                                 const base::CancellationToken&) override {
    return answer(get_prompt_error, prompt_result);
  }
  base::Receiver<mcp::ServerNotification> subscribe() override {
    auto [tx, rx] = base::channel<mcp::ServerNotification>(agents::mcp_client::kSubscriberCapacity);
    if (hold_subscriptions) {
      std::lock_guard lk(records_mu_);
      subscribers_.push_back(std::move(tx));
    }
    return std::move(rx);
  }

  // ---- Scripted prompts, resources and context text ----
  // Left empty, every request answers as above with nothing in it; an error
  // set here is the answer of its request instead.
  std::vector<mcp::Prompt> prompts;
  // What `get_prompt` answers, whatever prompt is asked for.
  mcp::GetPromptResult prompt_result;
  std::vector<mcp::Resource> resources;
  mcp::ReadResourceResult read_result;
  std::optional<mcp::ServiceError> prompts_error, get_prompt_error, resources_error, read_error;
  // The context text, and the names of the tools the last `get_moim` was given.
  std::optional<std::string> moim;
  std::vector<std::string> moim_tools;

  std::optional<std::string> get_moim(const std::string&, std::span<const mcp::Tool> tools) override {
    moim_tools.clear();
    for (const auto& t : tools) moim_tools.push_back(t.name);
    return moim;
  }

 private:
  template <class T>
  static ServiceResult<T> answer(const std::optional<mcp::ServiceError>& error, T value) {
    if (error) return std::unexpected(*error);
    return value;
  }
};

}  // namespace nuvex::fakes
