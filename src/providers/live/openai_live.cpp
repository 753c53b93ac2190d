#include "providers/live/openai_live.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "base/base64.hpp"
#include "base/uuid.hpp"

namespace nuvex::providers::live {

using base::Json;
using base::Result;

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

std::unexpected<base::Error> missing(std::string_view label) {
  return base::fail(fmt::format("OpenAI Live event is missing {}", label));
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> required_string(const Json& object, std::string_view key, std::string_view label) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return missing(label);
  return v->get<std::string>();
}

Result<std::string> required_string(const Json& object, std::string_view key) {
  return required_string(object, key, key);
}

Result<std::string> required_non_blank(const Json* v, std::string_view label) {
  if (!v || !v->is_string()) return missing(label);
  std::string text = v->get<std::string>();
  if (blank(text)) return base::fail(fmt::format("OpenAI Live field {} is empty", label));
  return text;
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key, std::string_view label) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return base::fail(fmt::format("OpenAI Live event field {} is not a string", label));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  return optional_string(object, key, key);
}

Result<Json> required_object(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return missing(key);
  if (!v->is_object()) return base::fail(fmt::format("OpenAI Live event field {} is not an object", key));
  return *v;
}

std::optional<std::uint64_t> as_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Result<std::uint64_t> required_unsigned(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return missing(key);
  auto n = as_unsigned(*v);
  if (!n) return missing(key);
  return *n;
}

Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  auto n = as_unsigned(*v);
  if (!n) return base::fail(fmt::format("OpenAI Live event field {} is not an unsigned integer", key));
  return std::optional<std::uint64_t>(*n);
}

struct ContextType {
  std::string_view command;
  std::string_view acknowledgement;
};

ContextType context_type(OpenAiLiveContextKind kind) {
  switch (kind) {
    case OpenAiLiveContextKind::Instructions: return {"session.instructions.append", "session.instructions.appended"};
    case OpenAiLiveContextKind::Thinking: return {"session.thinking.append", "session.thinking.appended"};
    case OpenAiLiveContextKind::Commentary: break;
  }
  return {"session.commentary.append", "session.commentary.appended"};
}

Result<openai_event::TranscriptDelta> transcript(const Json& m, TranscriptDirection direction) {
  openai_event::TranscriptDelta e;
  e.event_id = NUVEX_TRY(required_string(m, "event_id"));
  e.client_event_id = NUVEX_TRY(optional_string(m, "client_event_id"));
  e.delta = NUVEX_TRY(required_string(m, "delta"));
  e.start_ms = NUVEX_TRY(required_unsigned(m, "start_ms"));
  e.end_ms = NUVEX_TRY(required_unsigned(m, "end_ms"));
  e.direction = direction;
  return e;
}

Result<openai_event::ContextAppended> appended(const Json& m, OpenAiLiveContextKind kind) {
  openai_event::ContextAppended e;
  e.event_id = NUVEX_TRY(required_string(m, "event_id"));
  e.client_event_id = NUVEX_TRY(optional_string(m, "client_event_id"));
  e.start_ms = NUVEX_TRY(required_unsigned(m, "start_ms"));
  e.end_ms = NUVEX_TRY(required_unsigned(m, "end_ms"));
  e.kind = kind;
  return e;
}

