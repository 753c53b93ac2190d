#include "cli/commands/mcp_probe/mcp_probe.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "cli/commands/current_dir.hpp"
#include "cli/commands/mcp_probe/script.hpp"
#include "cli/session/cli_session.hpp"
#include "core/agents/agent.hpp"
#include "core/oauth/client_rules.hpp"
#include "net/url.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli::mcp_probe {

namespace {

constexpr const char* kExtensionName = "probe";
constexpr const char* kToolCallRequestId = "mcp-probe-tool-call";
constexpr std::uint64_t kHttpTimeoutSeconds = 300;

base::Result<McpProbeScript> read_script(const std::optional<std::string>& source) {
  if (!source) return default_script();
  std::string text;
  if (*source == "-") {
    text = NUVEX_TRY(base::read_to_end_within(STDIN_FILENO, base::kSourceFileMaxBytes));
  } else {
    text = NUVEX_TRY(base::read_file_within(*source, base::kSourceFileMaxBytes));
  }
  return base::read_json_text<McpProbeScript>(text);
}

// Protocol versions are release dates, "YYYY-MM-DD".
base::Result<std::string> protocol_version(const std::string& text) {
  bool ok = text.size() == 10;
  for (std::size_t i = 0; ok && i < text.size(); ++i)
    ok = (i == 4 || i == 7) ? text[i] == '-' : text[i] >= '0' && text[i] <= '9';
  if (!ok) return base::fail("invalid MCP protocol version `" + text + "`, expected a date YYYY-MM-DD");
  return text;
}

bool is_http_url(const std::string& text) {
  // Only a text with a scheme separator can be one; the parser is not loaded for a command line.
  if (text.find("://") == std::string::npos) return false;
  auto url = net::Url::parse(text, {.any_scheme = true});
  if (!url) return false;
  const auto scheme = url->scheme();
  return scheme == "http" || scheme == "https";
}

base::Result<config::ExtensionConfig> probe_extension(const std::string& text) {
  config::ExtensionConfig extension = is_http_url(text)
                                          ? CliSession::parse_streamable_http_extension(text, kHttpTimeoutSeconds)
                                          : NUVEX_TRY(CliSession::parse_stdio_extension(text));
  std::visit([](auto& kind) { kind.name = kExtensionName; }, extension.kind);
  return extension;
}

// The client id and metadata address go where the sign-in reads them; the
// secret stays in this process's memory, so no child ever inherits it.
void apply_oauth(const OAuthFlowConfig& oauth) {
  if (oauth.client_id) ::setenv("NUVEX_MCP_OAUTH_CLIENT_ID", oauth.client_id->c_str(), 1);
  if (oauth.client_metadata_url) ::setenv("NUVEX_MCP_OAUTH_CLIENT_METADATA_URL", oauth.client_metadata_url->c_str(), 1);
  if (oauth.client_secret) nuvex::oauth::set_process_client_secret(*oauth.client_secret);
}

base::Error mcp_failure(const mcp::ErrorData& error) { return base::Error(error.display()); }

base::Error list_failure(std::string_view what, const mcp::ServiceError& error) {
  return mcp_failure(mcp::ErrorData{mcp::kInternalErrorCode,
                                    fmt::format("Unable to list {} for {}, {}", what, kExtensionName, error.debug()),
                                    std::nullopt});
}

base::Result<Json> run_step(const McpProbeStep& step, const agents::extension_manager::ExtensionLease& lease,
                            const std::string& session_id) {
  using namespace step;
  auto client = [&]() -> base::Result<std::shared_ptr<agents::mcp_client::McpClientTrait>> {
    auto found = lease.client(kExtensionName);
    if (!found) return std::unexpected(mcp_failure(found.error()));
    return std::move(*found);
  };
  return std::visit(
      base::Overloaded{
          [&](const ListTools&) -> base::Result<Json> {
            auto page = NUVEX_TRY(client())->list_tools(session_id, std::nullopt, base::CancellationToken());
            if (!page) return std::unexpected(list_failure("tools", page.error()));
            return Json{{"action", "listTools"}, {"result", mcp::to_json(*page)}};
          },
          [&](const ListPrompts&) -> base::Result<Json> {
            auto page = NUVEX_TRY(client())->list_prompts(session_id, std::nullopt, base::CancellationToken());
            if (!page) return std::unexpected(list_failure("prompts", page.error()));
            Json prompts = Json::array();
            for (const auto& prompt : page->prompts) prompts.push_back(mcp::to_json(prompt));
            return Json{{"action", "listPrompts"}, {"result", std::move(prompts)}};
          },
          [&](const ListResources&) -> base::Result<Json> {
            auto page = NUVEX_TRY(client())->list_resources(session_id, std::nullopt, base::CancellationToken());
            if (!page) return std::unexpected(list_failure("resources", page.error()));
            return Json{{"action", "listResources"}, {"result", mcp::to_json(*page)}};
          },
          [&](const CallTool& call) -> base::Result<Json> {
            mcp::CallToolRequestParams params;
            params.name = fmt::format("{}__{}", kExtensionName, call.name);
            params.arguments = call.arguments;
            agents::extension_manager::CallRequest request;
            request.tool_call_request_id = kToolCallRequestId;
            auto prepared = lease.call(std::move(params), std::move(request), base::CancellationToken());
            if (!prepared) return std::unexpected(mcp_failure(prepared.error()));
            auto outcome = prepared->result();
            if (!outcome) return std::unexpected(mcp_failure(outcome.error()));
            // A result the server flagged as an error is still a result.
            Json out = Json::object();
            out["action"] = "callTool";
            out["name"] = call.name;
            out["result"] = mcp::to_json(*outcome);
            return out;
          },
      },
      step.value);
}

}  // namespace

