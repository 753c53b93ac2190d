#pragma once

// What the live voice service and interaction program against: a provider
// that starts a voice connection for a client's WebRTC offer, and the
// connection through which the interaction reads transcripts and
// delegations, reports delegated work back and stops the session.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::providers::live {

// SDP texts of 1 to 262,144 bytes; anything else is refused and dropped.
class WebRtcOffer {
 public:
  static constexpr std::size_t kMaxBytes = 0x40000;
  static std::optional<WebRtcOffer> create(std::string sdp) {
    if (sdp.empty() || sdp.size() > kMaxBytes) return std::nullopt;
    return WebRtcOffer(std::move(sdp));
  }
  const std::string& sdp() const { return sdp_; }

 private:
  explicit WebRtcOffer(std::string sdp) : sdp_(std::move(sdp)) {}
  std::string sdp_;
};

class WebRtcAnswer {
 public:
  static constexpr std::size_t kMaxBytes = WebRtcOffer::kMaxBytes;
  static std::optional<WebRtcAnswer> create(std::string sdp) {
    if (sdp.empty() || sdp.size() > kMaxBytes) return std::nullopt;
    return WebRtcAnswer(std::move(sdp));
  }
  const std::string& sdp() const { return sdp_; }

 private:
  explicit WebRtcAnswer(std::string sdp) : sdp_(std::move(sdp)) {}
  std::string sdp_;
};

// An earlier message of the session, given to the voice model as context.
struct LiveVoiceInputMessage {
  std::string text;
  conversation::Role role = conversation::Role::User;
  bool operator==(const LiveVoiceInputMessage&) const = default;
};

// News about work the voice model handed to the session's agent.
struct DelegationUpdate {
  std::string delegation_id;
  std::string content;
};

// Unconfirmed: no acknowledgement came, or the update was refused; the
// caller tells the user.
enum class DelegationDelivery { Confirmed, Unconfirmed };

enum class TranscriptDirection { Input, Output };

namespace connection_event {
struct Transcript {
  std::string event_id;
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  TranscriptDirection direction = TranscriptDirection::Input;
  bool operator==(const Transcript&) const = default;
};
struct Delegation {
  std::string event_id;
  std::string delegation_id;
  std::uint64_t offset_ms = 0;
  bool operator==(const Delegation&) const = default;
};
// Events of the session were lost.
struct Lagged {
  bool operator==(const Lagged&) const = default;
};
struct Ended {
  bool operator==(const Ended&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
}  // namespace connection_event

using ProviderConnectionEvent =
    std::variant<connection_event::Transcript, connection_event::Delegation, connection_event::Lagged,
                 connection_event::Ended, connection_event::Failed>;

// One started voice connection, used by one caller at a time.
class ProviderConnection {
 public:
  virtual ~ProviderConnection() = default;
  // Always an event; after Ended or Failed there are no more.
  virtual ProviderConnectionEvent next_event() = 0;
  // The same, or none once `wake` is cancelled first, so that one thread can
  // wait for the connection and for its own signals together.
  virtual std::optional<ProviderConnectionEvent> next_event(const base::CancellationToken& wake) = 0;
  virtual base::Result<DelegationDelivery> send_delegation_update(const DelegationUpdate& update) = 0;
  // Ends the session and waits until it has ended.
  virtual base::Result<void> stop() = 0;
};

struct StartedVoiceConnection {
  WebRtcAnswer answer;
  std::unique_ptr<ProviderConnection> connection;
};

class LiveVoiceProvider {
 public:
  virtual ~LiveVoiceProvider() = default;
  // The client's audio goes straight to the provider; the answer is for the
  // client, the connection for the caller.
  virtual base::Result<StartedVoiceConnection> start(const WebRtcOffer& offer,
                                                     const std::vector<LiveVoiceInputMessage>& input) = 0;
};

}  // namespace nuvex::providers::live
