#include "providers/live/openai_live_voice_provider.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/log.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"
#include "providers/http_status.hpp"
#include "providers/live/live_transport_websocket.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::live {

using base::Json;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kSignalingLimit = 10s;
constexpr auto kSetupLimit = 15s;
constexpr auto kAttachLimit = 10s;
constexpr auto kAttachRetry = 200ms;
constexpr auto kAcknowledgementLimit = 10s;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

Result<std::string> required_non_blank_at(const Json& body, const char* pointer, std::string_view label) {
  const Json* v = nullptr;
  try {
    const auto ptr = Json::json_pointer(pointer);
    if (body.contains(ptr)) v = &body.at(ptr);
  } catch (const std::exception&) {
    v = nullptr;
  }
  if (!v || !v->is_string()) return base::fail(fmt::format("OpenAI Live event is missing {}", label));
  std::string text = v->get<std::string>();
  if (blank(text)) return base::fail(fmt::format("OpenAI Live field {} is empty", label));
  return text;
}

std::optional<ProviderConnectionEvent> map_event(const base::Broadcasted<LiveSessionEvent<OpenAiLiveEvent>>& item) {
  if (std::holds_alternative<base::Lagged>(item)) return connection_event::Lagged{};
  const auto& session_event = std::get<0>(item);
  if (const auto* ended = std::get_if<LiveSessionEnded>(&session_event)) {
    if (ended->reason == LiveSessionEndReason::Closed && !ended->error) return connection_event::Ended{};
    return connection_event::Failed{};
  }
  const auto& kind = std::get<OpenAiLiveEvent>(session_event).kind;
  if (const auto* delta = std::get_if<openai_event::TranscriptDelta>(&kind))
    return connection_event::Transcript{delta->event_id, delta->delta, delta->start_ms, delta->end_ms,
                                        delta->direction};
  if (const auto* created = std::get_if<openai_event::DelegationCreated>(&kind)) {
    if (created->target.kind != DelegationTarget::Kind::Client) return std::nullopt;
    return connection_event::Delegation{created->event_id, created->delegation_id, created->offset_ms};
  }
  if (std::holds_alternative<openai_event::SessionClosed>(kind)) return connection_event::Ended{};
  return std::nullopt;
}

bool ends(const ProviderConnectionEvent& event) {
  return std::holds_alternative<connection_event::Ended>(event) ||
         std::holds_alternative<connection_event::Failed>(event) ||
         std::holds_alternative<connection_event::Lagged>(event);
}

// A negotiated session that will not be used is closed on the API side
// rather than left running: over its sideband when that attaches.
void close_abandoned_session(const OpenAiLiveClient& client, const std::string& session_id) {
  auto attached = connect_openai_live_sideband(client, session_id);
  if (!attached) {
    base::log::warn(fmt::format("OpenAI Live session {} was left open: the sideband could not attach", session_id));
    return;
  }
  auto closed = attached->session.close();
  if (!closed)
    base::log::warn(fmt::format("OpenAI Live session {} did not confirm its close", session_id),
                    {{"error", closed.error().message()}});
}

}  // namespace

Result<OpenAiLiveEndpoints> openai_live_endpoints(std::string_view host) {
  auto url = net::Url::parse(host);
  if (!url) return std::unexpected(std::move(url).error().context("invalid OpenAI Live host"));
  const std::string scheme = url->scheme();
  const auto name = url->host().value_or("");
  if (scheme != "https" && !(scheme == "http" && net::is_loopback_host(name)))
    return base::fail(fmt::format("OpenAI Live host must use https (plain http only on this machine): {}",
                                  providers::sanitize_url(host)));
  std::string base(host);
  while (base.ends_with('/')) base.pop_back();
  OpenAiLiveEndpoints endpoints;
  endpoints.https = base + "/v1/live/sessions";
  endpoints.wss = (scheme == "https" ? "wss" : "ws") + endpoints.https.substr(scheme.size());
  return endpoints;
}

Result<OpenAiLiveEndpoints> configured_openai_live_endpoints() {
  auto host = config::Config::global().get_param<std::string>(kOpenAiLiveHostSetting);
  return openai_live_endpoints(host ? *host : std::string(kDefaultOpenAiLiveHost));
}

