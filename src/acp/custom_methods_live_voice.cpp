// Live voice: whether it can be offered, starting and stopping an
// interaction. The service of this build has no realtime provider, so it
// refuses every interaction; the answers below are complete up to the
// reservation, which only a configured service can grant.

#include <cstddef>

#include "acp/agent.hpp"
#include "acp/custom_dispatch.hpp"
#include "acp/result_ext.hpp"
#include "acp_sdk/errors.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

using protocol_types::LiveVoiceStatus;

// The largest SDP offer taken, in bytes.
constexpr std::size_t kMaxOfferBytes = 0x40000;

constexpr std::string_view kUnavailable = "Live voice is unavailable";

jsonrpc::ErrorObject unavailable() { return acp_sdk::invalid_params(Json(kUnavailable)); }

// The service's refusal, also when a connection was built without one.
std::expected<void, std::string> eligible(const std::shared_ptr<LiveVoiceService>& service,
                                          std::optional<std::string_view> session_id, conversation::NuvexMode mode) {
  if (!service) return std::unexpected(std::string("Live voice provider is not configured"));
  return service->eligible_provider(session_id, mode);
}

}  // namespace

AcpResult<session::Session> NuvexAcpAgent::load_live_voice_session(std::string_view session_id,
                                                                   const base::CancellationToken& token) {
  // Whether the id is unknown or the database failed, the client learns only
  // that the session cannot be used.
  if (session_manager()) {
    if (auto session = session_manager()->get_session_record(session_id, token)) return std::move(*session);
  }
  return std::unexpected(acp_sdk::resource_not_found(Json("Session is not accessible")));
}

AcpResult<protocol_types::LiveVoiceAvailabilityResponse> NuvexAcpAgent::dispatch_live_voice_availability(
    protocol_types::LiveVoiceAvailabilityRequest request, const acp_sdk::ClientConnection&,
    const base::CancellationToken& token) {
  if (!use_state_machine_from_meta(request.meta)) {
    return protocol_types::LiveVoiceAvailabilityResponse{
        LiveVoiceStatus::Unavailable, "Live voice is unavailable while Use Legacy Agent Loop is enabled"};
  }
  conversation::NuvexMode mode = conversation::NuvexMode::Auto;
  if (request.session_id) {
    auto session = load_live_voice_session(*request.session_id, token);
    if (!session) return std::unexpected(std::move(session).error());
    mode = session->nuvex_mode;
  } else if (auto configured = config::Config::global().get_nuvex_mode()) {
    mode = *configured;
  }
  const std::optional<std::string_view> session_id =
      request.session_id ? std::optional<std::string_view>(*request.session_id) : std::nullopt;
  if (auto ok = eligible(live_voice(), session_id, mode); !ok) {
    return protocol_types::LiveVoiceAvailabilityResponse{LiveVoiceStatus::Unavailable, std::move(ok).error()};
  }
  return protocol_types::LiveVoiceAvailabilityResponse{LiveVoiceStatus::Ready, "Start Live voice"};
}

AcpResult<protocol_types::LiveVoiceStartResponse> NuvexAcpAgent::dispatch_live_voice_start(
    protocol_types::LiveVoiceStartRequest request, const acp_sdk::ClientConnection&,
    const base::CancellationToken& token) {
  if (!use_state_machine_from_meta(request.meta)) return std::unexpected(unavailable());
  if (request.offer_sdp.empty() || request.offer_sdp.size() > kMaxOfferBytes) {
    return std::unexpected(acp_sdk::invalid_params());
  }
  auto session = load_live_voice_session(request.session_id, token);
  if (!session) return std::unexpected(std::move(session).error());
  // The reservation checks eligibility first; a refusal leaves nothing behind.
  if (!eligible(live_voice(), request.session_id, session->nuvex_mode)) return std::unexpected(unavailable());
  // Reserving, the transcript and the interaction itself come with a
  // configured realtime provider.
  return std::unexpected(not_available_yet("_nuvex/unstable/session/live-voice/start"));
}

AcpResult<protocol_types::EmptyResponse> NuvexAcpAgent::dispatch_live_voice_stop(
    protocol_types::LiveVoiceStopRequest request, const acp_sdk::ClientConnection&,
    const base::CancellationToken& token) {
  auto session = load_live_voice_session(request.session_id, token);
  if (!session) return std::unexpected(std::move(session).error());
  // A session without a running interaction, or with another one than the
  // client names, is answered `{}` and left as it is. No interaction can run
  // without a configured realtime provider, so there is nothing to stop.
  return protocol_types::EmptyResponse{};
}

}  // namespace nuvex::acp
