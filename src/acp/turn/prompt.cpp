#include "acp/turn/prompt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "acp/run_guard.hpp"
#include "acp/session_table.hpp"
#include "acp/tool_calls/conversion.hpp"
#include "acp/turn/forward.hpp"
#include "acp/turn/permission.hpp"
#include "acp/turn/usage.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/turn/machine/tool_confirmation.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "net/form_query.hpp"
#include "net/url.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::acp {

namespace {

// The local path a "file:" URL names, when it names one on this machine.
std::optional<std::string> local_path_of(std::string_view uri) {
  auto url = net::Url::parse(uri, net::UrlOptions{.any_scheme = true});
  if (!url || url->scheme() != "file") return std::nullopt;
  if (auto host = url->host(); host && !host->empty() && *host != "localhost") return std::nullopt;
  std::string path = net::percent_decode(url->path());
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The whole file when it is a regular file of at most the limit. Opened
// without blocking, so that a FIFO or a device named by a link cannot hang
// the prompt.
std::optional<std::string> read_small_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > kMaxInlinedFileBytes) return std::nullopt;
  std::string contents;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    // The file grew after the size check.
    if (contents.size() > kMaxInlinedFileBytes) return std::nullopt;
  }
  return contents;
}

std::string not_inlined(const acp_sdk::ResourceLink& link) {
  base::Json named = base::Json::object();
  named["name"] = link.name;
  named["uri"] = link.uri;
  return "\n\n--- Resource link (not inlined) ---\n" + base::to_compact(named) + "\n---";
}

std::optional<mcp::Annotations> mcp_annotations_of(const std::optional<acp_sdk::Annotations>& annotations) {
  if (!annotations || !annotations->audience) return std::nullopt;
  mcp::Annotations out;
  out.audience = tool_calls::mcp_audience_annotations(*annotations->audience);
  return out;
}

const std::optional<acp_sdk::Annotations>& annotations_of(const acp_sdk::ContentBlock& block) {
  return std::visit([](const auto& b) -> const std::optional<acp_sdk::Annotations>& { return b.annotations; }, block);
}

std::optional<acp_sdk::Usage> prompt_usage(const conversation::Usage& current) {
  const auto total = current.total_tokens;
  if (!total || *total < 0) return std::nullopt;
  acp_sdk::Usage usage;
  usage.total_tokens = static_cast<std::uint64_t>(*total);
  const auto input = current.input_tokens;
  const auto output = current.output_tokens;
  usage.input_tokens = input && *input > 0 ? static_cast<std::uint64_t>(*input) : 0;
  usage.output_tokens = output && *output > 0 ? static_cast<std::uint64_t>(*output) : 0;
  return usage;
}

std::string error_json(const jsonrpc::ErrorObject& error) { return base::to_compact(jsonrpc::to_json(error)); }

}  // namespace

bool use_state_machine_from_meta(const std::optional<base::Json>& meta) {
  if (meta && meta->is_object()) {
    const auto nuvex = meta->find("nuvex");
    if (nuvex != meta->end() && nuvex->is_object()) {
      const auto unrolled = nuvex->find("unrolledAgentLoop");
      if (unrolled != nuvex->end() && unrolled->is_boolean()) return unrolled->get<bool>();
    }
  }
  return turn::seam::enabled();
}

mcp::TextContent annotated_prompt_text(std::string_view text, const std::optional<acp_sdk::Annotations>& annotations) {
  mcp::TextContent out;
  out.text = conversation::sanitize_unicode_tags(text);
  out.annotations = mcp_annotations_of(annotations);
  return out;
}

std::string resource_link_text(const acp_sdk::ResourceLink& link) {
  auto path = local_path_of(link.uri);
  if (!path) return not_inlined(link);
  auto contents = read_small_regular_file(*path);
  if (!contents || !base::is_valid_utf8(*contents)) return not_inlined(link);
  return "\n\n# " + base::to_valid_utf8(*path) + "\n```\n" + *contents + "\n```";
}

