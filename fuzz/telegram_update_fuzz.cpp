// The Telegram Bot API answers the gateway reads: a getUpdates batch, a
// getFile answer and the bare envelope of getMe and the send methods. Any
// bytes decode or fail; a decoded batch writes back as records, and the
// texts a message would hand on split into pieces that join to the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway/telegram/split_message.hpp"
#include "core/gateway/telegram/telegram_records.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex::gateway::telegram;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto batch = read_response<std::vector<TelegramUpdate>>(body); batch && batch->result) {
    for (const auto& update : *batch->result) {
      (void)to_json(update);
      if (!update.message || !update.message->text) continue;
      const std::string& text = *update.message->text;
      std::string joined;
      for (const auto& piece : split_message(text, 64)) joined += piece;
      NUVEX_FUZZ_CHECK(joined == text, "split pieces do not join to the text");
    }
  }
  (void)read_response<TelegramFile>(body);
  (void)read_response<nuvex::base::Json>(body);
  return 0;
}
