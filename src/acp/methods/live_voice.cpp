// Live voice: whether it can be offered, starting and stopping an
// interaction. The service runs the interaction, which hands work to the
// session's agent (live_delegation.cpp).

#include <cstddef>

#include "acp/custom_methods.hpp"
#include "acp/methods/dispatch.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp/turn/live_delegation.hpp"
#include "acp/turn/prompt.hpp"
#include "acp_sdk/errors.hpp"
#include "base/expected.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

using protocol_types::LiveVoiceStatus;

constexpr std::string_view kUnavailable = "Live voice is unavailable";

jsonrpc::ErrorObject unavailable() { return acp_sdk::invalid_params(Json(kUnavailable)); }

}  // namespace

jsonrpc::ErrorObject map_live_voice_error(LiveVoiceErrorKind kind) {
  switch (kind) {
    case LiveVoiceErrorKind::Unavailable: return unavailable();
    case LiveVoiceErrorKind::StartFailed: return acp_sdk::internal_error(Json("Live voice could not start"));
    case LiveVoiceErrorKind::StopFailed: return acp_sdk::internal_error(Json("Live voice could not stop cleanly"));
  }
  return unavailable();
}

namespace {

// The service's refusal, also when a connection was built without one.
base::Expected<void, std::string> eligible(const std::shared_ptr<LiveVoiceService>& service,
                                           std::optional<std::string_view> session_id, conversation::NuvexMode mode) {
  if (!service) return std::unexpected(std::string("Live voice provider is not configured"));
  return service->eligible_provider(session_id, mode);
}

}  // namespace

AcpResult<session::Session> load_live_voice_session(const MethodContext& ctx, std::string_view session_id,
                                                    const base::CancellationToken& token) {
  // Whether the id is unknown or the database failed, the client learns only
  // that the session cannot be used.
  if (ctx.session_manager) {
    if (auto session = ctx.session_manager->get_session_record(session_id, token)) return std::move(*session);
  }
  return std::unexpected(acp_sdk::resource_not_found(Json("Session is not accessible")));
}

AcpResult<protocol_types::LiveVoiceAvailabilityResponse> dispatch_live_voice_availability(
    const MethodContext& ctx, SessionTable&, Connection&, protocol_types::LiveVoiceAvailabilityRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  if (!use_state_machine_from_meta(request.meta)) {
    return protocol_types::LiveVoiceAvailabilityResponse{
        LiveVoiceStatus::Unavailable, "Live voice is unavailable while Use Legacy Agent Loop is enabled"};
  }
  conversation::NuvexMode mode = conversation::NuvexMode::Auto;
  if (request.session_id) {
    auto session = load_live_voice_session(ctx, *request.session_id, token);
    if (!session) return std::unexpected(std::move(session).error());
    mode = session->nuvex_mode;
  } else if (auto configured = config::Config::global().get_nuvex_mode()) {
    mode = *configured;
  }
  const std::optional<std::string_view> session_id =
      request.session_id ? std::optional<std::string_view>(*request.session_id) : std::nullopt;
  if (auto ok = eligible(ctx.live_voice, session_id, mode); !ok) {
    return protocol_types::LiveVoiceAvailabilityResponse{LiveVoiceStatus::Unavailable, std::move(ok).error()};
  }
  return protocol_types::LiveVoiceAvailabilityResponse{LiveVoiceStatus::Ready, "Start Live voice"};
}

AcpResult<protocol_types::LiveVoiceStartResponse> dispatch_live_voice_start(
    const MethodContext& ctx, SessionTable& table, Connection& client, protocol_types::LiveVoiceStartRequest request,
    const acp_sdk::ClientConnection& connection, const base::CancellationToken& token) {
  if (!use_state_machine_from_meta(request.meta)) return std::unexpected(unavailable());
  auto offer = WebRtcOffer::create(std::move(request.offer_sdp));
  if (!offer) return std::unexpected(acp_sdk::invalid_params());
  auto session = load_live_voice_session(ctx, request.session_id, token);
  if (!session) return std::unexpected(std::move(session).error());
  if (!ctx.live_voice) return std::unexpected(unavailable());
  // From here on a failure drops the reservation, which frees the session.
  auto reservation = ctx.live_voice->reserve_interaction(request.session_id, session->nuvex_mode);
  if (!reservation) return std::unexpected(map_live_voice_error(reservation.error()));

  auto publisher = live_transcript_publisher(connection, request.session_id);
  auto agent = table.get_session_agent(request.session_id, token);
  if (!agent) return std::unexpected(acp_sdk::internal_error(Json("Nuvex could not activate the coding agent.")));
  auto main_agent = live_main_agent(table.shared_from_this(), connection, *agent);

  auto started = ctx.live_voice->start_interaction(std::move(*reservation), std::move(*offer), std::move(publisher),
                                                   std::move(main_agent), ctx.session_manager, token);
  // An interaction that started all the same is watched, so that the gone
  // client's interaction is stopped rather than left running.
  if (started) watch_live_interaction(ctx, client, connection, request.session_id, *started);
  if (token.is_cancelled() || connection.is_closed()) {
    return std::unexpected(acp_sdk::internal_error(Json("ACP connection closed while Live voice was starting")));
  }
  if (!started) return std::unexpected(map_live_voice_error(started.error()));
  return protocol_types::LiveVoiceStartResponse{started->interaction_id, started->answer_sdp};
}

AcpResult<protocol_types::EmptyResponse> dispatch_live_voice_stop(const MethodContext& ctx, SessionTable&, Connection&,
                                                                  protocol_types::LiveVoiceStopRequest request,
                                                                  const acp_sdk::ClientConnection&,
                                                                  const base::CancellationToken& token) {
  auto session = load_live_voice_session(ctx, request.session_id, token);
  if (!session) return std::unexpected(std::move(session).error());
  // A session without a running interaction, or with another one than the
  // client names, is answered `{}` and left as it is.
  if (!ctx.live_voice) return protocol_types::EmptyResponse{};
  auto running = ctx.live_voice->cancel_interaction(request.session_id, request.interaction_id);
  if (!running) return protocol_types::EmptyResponse{};
  if (wait_for_completion(*running) == LiveVoiceInteractionCompletion::Stopped) return protocol_types::EmptyResponse{};
  return std::unexpected(map_live_voice_error(LiveVoiceErrorKind::StopFailed));
}

}  // namespace nuvex::acp
