#include "mcp_sdk/server.hpp"
#include "base/expected.hpp"

#include <algorithm>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "mcp_sdk/client.hpp"

namespace nuvex::mcp {

namespace {

using jsonrpc::ErrorObject;
using Answer = base::Expected<Json, ErrorObject>;

// Resource not found, as the protocol numbers it.
constexpr std::int64_t kResourceNotFound = -32002;

std::unexpected<ErrorObject> invalid_params(std::string message) {
  return std::unexpected(ErrorObject{jsonrpc::kInvalidParams, std::move(message), {}});
}

ErrorObject to_error_object(ErrorData e) { return {e.code, std::move(e.message), std::move(e.data)}; }

// The transport under the peer, noting the first failure so that `serve` can
// return it. A failed send ends the connection: a server that cannot answer
// is of no use to its client.
class RecordingTransport final : public jsonrpc::Transport {
 public:
  struct Record {
    std::mutex mu;
    bool ended = false;
    std::optional<base::Error> failure;
  };

  RecordingTransport(std::unique_ptr<jsonrpc::Transport> inner, std::shared_ptr<Record> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}

  base::Result<std::optional<jsonrpc::Received>> receive() override {
    auto r = inner_->receive();
    if (!r) note(r.error());
    else if (!*r) end();
    return r;
  }

  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    auto r = inner_->send(message, token);
    if (!r) {
      note(r.error());
      inner_->close();
    }
    return r;
  }

  void close() override {
    end();
    inner_->close();
  }

 private:
  void note(const base::Error& e) {
    std::lock_guard lk(record_->mu);
    if (!record_->ended && !record_->failure) record_->failure = e;
  }
  void end() {
    std::lock_guard lk(record_->mu);
    record_->ended = true;
  }

  std::unique_ptr<jsonrpc::Transport> inner_;
  std::shared_ptr<Record> record_;
};

class Server {
 public:
  Server(ServerDefinition definition, std::shared_future<std::shared_ptr<jsonrpc::Peer>> peer)
      : def_(std::move(definition)), peer_(std::move(peer)) {}

  Answer answer(jsonrpc::IncomingRequest& request) {
    const std::string& m = request.method;
    if (m == "initialize") return initialize(request.params);
    if (m == "server/discover") return discover(request.method);
    if (m == "ping") return Json::object();
    if (m == "tools/list") return list("tools", def_.tools, [](const ServerTool& t) { return to_json(t.tool); });
    if (m == "tools/call") return call_tool(request);
    if (m == "prompts/list") return list("prompts", def_.prompts, [](const ServerPrompt& p) { return p.prompt; });
    if (m == "prompts/get") return get_prompt(request);
    if (m == "resources/list")
      return list("resources", def_.resources, [](const ServerResource& r) { return r.resource; });
    if (m == "resources/read") return read_resource(request);
    if (m == "completion/complete" && def_.empty_completions)
      return Json{{"completion", {{"values", Json::array()}, {"total", 0}, {"hasMore", false}}}};
    return std::unexpected(ErrorObject{jsonrpc::kMethodNotFound, m, {}});
  }

  void notified(const std::string& method, const Json& params) {
    if (method == "notifications/initialized")
      base::log::write("nuvex::mcp_sdk::server", base::log::Level::Info, "client initialized");
    if (method != "notifications/cancelled" || !params.is_object()) return;
    auto id = params.find("requestId");
    if (id == params.end()) return;
    peer_.get()->cancel_incoming(*id);
  }

 private:
  bool supports(std::string_view version) const {
    return std::ranges::find(def_.protocol_versions, version) != def_.protocol_versions.end();
  }

  Json capabilities() const {
    Json caps = Json::object();
    if (!def_.tools.empty()) caps["tools"] = Json::object();
    if (!def_.prompts.empty()) caps["prompts"] = Json::object();
    if (!def_.resources.empty()) caps["resources"] = Json::object();
    return caps;
  }

  Answer initialize(const Json& params) {
    std::string version;
    if (params.is_object()) {
      auto asked = params.find("protocolVersion");
      if (asked != params.end() && asked->is_string() && supports(asked->get_ref<const std::string&>()))
        version = asked->get_ref<const std::string&>();
    }
    if (version.empty()) {
      for (const auto& v : def_.protocol_versions)
        if (v != kModernProtocolVersion && v > version) version = v;
    }
    if (version.empty()) return invalid_params("Unsupported protocol version");
    Json result = Json::object();
    result["protocolVersion"] = std::move(version);
    result["capabilities"] = capabilities();
    result["serverInfo"] = def_.server_info;
    if (def_.instructions) result["instructions"] = *def_.instructions;
    return result;
  }

  Answer discover(const std::string& method) {
    if (!supports(kModernProtocolVersion)) return std::unexpected(ErrorObject{jsonrpc::kMethodNotFound, method, {}});
    Json result = Json::object();
    result["supportedVersions"] = def_.protocol_versions;
    result["capabilities"] = capabilities();
    result["serverInfo"] = def_.server_info;
    if (def_.instructions) result["instructions"] = *def_.instructions;
    return result;
  }