conversation::Message convert_acp_prompt_to_message(const std::vector<acp_sdk::ContentBlock>& prompt) {
  conversation::Message message = conversation::Message::user();
  for (const auto& block : prompt) {
    if (const auto* text = std::get_if<acp_sdk::TextContent>(&block)) {
      message.content.emplace_back(annotated_prompt_text(text->text, text->annotations));
    } else if (const auto* image = std::get_if<acp_sdk::ImageContent>(&block)) {
      mcp::ImageContent out;
      out.data = image->data;
      out.mime_type = image->mime_type;
      out.annotations = mcp_annotations_of(image->annotations);
      message.content.emplace_back(std::move(out));
    } else if (const auto* link = std::get_if<acp_sdk::ResourceLink>(&block)) {
      message.content.emplace_back(annotated_prompt_text(resource_link_text(*link), link->annotations));
    } else if (const auto* resource = std::get_if<acp_sdk::EmbeddedResource>(&block)) {
      if (const auto* text = std::get_if<acp_sdk::TextResourceContents>(&resource->resource)) {
        message.content.emplace_back(annotated_prompt_text(
            "--- Resource: " + text->uri + " ---\n" + text->text + "\n---\n", annotations_of(block)));
      }
    }
    // Audio and binary resources have no place in a user message.
  }
  return message;
}

AcpResult<acp_sdk::PromptResponse> run_prompt(const MethodContext& ctx, SessionTable& table, Connection& client,
                                              const acp_sdk::PromptRequest& request,
                                              const acp_sdk::ClientConnection& connection,
                                              const base::CancellationToken& connection_token) {
  const std::string session_id = request.session_id;
  std::string run_id = new_prompt_run_id();
  // Its own token, so that a cancel stops this turn alone, yet ended with
  // the connection: a turn nobody can see any more would otherwise keep its
  // run and its model call until its next send fails.
  base::CancellationToken token = connection_token.child_token();

  auto agent = NUVEX_TRY(table.get_session_agent(session_id));
  NUVEX_TRY(table.start_active_run(session_id, run_id, token, agent));
  auto guard = table.active_run_guard(session_id, run_id, token);

  auto end_run = [&] {
    table.clear_active_run(session_id, run_id);
    return send_active_run_update(connection, session_id, std::nullopt);
  };

  if (token.is_cancelled()) {
    NUVEX_TRY(end_run());
    return acp_sdk::PromptResponse{acp_sdk::StopReason::Cancelled, std::nullopt, std::nullopt};
  }
  if (auto announced = send_active_run_update(connection, session_id, run_id); !announced) {
    table.clear_active_run(session_id, run_id);
    return std::unexpected(announced.error());
  }

  if (auto provider = agent->get_provider(); provider && (*provider)->get_name() == "local") {
    auto config = agent->model_config_for_session(session_id);
    const std::string model = config ? config->model_name : std::string("local model");
    auto notice = send_progress_message_update(connection, client.custom_notifications(), session_id,
                                               "Loading local model " + model + "...");
    if (!notice) {
      (void)end_run();  // the notice's failure is what the client is told
      return std::unexpected(notice.error());
    }
  }

  auto message = convert_acp_prompt_to_message(request.prompt);
  const bool state_machine = use_state_machine_from_meta(request.meta);
  PromptUsage usage(ctx, client, session_id, agent, connection);
  // Drained after a cancel, so that the turn stores what it has before the
  // client hears it was cancelled: a call cut off, waiting or running, keeps
  // its request and gets its answer.
  auto handle =
      turn::TurnHandle::start(*agent, std::move(message), agents::types::SessionConfig{session_id, {}, {}, {}}, token,
                              state_machine, turn::AfterCancel::Drain);
  if (!handle) {
    (void)end_run();
    return std::unexpected(internal_error_with_data("Error getting agent reply: " + handle.error().message()));
  }
  auto forwarded =
      forward_agent_stream(ctx, table, client, session_id, std::move(*handle), connection, agent, token, usage);

  NUVEX_TRY(end_run());
  auto outcome = NUVEX_TRY(std::move(forwarded));

  const auto current = NUVEX_TRY(usage.turn_ended());
  const auto stop = outcome.cancelled              ? acp_sdk::StopReason::Cancelled
                    : outcome.output_limit_reached ? acp_sdk::StopReason::MaxTokens
                                                   : acp_sdk::StopReason::EndTurn;
  return acp_sdk::PromptResponse{stop, prompt_usage(current), std::nullopt};
}

