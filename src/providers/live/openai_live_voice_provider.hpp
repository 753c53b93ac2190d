#pragma once

// Live voice through the OpenAI Live API. The client's WebRTC peer carries
// the audio straight to the API; this side relays the signalling (the offer
// and the session configuration go in, the answer comes back) and attaches
// to the new session's sideband WebSocket, over which it follows the
// session's events, reports delegated work and asks the session to close.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "providers/live/live_session.hpp"
#include "providers/live/live_transport.hpp"
#include "providers/live/live_voice_provider.hpp"
#include "providers/live/openai_live.hpp"

namespace nuvex::providers::live {

// The API host is a setting so that tests and proxies can stand in for it.
inline constexpr std::string_view kOpenAiLiveHostSetting = "OPENAI_LIVE_HOST";
inline constexpr std::string_view kDefaultOpenAiLiveHost = "https://api.openai.com";
inline constexpr std::string_view kOpenAiLiveModel = "gpt-live-1";

// The session endpoint under both schemes.
struct OpenAiLiveEndpoints {
  std::string https;  // "<host>/v1/live/sessions"
  std::string wss;    // the same under "wss" (or "ws")
};

// The API key goes to this host only, so the host must be https, or plain
// http on this machine's loopback interface.
base::Result<OpenAiLiveEndpoints> openai_live_endpoints(std::string_view host);
// From the setting, else the default host.
base::Result<OpenAiLiveEndpoints> configured_openai_live_endpoints();

using OpenAiLiveSession = LiveSession<OpenAiLiveProtocol>;

struct ConnectedOpenAiLiveSession {
  OpenAiLiveSession session;
  bool sideband = true;
};

class OpenAiLiveWebRtcConnector;
class OpenAiLiveExistingSessionConnector;

class OpenAiLiveClient {
 public:
  OpenAiLiveClient(std::string api_key, OpenAiLiveEndpoints endpoints)
      : api_key_(std::move(api_key)), endpoints_(std::move(endpoints)) {}

  // Exactly one: "Authorization: Bearer <key>".
  net::Headers headers() const { return {{"Authorization", "Bearer " + api_key_}}; }
  const OpenAiLiveEndpoints& endpoints() const { return endpoints_; }

  OpenAiLiveWebRtcConnector webrtc(OpenAiLiveSessionConfig config) const;
  OpenAiLiveExistingSessionConnector existing_session(std::string session_id) const;
  static ConnectedOpenAiLiveSession connect_transport(std::shared_ptr<LiveTransport> transport, bool sideband);
  static base::Result<base::Json> session_json(const OpenAiLiveSessionConfig& config, bool audio_format) {
    return openai_live_session_json(config, audio_format);
  }

 private:
  std::string api_key_;
  OpenAiLiveEndpoints endpoints_;
};

struct OpenAiLiveNegotiationRequest {
  std::string url;
  net::Headers headers;
  std::string offer;
  base::Json session;
};

struct OpenAiLiveNegotiated {
  std::string answer_sdp;
  std::string session_id;
  OpenAiLiveClient client;
};

class OpenAiLiveWebRtcConnector {
 public:
  OpenAiLiveWebRtcConnector(OpenAiLiveClient client, OpenAiLiveSessionConfig config)
      : client_(std::move(client)), config_(std::move(config)) {}
  base::Result<OpenAiLiveNegotiationRequest> request(const std::string& offer) const;
  // Posts the offer and reads the answer and the session id, within 10 s
  // ("OpenAI Live signaling timed out"). No redirect is followed.
  base::Result<OpenAiLiveNegotiated> negotiate(const std::string& offer,
                                               const base::CancellationToken& token = {}) const;

 private:
  OpenAiLiveClient client_;
  OpenAiLiveSessionConfig config_;
};

struct OpenAiLiveAttachRequest {
  std::string url;
  net::Headers headers;
  std::vector<base::Json> initial;
};

class OpenAiLiveExistingSessionConnector {
 public:
  OpenAiLiveExistingSessionConnector(OpenAiLiveClient client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}
  base::Result<OpenAiLiveAttachRequest> request() const;
  base::Result<ConnectedOpenAiLiveSession> connect() const;

 private:
  OpenAiLiveClient client_;
  std::string session_id_;
};

// Whether the API acknowledged an appended context.
enum class ContextAcknowledgement { Acknowledged, Refused, NotAcknowledged };

class OpenAiProviderConnection final : public ProviderConnection {
 public:
  OpenAiProviderConnection(ConnectedOpenAiLiveSession session, std::string delivery_failure_instructions)
      : session_(std::move(session)), delivery_failure_instructions_(std::move(delivery_failure_instructions)) {}

  ProviderConnectionEvent next_event() override;
  std::optional<ProviderConnectionEvent> next_event(const base::CancellationToken& wake) override;
  base::Result<DelegationDelivery> send_delegation_update(const DelegationUpdate& update) override;
  // Sends "session.close" and waits for "session.closed" (12 s at most).
  base::Result<void> stop() override;

  // Appends commentary and waits up to 10 s for its acknowledgement; events
  // met meanwhile are kept for `next_event`.
  base::Result<ContextAcknowledgement> append_context(const std::string& content,
                                                      const std::optional<std::string>& delegation_id);

 private:
  ConnectedOpenAiLiveSession session_;
  std::deque<ProviderConnectionEvent> pending_;
  std::string delivery_failure_instructions_;
};

class OpenAiLiveVoiceProvider final : public LiveVoiceProvider {
 public:
  // "OpenAI API key is empty", then "OpenAI Live voice is empty", for blank
  // values; nothing is trimmed.
  static base::Result<std::shared_ptr<OpenAiLiveVoiceProvider>> create(std::string api_key, std::string voice,
                                                                       std::string instructions,
                                                                       std::string delivery_failure_instructions,
                                                                       OpenAiLiveEndpoints endpoints);

  base::Result<StartedVoiceConnection> start(const WebRtcOffer& offer,
                                             const std::vector<LiveVoiceInputMessage>& input) override;

  const std::string& voice() const { return voice_; }

 private:
  OpenAiLiveVoiceProvider(OpenAiLiveClient client, std::string voice, std::string instructions,
                          std::string delivery_failure_instructions)
      : client_(std::move(client)),
        voice_(std::move(voice)),
        instructions_(std::move(instructions)),
        delivery_failure_instructions_(std::move(delivery_failure_instructions)) {}

  OpenAiLiveClient client_;
  std::string voice_;
  std::string instructions_;
  std::string delivery_failure_instructions_;
};

// Attaches to a negotiated session: tries every 200 ms for 10 s.
base::Result<ConnectedOpenAiLiveSession> connect_openai_live_sideband(const OpenAiLiveClient& client,
                                                                      const std::string& session_id);

// The id in an attach URL: every byte but ASCII letters, digits and "-._~"
// as "%XX".
std::string percent_encode_session_id(std::string_view id);

}  // namespace nuvex::providers::live
