#include "core/gateway/telegram/telegram_records.hpp"

namespace nuvex::gateway::telegram {

namespace codec = base::codec;

namespace {

// The API sends objects; the array form the codec also reads is refused.
constexpr auto kUser = codec::record<TelegramUser>("TelegramUser", codec::optional("id", &TelegramUser::id),
                                                   codec::required("first_name", &TelegramUser::first_name),
                                                   codec::optional("last_name", &TelegramUser::last_name),
                                                   codec::optional("username", &TelegramUser::username))
                           .objects_only();
constexpr auto kChat = codec::record<TelegramChat>("TelegramChat", codec::required("id", &TelegramChat::id),
                                                   codec::required("type", &TelegramChat::type))
                           .objects_only();
constexpr auto kVoice = codec::record<TelegramVoice>("TelegramVoice", codec::required("file_id", &TelegramVoice::file_id),
                                                     codec::optional("duration", &TelegramVoice::duration),
                                                     codec::optional("mime_type", &TelegramVoice::mime_type),
                                                     codec::optional("file_size", &TelegramVoice::file_size))
                            .objects_only();
constexpr auto kMessage =
    codec::record<TelegramMessage>(
        "TelegramMessage", codec::required("message_id", &TelegramMessage::message_id),
        codec::optional("from", &TelegramMessage::from), codec::required("chat", &TelegramMessage::chat),
        codec::optional("text", &TelegramMessage::text), codec::optional("voice", &TelegramMessage::voice),
        codec::optional("audio", &TelegramMessage::audio))
        .objects_only();
constexpr auto kUpdate = codec::record<TelegramUpdate>("TelegramUpdate",
                                                       codec::required("update_id", &TelegramUpdate::update_id),
                                                       codec::optional("message", &TelegramUpdate::message))
                             .objects_only();
constexpr auto kFile = codec::record<TelegramFile>("TelegramFile", codec::required("file_id", &TelegramFile::file_id),
                                                   codec::optional("file_path", &TelegramFile::file_path))
                           .objects_only();
constexpr auto kInputRich =
    codec::record<InputRichMessage>("InputRichMessage", codec::required("markdown", &InputRichMessage::markdown));
constexpr auto kSendRich = codec::record<SendRichMessageRequest>(
    "SendRichMessageRequest", codec::required("chat_id", &SendRichMessageRequest::chat_id),
    codec::required("rich_message", &SendRichMessageRequest::rich_message));

}  // namespace

Json to_json(const TelegramUser& v) { return codec::write(kUser, v); }
Result<TelegramUser> from_json(Json& v, Tag<TelegramUser>) { return codec::read(kUser, v); }
Json to_json(const TelegramChat& v) { return codec::write(kChat, v); }
Result<TelegramChat> from_json(Json& v, Tag<TelegramChat>) { return codec::read(kChat, v); }
Json to_json(const TelegramVoice& v) { return codec::write(kVoice, v); }
Result<TelegramVoice> from_json(Json& v, Tag<TelegramVoice>) { return codec::read(kVoice, v); }
Json to_json(const TelegramMessage& v) { return codec::write(kMessage, v); }
Result<TelegramMessage> from_json(Json& v, Tag<TelegramMessage>) { return codec::read(kMessage, v); }
Json to_json(const TelegramUpdate& v) { return codec::write(kUpdate, v); }
Result<TelegramUpdate> from_json(Json& v, Tag<TelegramUpdate>) { return codec::read(kUpdate, v); }
Json to_json(const TelegramFile& v) { return codec::write(kFile, v); }
Result<TelegramFile> from_json(Json& v, Tag<TelegramFile>) { return codec::read(kFile, v); }
Json to_json(const InputRichMessage& v) { return codec::write(kInputRich, v); }
Result<InputRichMessage> from_json(Json& v, Tag<InputRichMessage>) { return codec::read(kInputRich, v); }
Json to_json(const SendRichMessageRequest& v) { return codec::write(kSendRich, v); }
Result<SendRichMessageRequest> from_json(Json& v, Tag<SendRichMessageRequest>) { return codec::read(kSendRich, v); }

}  // namespace nuvex::gateway::telegram
