#include "provider_types/formats/ollama_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "provider_types/formats/ollama_text_tools.hpp"
#include "provider_types/formats/openai_stream.hpp"

namespace nuvex::formats::ollama {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using provider_types::MessageStream;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;

// The length of the longest proper start of the marker that `text` ends in.
std::size_t partial_marker_at_end(std::string_view text) {
  for (std::size_t n = std::min(text.size(), kFunctionMarker.size() - 1); n > 0; --n)
    if (text.ends_with(kFunctionMarker.substr(0, n))) return n;
  return 0;
}

class OllamaStreamDecoder {
 public:
  explicit OllamaStreamDecoder(MessageStream inner) : inner_(std::move(inner)) {}

  std::optional<MessageStreamItem> next(const base::CancellationToken& token) {
    while (out_head_ == out_.size()) {
      out_.clear();
      out_head_ = 0;
      if (done_) return std::nullopt;
      auto item = inner_.next(token);
      if (!item) {
        // A cancelled reply is no whole reply: nothing is made of what was held.
        if (token.is_cancelled()) return std::nullopt;
        finish();
      } else if (!*item) {
        release_waiting(waiting_.size());
        out_.push_back(std::move(*item));
        done_ = true;
      } else {
        on_chunk(std::move(**item));
      }
    }
    return std::move(out_[out_head_++]);
  }

 private:
  // A text message passed on later than it came, and where its text ends in
  // the buffer.
  struct Waiting {
    MessageStreamChunk chunk;
    std::size_t text_end;
    std::uint64_t usage_number;
  };

  void on_chunk(MessageStreamChunk chunk) {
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
    out_.emplace_back(std::move(chunk));
  }

  void finish() {
    done_ = true;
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
      if (usage) out_.emplace_back(MessageStreamChunk{std::nullopt, std::move(usage)});
      return;
    }
    out_.emplace_back(MessageStreamChunk{std::move(message), std::move(usage)});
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

  MessageStream inner_;
  std::vector<MessageStreamItem> out_;
  std::size_t out_head_ = 0;
  bool done_ = false;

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

MessageStream wrap(MessageStream inner) {
  return MessageStream([decoder = std::make_unique<OllamaStreamDecoder>(std::move(inner))](
                           const base::CancellationToken& token) mutable { return decoder->next(token); });
}

}  // namespace

MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> body) {
  return wrap(openai::response_to_streaming_message(std::move(body)));
}

MessageStream response_to_streaming_message_from_lines(base::Stream<base::Result<std::string>> lines) {
  return wrap(openai::response_to_streaming_message_from_lines(std::move(lines)));
}

}  // namespace nuvex::formats::ollama
