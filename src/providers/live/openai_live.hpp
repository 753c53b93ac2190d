#pragma once

// The wire format of the OpenAI Live API as this program speaks it: client
// commands to JSON, server events from JSON with the API's field rules, and
// the session configuration sent when a session is created.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "providers/live/live_voice_provider.hpp"

namespace nuvex::providers::live {

enum class OpenAiLiveContextKind { Instructions, Thinking, Commentary };

namespace openai_command {
struct AppendContext {
  std::string event_id;
  std::string content;
  OpenAiLiveContextKind kind = OpenAiLiveContextKind::Commentary;
  std::optional<std::string> delegation_id;
};
struct AppendAudio {
  std::string audio;  // raw bytes
};
struct MuteInput {
  std::string event_id;
};
struct UnmuteInput {
  std::string event_id;
};
struct Close {};
}  // namespace openai_command

using OpenAiLiveCommand = std::variant<openai_command::AppendContext, openai_command::AppendAudio,
                                       openai_command::MuteInput, openai_command::UnmuteInput, openai_command::Close>;

struct DelegationTarget {
  enum class Kind { Client, Responses, Other };
  Kind kind = Kind::Other;
  std::string other;  // the wire text of an Other target
  bool operator==(const DelegationTarget&) const = default;
};

namespace openai_event {
struct SessionStarted {
  std::string event_id;
  std::string session_id;
};
struct TranscriptDelta {
  std::string event_id;
  std::optional<std::string> client_event_id;
  std::string delta;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  TranscriptDirection direction = TranscriptDirection::Input;
};
struct OutputAudioDelta {
  std::string audio;  // decoded bytes
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> end_ms;
};
struct DelegationCreated {
  std::string event_id;
  std::optional<std::string> client_event_id;
  std::string delegation_id;
  DelegationTarget target;
  std::uint64_t offset_ms = 0;
};
struct ContextAppended {
  std::string event_id;
  std::optional<std::string> client_event_id;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  OpenAiLiveContextKind kind = OpenAiLiveContextKind::Commentary;
};
struct UsageUpdated {
  std::string event_id;
  base::Json usage;
};
struct Error {
  std::string event_id;
  std::string type;
  std::string code;
  std::string message;
  std::optional<std::string> param;
  std::optional<std::string> client_event_id;
};
struct Info {
  std::string event_id;
  std::string code;
  std::string message;
  std::optional<std::string> client_event_id;
};
struct InputAudioMuted {
  std::string event_id;
  std::optional<std::string> client_event_id;
};
struct InputAudioUnmuted {
  std::string event_id;
  std::optional<std::string> client_event_id;
};
struct SessionClosed {
  std::string event_id;
  std::optional<std::string> client_event_id;
  std::string reason;
  base::Json session;
  base::Json usage;
};
struct Unrecognized {
  std::string type;
};
}  // namespace openai_event

using OpenAiLiveEventKind =
    std::variant<openai_event::SessionStarted, openai_event::TranscriptDelta, openai_event::OutputAudioDelta,
                 openai_event::DelegationCreated, openai_event::ContextAppended, openai_event::UsageUpdated,
                 openai_event::Error, openai_event::Info, openai_event::InputAudioMuted,
                 openai_event::InputAudioUnmuted, openai_event::SessionClosed, openai_event::Unrecognized>;

// A decoded server event; `raw` is the message as it came.
struct OpenAiLiveEvent {
  base::Json raw;
  OpenAiLiveEventKind kind;
};

// Stateless: encoding and decoding depend on nothing but their input (and
// the random ids of new events).
class OpenAiLiveProtocol {
 public:
  using Command = OpenAiLiveCommand;
  using Event = OpenAiLiveEvent;

  base::Result<base::Json> encode(const OpenAiLiveCommand& command) const;
  base::Result<OpenAiLiveEvent> decode(const base::Json& message) const;
  OpenAiLiveCommand close_command() const { return openai_command::Close{}; }
  bool is_closed_event(const OpenAiLiveEvent& event) const {
    return std::holds_alternative<openai_event::SessionClosed>(event.kind);
  }
};

// "event_" and a new random UUID.
std::string new_openai_event_id();

struct OpenAiLiveMessage {
  std::string text;
  conversation::Role role = conversation::Role::User;
};

struct OpenAiLiveSessionConfig {
  std::string model;
  std::string instructions;
  std::vector<OpenAiLiveMessage> input;
  std::optional<std::string> voice;
  // Written after the typed keys, in key order; none may name one of them.
  std::optional<std::map<std::string, base::Json>> extra;
};

// The "session" object of a negotiation; `audio_format` adds the PCM input
// format the WebRTC transport does not use.
base::Result<base::Json> openai_live_session_json(const OpenAiLiveSessionConfig& config, bool audio_format);

}  // namespace nuvex::providers::live