base::Result<void> handle_mcp_probe(const std::string& extension_text,
                                    const std::optional<std::string>& script_source) {
  McpProbeScript script = NUVEX_TRY(read_script(script_source));
  auto extension = NUVEX_TRY(probe_extension(extension_text));
  if (script.oauth) apply_oauth(*script.oauth);

  auto sessions = NUVEX_TRY(session::SessionManager::instance());
  agents::AgentConfig config;
  config.session_manager = std::make_shared<session::SessionManager>(std::move(sessions));
  config.permission_manager = NUVEX_TRY(config::PermissionManager::instance());
  config.nuvex_mode = config::Config::global().get_nuvex_mode().value_or(conversation::NuvexMode::Auto);
  if (script.protocol_version) config.mcp_protocol_version = NUVEX_TRY(protocol_version(*script.protocol_version));
  if (script.elicitation) {
    config.elicitation_handler = [answer =
                                      *script.elicitation](const Json& params) -> base::Expected<Json, mcp::ErrorData> {
      return elicitation_answer(answer, params);
    };
  }
  const auto mode = config.nuvex_mode;
  auto session_manager = config.session_manager;
  auto agent = agents::Agent::with_config(std::move(config));

  const auto dir = NUVEX_TRY(current_dir());
  const auto session = NUVEX_TRY(
      session_manager->create_session(dir, "MCP Probe", session::SessionType::Hidden, mode, base::CancellationToken()));
  if (auto added = agent->add_extension(extension, session.id); !added)
    return std::unexpected(added.error().to_error());

  const auto steps_dir = NUVEX_TRY(current_dir());
  Json results = Json::array();
  for (const auto& step : script.steps) {
    const auto lease = agent->extensions()->lease_in(session.id, steps_dir);
    results.push_back(NUVEX_TRY(run_step(step, lease, session.id)));
  }
  Json document = Json::object();
  document["results"] = std::move(results);
  term::write_direct(term::Stream::Out, base::to_pretty(document) + "\n");
  return {};
}

}  // namespace nuvex::cli::mcp_probe