  template <class Item, class Listed>
  Answer list(const char* key, const std::vector<Item>& items, Listed listed) {
    Json all = Json::array();
    for (const auto& item : items) all.push_back(listed(item));
    Json result = Json::object();
    result[key] = std::move(all);
    return result;
  }

  ServerRequestContext context(jsonrpc::IncomingRequest& request, Json meta) {
    return ServerRequestContext{std::move(meta), request.token, peer_.get()};
  }

  static Json take_meta(Json& params) {
    if (!params.is_object()) return Json();
    auto meta = params.find("_meta");
    return meta != params.end() ? std::move(*meta) : Json();
  }

  Answer call_tool(jsonrpc::IncomingRequest& request) {
    auto params = from_json(request.params, Tag<CallToolRequestParams>{});
    if (!params) return invalid_params(params.error().message());
    auto tool = std::ranges::find_if(def_.tools, [&](const ServerTool& t) { return t.tool.name == params->name; });
    if (tool == def_.tools.end())
      return invalid_params(def_.unknown_tool_message.empty() ? "Unknown tool: " + params->name
                                                              : def_.unknown_tool_message);
    auto ctx = context(request, params->meta ? std::move(*params->meta) : Json());
    const Json arguments = params->arguments ? std::move(*params->arguments) : Json::object();
    auto result = tool->call(arguments, ctx);
    if (!result) return std::unexpected(to_error_object(std::move(result.error())));
    return to_json(*result);
  }

  Answer get_prompt(jsonrpc::IncomingRequest& request) {
    if (def_.prompts.empty()) return std::unexpected(ErrorObject{jsonrpc::kMethodNotFound, request.method, {}});
    Json& params = request.params;
    auto name = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name == params.end() || !name->is_string())
      return invalid_params(base::missing_field("name").message());
    auto prompt = std::ranges::find_if(def_.prompts, [&](const ServerPrompt& p) {
      auto listed = p.prompt.find("name");
      return listed != p.prompt.end() && *listed == *name;
    });
    if (prompt == def_.prompts.end()) return invalid_params("Unknown prompt: " + name->get<std::string>());
    auto args = params.find("arguments");
    const Json arguments = args != params.end() && args->is_object() ? std::move(*args) : Json::object();
    auto ctx = context(request, take_meta(params));
    auto result = prompt->get(arguments, ctx);
    if (!result) return std::unexpected(to_error_object(std::move(result.error())));
    return std::move(*result);
  }

  Answer read_resource(jsonrpc::IncomingRequest& request) {
    if (def_.resources.empty() && !def_.read_other_resource)
      return std::unexpected(ErrorObject{jsonrpc::kMethodNotFound, request.method, {}});
    Json& params = request.params;
    auto uri = params.is_object() ? params.find("uri") : params.end();
    if (!params.is_object() || uri == params.end() || !uri->is_string())
      return invalid_params(base::missing_field("uri").message());
    auto resource = std::ranges::find_if(def_.resources, [&](const ServerResource& r) {
      auto listed = r.resource.find("uri");
      return listed != r.resource.end() && *listed == *uri;
    });
    if (resource == def_.resources.end() && !def_.read_other_resource)
      return std::unexpected(ErrorObject{kResourceNotFound, "Resource not found: " + uri->get<std::string>(), {}});
    auto ctx = context(request, take_meta(params));
    auto result = resource != def_.resources.end() ? resource->read(ctx)
                                                   : def_.read_other_resource(uri->get<std::string>(), ctx);
    if (!result) return std::unexpected(to_error_object(std::move(result.error())));
    return std::move(*result);
  }

  const ServerDefinition def_;
  // Set once the peer has started; a request cannot outrun it by more than
  // the moment between the two. Held until the peer lets go of its handlers,
  // so a handler that starts after the input ended still has its peer.
  std::shared_future<std::shared_ptr<jsonrpc::Peer>> peer_;
};

}  // namespace

base::Result<void> serve(std::unique_ptr<jsonrpc::Transport> transport, ServerDefinition definition) {
  auto record = std::make_shared<RecordingTransport::Record>();
  std::promise<std::shared_ptr<jsonrpc::Peer>> started;
  auto server = std::make_shared<Server>(std::move(definition), started.get_future().share());
  base::CancellationToken ended;

  jsonrpc::Handlers handlers;
  handlers.on_request = [server](jsonrpc::IncomingRequest& request) { return server->answer(request); };
  handlers.on_notification = [server](const std::string& method, Json params) { server->notified(method, params); };
  handlers.on_closed = [ended] { ended.cancel(); };
  // As every other refusal of params here: the reader's text as the message.
  handlers.params_error = [](const base::Error& error) { return invalid_params(error.message()).error(); };
  auto peer =
      jsonrpc::Peer::start(std::make_unique<RecordingTransport>(std::move(transport), record), std::move(handlers));
  started.set_value(std::move(peer));
  ended.wait();

  std::lock_guard lk(record->mu);
  if (record->failure) return std::unexpected(std::move(*record->failure));
  return {};
}

}  // namespace nuvex::mcp