Result<OpenAiLiveEventKind> decode_kind(const Json& m, const std::string& type) {
  using namespace openai_event;
  if (type == "session.started") {
    SessionStarted e;
    e.event_id = NUVEX_TRY(required_string(m, "event_id"));
    const Json* session = member(m, "session");
    e.session_id = NUVEX_TRY(required_non_blank(session ? member(*session, "id") : nullptr, "session.id"));
    return e;
  }
  if (type == "session.input_transcript.delta") return NUVEX_TRY(transcript(m, TranscriptDirection::Input));
  if (type == "session.output_transcript.delta") return NUVEX_TRY(transcript(m, TranscriptDirection::Output));
  if (type == "session.output_audio.delta") {
    OutputAudioDelta e;
    const Json* delta = member(m, "delta");
    if (!delta || !delta->is_string()) return base::fail("session.output_audio.delta is missing delta");
    auto audio = base::base64_decode(delta->get_ref<const std::string&>());
    if (!audio) return base::fail("invalid base64 text");
    e.audio = std::move(*audio);
    e.start_ms = NUVEX_TRY(optional_unsigned(m, "start_ms"));
    e.end_ms = NUVEX_TRY(optional_unsigned(m, "end_ms"));
    return e;
  }
  if (type == "session.delegation.created") {
    DelegationCreated e;
    const Json* delegation = member(m, "delegation");
    if (!delegation) return base::fail("session.delegation.created is missing delegation");
    e.event_id = NUVEX_TRY(required_string(m, "event_id"));
    e.client_event_id = NUVEX_TRY(optional_string(m, "client_event_id"));
    const Json* id = member(*delegation, "id");
    if (!id || !id->is_string()) return base::fail("delegation is missing id");
    e.delegation_id = id->get<std::string>();
    const Json* target = member(*delegation, "target");
    if (!target || !target->is_string()) return base::fail("delegation is missing target");
    const auto& text = target->get_ref<const std::string&>();
    if (text == "client") {
      e.target = {DelegationTarget::Kind::Client, {}};
    } else if (text == "responses") {
      e.target = {DelegationTarget::Kind::Responses, {}};
    } else {
      e.target = {DelegationTarget::Kind::Other, text};
    }
    e.offset_ms = NUVEX_TRY(required_unsigned(m, "offset_ms"));
    return e;
  }
  for (auto kind :
       {OpenAiLiveContextKind::Instructions, OpenAiLiveContextKind::Thinking, OpenAiLiveContextKind::Commentary})
    if (type == context_type(kind).acknowledgement) return NUVEX_TRY(appended(m, kind));
  if (type == "session.usage.updated") {
    UsageUpdated e;
    e.event_id = NUVEX_TRY(required_string(m, "event_id"));
    e.usage = NUVEX_TRY(required_object(m, "usage"));
    return e;
  }
  if (type == "error") {
    const Json* error = member(m, "error");
    if (!error) return base::fail("OpenAI Live error is missing /error");
    Error e;
    e.event_id = NUVEX_TRY(required_string(m, "event_id"));
    e.type = NUVEX_TRY(required_string(*error, "type", "error.type"));
    e.code = NUVEX_TRY(required_string(*error, "code", "error.code"));
    e.message = NUVEX_TRY(required_string(*error, "message", "error.message"));
    e.param = NUVEX_TRY(optional_string(*error, "param", "error.param"));
    e.client_event_id = NUVEX_TRY(optional_string(*error, "client_event_id", "error.client_event_id"));
    return e;
  }
  if (type == "info") {
    Info e;
    e.event_id = NUVEX_TRY(required_string(m, "event_id"));
    e.code = NUVEX_TRY(required_string(m, "code"));
    e.message = NUVEX_TRY(required_string(m, "message"));
    e.client_event_id = NUVEX_TRY(optional_string(m, "client_event_id"));
    return e;
  }
  if (type == "session.input_audio.muted" || type == "session.input_audio.unmuted") {
    std::string event_id = NUVEX_TRY(required_string(m, "event_id"));
    std::optional<std::string> client_event_id = NUVEX_TRY(optional_string(m, "client_event_id"));
    if (type == "session.input_audio.muted") return InputAudioMuted{std::move(event_id), std::move(client_event_id)};
    return InputAudioUnmuted{std::move(event_id), std::move(client_event_id)};
  }
  if (type == "session.closed") {
    SessionClosed e;
    e.event_id = NUVEX_TRY(required_string(m, "event_id"));
    e.client_event_id = NUVEX_TRY(optional_string(m, "client_event_id"));
    e.reason = NUVEX_TRY(required_string(m, "reason"));
    e.session = NUVEX_TRY(required_object(m, "session"));
    e.usage = NUVEX_TRY(required_object(m, "usage"));
    return e;
  }
  return Unrecognized{type};
}

}  // namespace

std::string new_openai_event_id() { return "event_" + base::uuid_v4(); }

Result<Json> OpenAiLiveProtocol::encode(const OpenAiLiveCommand& command) const {
  if (const auto* c = std::get_if<openai_command::AppendContext>(&command)) {
    if (blank(c->event_id)) return base::fail("event ID is empty");
    if (c->delegation_id && blank(*c->delegation_id)) return base::fail("delegation ID is empty");
    Json out = Json::object();
    out["type"] = context_type(c->kind).command;
    out["event_id"] = c->event_id;
    out["delegation_id"] = c->delegation_id ? Json(*c->delegation_id) : Json(nullptr);
    out["content"] = c->content;
    return out;
  }
  if (const auto* c = std::get_if<openai_command::AppendAudio>(&command)) {
    if (c->audio.empty()) return base::fail("audio payload is empty");
    return Json{{"type", "session.input_audio.append"},
                {"event_id", new_openai_event_id()},
                {"audio", base::base64_encode(c->audio)}};
  }
  if (const auto* c = std::get_if<openai_command::MuteInput>(&command))
    return Json{{"type", "session.input_audio.mute"}, {"event_id", c->event_id}};
  if (const auto* c = std::get_if<openai_command::UnmuteInput>(&command))
    return Json{{"type", "session.input_audio.unmute"}, {"event_id", c->event_id}};
  return Json{{"type", "session.close"}, {"event_id", new_openai_event_id()}};
}

Result<OpenAiLiveEvent> OpenAiLiveProtocol::decode(const Json& message) const {
  const Json* type = member(message, "type");
  if (!type || !type->is_string()) return base::fail("OpenAI Live event is missing type");
  auto kind = NUVEX_TRY(decode_kind(message, type->get<std::string>()));
  return OpenAiLiveEvent{message, std::move(kind)};
}

Result<Json> openai_live_session_json(const OpenAiLiveSessionConfig& config, bool audio_format) {
  if (config.extra) {
    for (const auto& [key, value] : *config.extra)
      if (key == "instructions" || key == "delegation" || key == "model" || key == "input" || key == "audio")
        return base::fail(fmt::format("extra session field `{}` conflicts with typed configuration", key));
  }
  Json session = Json::object();
  session["model"] = config.model;
  session["instructions"] = config.instructions;
  Json input = Json::array();
  for (const auto& message : config.input) {
    const bool user = message.role == conversation::Role::User;
    input.push_back(
        Json{{"type", "message"},
             {"role", user ? "user" : "assistant"},
             {"content", Json::array({Json{{"type", user ? "input_text" : "output_text"}, {"text", message.text}}})}});
  }
  session["input"] = std::move(input);
  session["delegation"] = Json{{"type", "client"}};
  if (config.voice || audio_format) {
    Json audio = Json::object();
    if (audio_format) audio["format"] = Json{{"type", "audio/pcm"}, {"rate", 24000}};
    if (config.voice) audio["output"] = Json{{"voice", *config.voice}};
    session["audio"] = std::move(audio);
  }
  if (config.extra)
    for (const auto& [key, value] : *config.extra) session[key] = value;
  return session;
}

}  // namespace nuvex::providers::live