AcpResult<void> start_resumed_state_machine_turn(SessionTable& table, const session::Session& session,
                                                 const acp_sdk::ClientConnection& connection,
                                                 const std::shared_ptr<agents::Agent>& agent) {
  const std::string& session_id = session.id;
  std::vector<PendingToolPermission> pending;
  bool unapplied = false;
  if (session.conversation) {
    for (auto& request : turn::machine::tool_confirmation::pending_tool_confirmations(*session.conversation))
      pending.push_back(PendingToolPermission{request.id, request.tool_name, request.arguments, request.prompt});
    unapplied = turn::machine::tool_confirmation::has_unapplied_tool_confirmation_response(*session.conversation);
  }
  if (!turn::seam::enabled() || (pending.empty() && !unapplied))
    return resend_pending_tool_permissions(connection, turn::TurnAnswers::for_session(*agent, session_id), pending,
                                           std::nullopt);

  std::string run_id = new_resumed_run_id();
  base::CancellationToken token;
  NUVEX_TRY(table.start_active_run(session_id, run_id, token, agent));
  auto give_up = [&] {
    table.clear_active_run(session_id, run_id);
    (void)send_active_run_update(connection, session_id, std::nullopt);  // the caller reports the first failure
  };
  if (auto announced = send_active_run_update(connection, session_id, run_id); !announced) {
    table.clear_active_run(session_id, run_id);
    return std::unexpected(announced.error());
  }
  auto resumed = turn::TurnHandle::resume(*agent, agents::types::SessionConfig{session_id, {}, {}, {}}, token);
  if (!resumed) {
    give_up();
    return std::unexpected(
        internal_error_with_data("Failed to resume pending tool confirmation: " + resumed.error().message()));
  }
  if (!*resumed) {
    // Nothing waited after all (no engine registered): ask again only.
    table.clear_active_run(session_id, run_id);
    (void)send_active_run_update(connection, session_id, std::nullopt);
    return resend_pending_tool_permissions(connection, turn::TurnAnswers::for_session(*agent, session_id), pending,
                                           std::nullopt);
  }

  const turn::TurnAnswers answers = (*resumed)->answers();
  auto task = [self = table.shared_from_this(), session_id, run_id, token, agent, connection,
               handle = std::make_shared<turn::TurnHandle>(std::move(**resumed))](
                  const base::CancellationToken& connection_token) mutable {
    const auto ended_with_connection = connection_token.on_cancel([token] { token.cancel(); });
    auto guard = self->active_run_guard(session_id, run_id, token);
    PromptUsage usage(self->context(), self->connection(), session_id, agent, connection);
    auto forwarded = forward_agent_stream(self->context(), *self, self->connection(), session_id, std::move(*handle),
                                          connection, agent, token, usage);
    if (forwarded) {
      if (auto ended = usage.turn_ended(); !ended)
        base::log::warn("Failed to update usage after resumed ACP turn",
                        {{"session_id", session_id}, {"error", error_json(ended.error())}});
    }
    self->clear_active_run(session_id, run_id);
    if (auto cleared = send_active_run_update(connection, session_id, std::nullopt); !cleared)
      base::log::warn("Failed to clear resumed ACP run status",
                      {{"session_id", session_id}, {"error", error_json(cleared.error())}});
    if (!forwarded)
      base::log::warn("Resumed ACP state-machine turn failed",
                      {{"session_id", session_id}, {"error", error_json(forwarded.error())}});
  };
  if (!connection.spawn_task(std::move(task))) {
    token.cancel();
    give_up();
    return std::unexpected(internal_error_with_data("connection closed"));
  }
  if (auto asked = resend_pending_tool_permissions(connection, answers, pending, token); !asked) {
    token.cancel();
    give_up();
    return std::unexpected(asked.error());
  }
  return {};
}

}  // namespace nuvex::acp
