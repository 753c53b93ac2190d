#include "provider_types/formats/ollama_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "provider_types/formats/ollama_text_tools.hpp"
#include "provider_types/formats/openai_stream.hpp"
#include "provider_types/formats/stream_pump.hpp"

namespace nuvex::formats::ollama {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using provider_types::MessageStream;
using provider_types::MessageStreamChunk;
using provider_types::ProviderError;

// The length of the longest proper start of the marker that `text` ends in.
std::size_t partial_marker_at_end(std::string_view text) {
  for (std::size_t n = std::min(text.size(), kFunctionMarker.size() - 1); n > 0; --n)
    if (text.ends_with(kFunctionMarker.substr(0, n))) return n;
  return 0;
}

class OllamaStreamDecoder : public StreamPump<OllamaStreamDecoder, MessageStream> {
 public:
  explicit OllamaStreamDecoder(MessageStream inner) : StreamPump(std::move(inner)) {}

 private:
  // A text message passed on later than it came, and where its text ends in
  // the buffer.
  struct Waiting {
    MessageStreamChunk chunk;
    std::size_t text_end;
    std::uint64_t usage_number;
  };

  friend StreamPump;

  void on_input_error(ProviderError error) {
    release_waiting(waiting_.size());
    emit_error(std::move(error));
  }

  void on_end() { finish(); }

  void on_input(MessageStreamChunk chunk) {
    auto& [message, usage] = chunk;
    std::uint64_t usage_number = 0;
    if (usage) {
      last_usage_ = *usage;
      usage_number = ++usages_seen_;
    }
    if (!message || !is_text_only_message(*message)) {
      release_waiting(waiting_.size());
      pass(std::move(chunk), usage_number);
      return;
    }

    // The marker may begin in text already in the buffer.
    const std::size_t search_from = buffer_.size() - std::min(buffer_.size(), kFunctionMarker.size() - 1);
    buffer_ += extract_text_from_message(*message);
    if (!holding_ && buffer_.find(kFunctionMarker, search_from) != std::string::npos) {
      holding_ = true;
      for (auto& w : waiting_) withhold(*w.chunk.first);
      waiting_.clear();
    }
    if (holding_) return withhold(*message);

    const std::size_t tail_begin = buffer_.size() - partial_marker_at_end(buffer_);
    std::size_t ready = 0;
    while (ready < waiting_.size() && waiting_[ready].text_end <= tail_begin) ++ready;
    release_waiting(ready);
    if (tail_begin < buffer_.size()) {
      waiting_.push_back(Waiting{std::move(chunk), buffer_.size(), usage_number});
    } else {
      shown_ = buffer_.size();
      pass(std::move(chunk), usage_number);
    }
  }

  void withhold(const Message& message) {
    if (message.metadata.output_token_limit_reached) limit_reached_ = true;
  }

  void release_waiting(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      shown_ = waiting_[i].text_end;
      pass(std::move(waiting_[i].chunk), waiting_[i].usage_number);
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // `usage_number` tells which usage the chunk carries (0: none).
  void pass(MessageStreamChunk chunk, std::uint64_t usage_number) {
    if (usage_number != 0) usages_delivered_ = usage_number;
    emit(std::move(chunk));
  }

  void finish() {
    end();
    release_waiting(waiting_.size());
    if (!holding_) return;

    std::optional<ProviderUsage> usage;
    if (usages_delivered_ != usages_seen_) usage = std::move(last_usage_);
    auto calls = parse_xml_tool_calls(buffer_);
    Message message = Message::assistant();
    if (!calls.tool_requests.empty()) {
      if (auto lead = unshown_leading_text(); !lead.empty())
        message.content.push_back(MessageContentBlock::text(std::string(lead)));
      for (auto& request : calls.tool_requests) message.content.emplace_back(std::move(request));
    } else {
      message.id = Message::generate_id();
      if (shown_ < buffer_.size()) message.content.push_back(MessageContentBlock::text(buffer_.substr(shown_)));
    }
    message.metadata.output_token_limit_reached = limit_reached_;
    if (message.content.empty()) {
      if (usage) emit(std::nullopt, std::move(usage));
      return;
    }
    emit(std::move(message), std::move(usage));
  }

  // The trimmed text before the first marker, less what was passed on: the
  // caller shows that part already, and what follows it goes on verbatim.
  std::string_view unshown_leading_text() const {
    const std::string_view before(buffer_.data(), buffer_.find(kFunctionMarker));
    const std::string_view lead = base::trim_white_space(before);
    if (lead.empty()) return {};
    const std::size_t lead_begin = static_cast<std::size_t>(lead.data() - buffer_.data());
    const std::size_t begin = shown_ > 0 ? shown_ : lead_begin;
    const std::size_t end = lead_begin + lead.size();
    if (begin >= end) return {};
    return std::string_view(buffer_).substr(begin, end - begin);
  }

  // Every text-only message's text, back to back.
  std::string buffer_;
  // How much of the buffer the caller has been given.
  std::size_t shown_ = 0;
  bool holding_ = false;
  std::vector<Waiting> waiting_;
  // Usages count from 1 as they come; the newest one passed on, if any.
  std::optional<ProviderUsage> last_usage_;
  std::uint64_t usages_seen_ = 0;
  std::uint64_t usages_delivered_ = 0;
  bool limit_reached_ = false;
};

MessageStream wrap(MessageStream inner) { return pump_stream<OllamaStreamDecoder>(std::move(inner)); }

}  // namespace

MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body) {
  return wrap(openai::response_to_streaming_message(std::move(body)));
}

MessageStream response_to_streaming_message_from_lines(base::Stream<base::Result<std::string>> lines) {
  return wrap(openai::response_to_streaming_message_from_lines(std::move(lines)));
}

}  // namespace nuvex::formats::ollama