std::string percent_encode_session_id(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

OpenAiLiveWebRtcConnector OpenAiLiveClient::webrtc(OpenAiLiveSessionConfig config) const {
  return OpenAiLiveWebRtcConnector(*this, std::move(config));
}

OpenAiLiveExistingSessionConnector OpenAiLiveClient::existing_session(std::string session_id) const {
  return OpenAiLiveExistingSessionConnector(*this, std::move(session_id));
}

ConnectedOpenAiLiveSession OpenAiLiveClient::connect_transport(std::shared_ptr<LiveTransport> transport,
                                                               bool sideband) {
  return ConnectedOpenAiLiveSession{
      OpenAiLiveSession::connect(std::make_shared<const OpenAiLiveProtocol>(), std::move(transport)), sideband};
}

Result<OpenAiLiveNegotiationRequest> OpenAiLiveWebRtcConnector::request(const std::string& offer) const {
  if (blank(offer)) return base::fail("WebRTC SDP offer is empty");
  OpenAiLiveNegotiationRequest request;
  request.url = client_.endpoints().https;
  request.headers = client_.headers();
  request.offer = offer;
  request.session = NUVEX_TRY(OpenAiLiveClient::session_json(config_, false));
  return request;
}

Result<OpenAiLiveNegotiated> OpenAiLiveWebRtcConnector::negotiate(const std::string& offer,
                                                                  const base::CancellationToken& token) const {
  auto built = NUVEX_TRY(request(offer));
  Json body = Json::object();
  body["session"] = std::move(built.session);
  body["transport"] = Json{{"type", "webrtc"}, {"sdp", built.offer}};
  net::HttpRequest http{.method = "POST", .url = built.url, .headers = built.headers, .body = base::to_compact(body)};
  http.headers.emplace_back("Content-Type", "application/json");
  // The key must not follow a redirect anywhere, even to the same host.
  http.follow_redirects = false;
  const auto deadline = base::Clock::now() + kSignalingLimit;
  const base::CancellationToken limited = token.child_with_deadline(deadline);
  const auto timed_out = [&]() -> Result<OpenAiLiveNegotiated> {
    return std::unexpected(base::Error("OpenAI Live signaling timed out").caused_by(base::elapsed_error()));
  };
  auto response = net::HttpClient().send_streaming(http, limited);
  if (limited.is_cancelled() && !token.is_cancelled()) return timed_out();
  if (!response) return std::unexpected(ProviderError::from_error(response.error()).into_error());
  auto json = handle_response(set_response_deadline(std::move(*response), deadline), limited);
  if (limited.is_cancelled() && !token.is_cancelled()) return timed_out();
  if (!json) return std::unexpected(json.error().into_error());
  std::string session_id = NUVEX_TRY(required_non_blank_at(*json, "/session/id", "session.id"));
  std::string answer = NUVEX_TRY(required_non_blank_at(*json, "/transport/sdp", "transport.sdp"));
  return OpenAiLiveNegotiated{std::move(answer), std::move(session_id), client_};
}

Result<OpenAiLiveAttachRequest> OpenAiLiveExistingSessionConnector::request() const {
  if (blank(session_id_)) return base::fail("OpenAI Live session ID is empty");
  std::string url = client_.endpoints().wss;
  while (url.ends_with('/')) url.pop_back();
  url = fmt::format("{}/{}/attach", url, percent_encode_session_id(session_id_));
  return OpenAiLiveAttachRequest{std::move(url), client_.headers(), {}};
}

Result<ConnectedOpenAiLiveSession> OpenAiLiveExistingSessionConnector::connect() const {
  auto built = NUVEX_TRY(request());
  auto transport = NUVEX_TRY(WebSocketLiveTransport::connect(built.url, built.headers, built.initial));
  return OpenAiLiveClient::connect_transport(std::move(transport), true);
}

Result<ConnectedOpenAiLiveSession> connect_openai_live_sideband(const OpenAiLiveClient& client,
                                                                const std::string& session_id) {
  const auto deadline = base::Clock::now() + kAttachLimit;
  for (;;) {
    auto connector = client.existing_session(session_id);
    auto built = NUVEX_TRY(connector.request());
    auto transport = WebSocketLiveTransport::connect(built.url, built.headers, built.initial, deadline);
    if (transport) return OpenAiLiveClient::connect_transport(std::move(*transport), true);
    if (base::Clock::now() >= deadline) return base::fail("OpenAI Live sideband attachment timed out");
    const auto retry_at = base::Clock::now() + kAttachRetry;
    if (retry_at >= deadline) return std::unexpected(std::move(transport).error());
    std::this_thread::sleep_until(retry_at);
  }
}

Result<std::shared_ptr<OpenAiLiveVoiceProvider>> OpenAiLiveVoiceProvider::create(
    std::string api_key, std::string voice, std::string instructions, std::string delivery_failure_instructions,
    OpenAiLiveEndpoints endpoints) {
  if (blank(api_key)) return base::fail("OpenAI API key is empty");
  if (blank(voice)) return base::fail("OpenAI Live voice is empty");
  return std::shared_ptr<OpenAiLiveVoiceProvider>(
      new OpenAiLiveVoiceProvider(OpenAiLiveClient(std::move(api_key), std::move(endpoints)), std::move(voice),
                                  std::move(instructions), std::move(delivery_failure_instructions)));
}

Result<StartedVoiceConnection> OpenAiLiveVoiceProvider::start(const WebRtcOffer& offer,
                                                              const std::vector<LiveVoiceInputMessage>& input) {
  OpenAiLiveSessionConfig config{.model = std::string(kOpenAiLiveModel),
                                 .instructions = instructions_,
                                 .input = {},
                                 .voice = voice_,
                                 .extra = std::nullopt};
  for (const auto& message : input) config.input.push_back({message.text, message.role});

  const base::CancellationToken setup =
      base::CancellationToken().child_with_deadline(base::deadline_after(kSetupLimit));
  auto negotiated = client_.webrtc(std::move(config)).negotiate(offer.sdp(), setup);
  if (!negotiated) {
    if (setup.is_cancelled()) return base::fail("OpenAI Live HTTP setup timed out");
    return std::unexpected(std::move(negotiated).error());
  }
  auto answer = WebRtcAnswer::create(negotiated->answer_sdp);
  if (!answer) {
    close_abandoned_session(negotiated->client, negotiated->session_id);
    return base::fail("OpenAI Live returned an invalid WebRTC answer");
  }
  auto attached = connect_openai_live_sideband(negotiated->client, negotiated->session_id);
  if (!attached) {
    base::log::warn(
        fmt::format("OpenAI Live session {} was left open: the sideband could not attach", negotiated->session_id));
    return std::unexpected(std::move(attached).error());
  }
  return StartedVoiceConnection{std::move(*answer), std::make_unique<OpenAiProviderConnection>(
                                                        std::move(*attached), delivery_failure_instructions_)};
}

ProviderConnectionEvent OpenAiProviderConnection::next_event() {
  // A fresh token is never cancelled, so this waits for an event.
  return *next_event(base::CancellationToken());
}

std::optional<ProviderConnectionEvent> OpenAiProviderConnection::next_event(const base::CancellationToken& wake) {
  if (!pending_.empty()) {
    auto event = std::move(pending_.front());
    pending_.pop_front();
    return event;
  }
  for (;;) {
    auto item = session_.session.next_event(wake);
    if (!item) {
      if (item.error() == base::WaitError::Cancelled) return std::nullopt;
      return connection_event::Failed{};
    }
    if (auto mapped = map_event(*item)) return std::move(*mapped);
  }
}

Result<ContextAcknowledgement> OpenAiProviderConnection::append_context(
    const std::string& content, const std::optional<std::string>& delegation_id) {
  const std::string event_id = new_openai_event_id();
  NUVEX_TRY(session_.session.send(
      openai_command::AppendContext{event_id, content, OpenAiLiveContextKind::Commentary, delegation_id}));
  const auto deadline = base::deadline_after(kAcknowledgementLimit);
  for (;;) {
    auto item = session_.session.next_event({}, deadline);
    if (!item) {
      if (item.error() == base::WaitError::TimedOut) return ContextAcknowledgement::NotAcknowledged;
      return base::fail("OpenAI Live session ended while delivering a delegation update");
    }
    if (const auto* session_event = std::get_if<0>(&*item)) {
      if (const auto* event = std::get_if<OpenAiLiveEvent>(session_event)) {
        if (const auto* ack = std::get_if<openai_event::ContextAppended>(&event->kind);
            ack && ack->client_event_id == event_id)
          return ContextAcknowledgement::Acknowledged;
        if (const auto* error = std::get_if<openai_event::Error>(&event->kind);
            error && error->client_event_id == event_id)
          return ContextAcknowledgement::Refused;
      }
    }
    auto mapped = map_event(*item);
    if (!mapped) continue;
    if (ends(*mapped)) return base::fail("OpenAI Live session ended while delivering a delegation update");
    pending_.push_back(std::move(*mapped));
  }
}

Result<DelegationDelivery> OpenAiProviderConnection::send_delegation_update(const DelegationUpdate& update) {
  auto ack = NUVEX_TRY(append_context(update.content, update.delegation_id));
  if (ack == ContextAcknowledgement::Acknowledged) return DelegationDelivery::Confirmed;
  if (ack == ContextAcknowledgement::Refused) NUVEX_TRY(append_context(delivery_failure_instructions_, std::nullopt));
  return DelegationDelivery::Unconfirmed;
}

Result<void> OpenAiProviderConnection::stop() { return session_.session.close(); }

}  // namespace nuvex::providers::live
