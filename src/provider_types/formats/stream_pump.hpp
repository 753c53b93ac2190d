#pragma once

// The pull loop every streamed-reply decoder shares: read one input from the
// source, let the decoder turn it into any number of items, hand those out
// one at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::formats {

// `Decoder` derives from `StreamPump<Decoder, Source>` (and befriends it) and
// gives:
//   void on_input(Input)           one line, or one item of an inner stream;
//   void on_end()                  the source ended without an error;
//   void on_input_error(Error)     optional: the default, for line sources,
//                                  reports a stream decode error and ends.
// `on_end` and every hook that ends the reply call `end()`; `emit_error` ends
// it too. The source is read on the caller's thread, only while no item is
// waiting.
template <class Decoder, class Source = BodyLines>
class StreamPump {
 public:
  std::optional<provider_types::MessageStreamItem> next(const base::CancellationToken& token) {
    auto& self = static_cast<Decoder&>(*this);
    while (out_head_ == out_.size()) {
      out_.clear();
      out_head_ = 0;
      if (ended_) return std::nullopt;
      auto input = source_.next(token);
      if (!input) {
        // A cancelled reply is no whole reply: nothing is made of what was held.
        if (token.is_cancelled()) return std::nullopt;
        self.on_end();
      } else if (!*input) {
        self.on_input_error(std::move(*input).error());
      } else {
        self.on_input(std::move(**input));
      }
    }
    return std::move(out_[out_head_++]);
  }

 protected:
  explicit StreamPump(Source source) : source_(std::move(source)) {}

  void on_input_error(const base::Error& error) { emit_error(provider_types::ProviderError::from_stream_error(error)); }

  void emit(provider_types::MessageStreamItem item) { out_.push_back(std::move(item)); }

  void emit(std::optional<conversation::Message> message, std::optional<conversation::ProviderUsage> usage) {
    out_.emplace_back(provider_types::MessageStreamChunk{std::move(message), std::move(usage)});
  }

  void emit_error(provider_types::ProviderError error) {
    out_.emplace_back(std::unexpected(std::move(error)));
    ended_ = true;
  }

  // Nothing more is read; what was emitted is still handed out.
  void end() { ended_ = true; }

 private:
  Source source_;
  // Items ready to hand out; reused, so steady streaming allocates nothing here.
  std::vector<provider_types::MessageStreamItem> out_;
  std::size_t out_head_ = 0;
  bool ended_ = false;
};

// The decoder behind a message stream that owns it.
template <class Decoder, class... Args>
provider_types::MessageStream pump_stream(Args&&... args) {
  return provider_types::MessageStream(
      [decoder = std::make_unique<Decoder>(std::forward<Args>(args)...)](const base::CancellationToken& token) mutable {
        return decoder->next(token);
      });
}

}  // namespace nuvex::formats
