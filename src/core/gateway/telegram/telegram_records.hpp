#pragma once

// The Bot API's JSON records as the Telegram gateway reads and writes them.
// Reading is strict where the API promises a key (a missing or repeated key
// fails the whole body, naming it) and ignores every key not listed here, so
// that new API fields never break the gateway. Optional keys may be null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/record_codec.hpp"

namespace nuvex::gateway::telegram {

using base::Json;
using base::Result;
using base::Tag;

struct TelegramUser {
  // The sender's own id. It is never the key of a conversation (the chat is);
  // it is read only to check that a private chat's sender is its partner.
  std::optional<std::int64_t> id;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
};

struct TelegramChat {
  std::int64_t id = 0;
  std::string type;  // "private", "group", "supergroup", "channel"
};

// A voice note and an audio file have the same shape.
struct TelegramVoice {
  std::string file_id;
  std::optional<std::int32_t> duration;  // seconds
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> file_size;  // bytes
};
using TelegramAudio = TelegramVoice;

struct TelegramMessage {
  std::int64_t message_id = 0;
  std::optional<TelegramUser> from;
  TelegramChat chat;
  std::optional<std::string> text;
  std::optional<TelegramVoice> voice;
  std::optional<TelegramAudio> audio;
};

struct TelegramUpdate {
  std::int64_t update_id = 0;
  std::optional<TelegramMessage> message;
};

struct TelegramFile {
  std::string file_id;
  std::optional<std::string> file_path;
};

// getMe's result is read only for its "username", so it stays a JSON value.
template <class T>
struct TelegramResponse {
  bool ok = false;
  std::optional<T> result;
  std::optional<std::string> description;
};

struct InputRichMessage {
  std::string markdown;
};

struct SendRichMessageRequest {
  std::int64_t chat_id = 0;
  InputRichMessage rich_message;
};

Json to_json(const TelegramUser& v);
Result<TelegramUser> from_json(Json& v, Tag<TelegramUser>);
Json to_json(const TelegramChat& v);
Result<TelegramChat> from_json(Json& v, Tag<TelegramChat>);
Json to_json(const TelegramVoice& v);
Result<TelegramVoice> from_json(Json& v, Tag<TelegramVoice>);
Json to_json(const TelegramMessage& v);
Result<TelegramMessage> from_json(Json& v, Tag<TelegramMessage>);
Json to_json(const TelegramUpdate& v);
Result<TelegramUpdate> from_json(Json& v, Tag<TelegramUpdate>);
Json to_json(const TelegramFile& v);
Result<TelegramFile> from_json(Json& v, Tag<TelegramFile>);
Json to_json(const InputRichMessage& v);
Result<InputRichMessage> from_json(Json& v, Tag<InputRichMessage>);
Json to_json(const SendRichMessageRequest& v);
Result<SendRichMessageRequest> from_json(Json& v, Tag<SendRichMessageRequest>);

template <class T>
Result<TelegramResponse<T>> from_json(Json& v, Tag<TelegramResponse<T>>) {
  namespace codec = base::codec;
  static constexpr auto kFields = codec::record<TelegramResponse<T>>(
                                      "TelegramResponse", codec::required("ok", &TelegramResponse<T>::ok),
                                      codec::optional("result", &TelegramResponse<T>::result),
                                      codec::optional("description", &TelegramResponse<T>::description))
                                      .objects_only();
  return codec::read(kFields, v);
}

template <class T>
Json to_json(const TelegramResponse<T>& v) {
  namespace codec = base::codec;
  static constexpr auto kFields = codec::record<TelegramResponse<T>>(
      "TelegramResponse", codec::required("ok", &TelegramResponse<T>::ok),
      codec::optional("result", &TelegramResponse<T>::result),
      codec::optional("description", &TelegramResponse<T>::description));
  return codec::write(kFields, v);
}

// A whole answer body read as the envelope of `T`.
template <class T>
Result<TelegramResponse<T>> read_response(std::string_view body) {
  return base::read_json_text<TelegramResponse<T>>(body);
}

}  // namespace nuvex::gateway::telegram
