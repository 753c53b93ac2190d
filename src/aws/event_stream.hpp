#pragma once

// The binary event-stream framing AWS services stream replies in: a 12-byte
// prelude (total length, headers length, prelude CRC32), typed headers, the
// payload and a CRC32 of the whole message. The decoder is fed bytes as they
// arrive and hands out whole, checked messages only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace nuvex::aws::event_stream {

inline constexpr std::size_t kPreludeSize = 12;
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxHeadersSize = 128 * 1024;

struct Timestamp {
  std::int64_t millis = 0;
  bool operator==(const Timestamp&) const = default;
};
struct Uuid {
  std::string bytes;  // 16
  bool operator==(const Uuid&) const = default;
};
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Wire types 0 and 1 (true, false), 2 byte, 3 short, 4 int, 5 long, 6 bytes,
// 7 string, 8 timestamp, 9 uuid.
using HeaderValue =
    std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, Bytes, std::string, Timestamp, Uuid>;

struct Header {
  std::string name;
  HeaderValue value;
  bool operator==(const Header&) const = default;
};

struct Message {
  std::vector<Header> headers;
  std::string payload;

  // The first header of that name when it is a string; none otherwise.
  std::optional<std::string_view> string_header(std::string_view name) const;
  bool operator==(const Message&) const = default;
};

// A message still in the decoder's buffer: valid until the decoder is fed
// or asked again. Its headers were checked when it was taken.
struct MessageView {
  std::string_view headers;  // the raw headers section
  std::string_view payload;
  // The first string headers, found while the headers were checked.
  std::array<std::pair<std::string_view, std::string_view>, 4> strings{};
  std::size_t string_count = 0;
  bool more_strings = false;

  // The first string header of that name.
  std::optional<std::string_view> string_header(std::string_view name) const;
  base::Result<Message> to_message() const;
};

std::string encode(const Message& message);

class Decoder {
 public:
  void feed(std::string_view bytes);
  // Takes the chunk over without copying it when nothing is left over from
  // the ones before, as is usual between frames.
  void feed(std::string&& bytes);
  // The next whole message, none when more bytes are needed, or the error
  // that makes the rest of the stream unreadable (and every later call).
  base::Result<std::optional<Message>> next();
  // `next` without copying the message out of the buffer.
  base::Result<std::optional<MessageView>> next_view();
  // The input ended: fails when it ended inside a frame.
  base::Result<void> finish() const;
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<std::string> failed_;
};

// One message from exactly its bytes.
base::Result<Message> decode_one(std::string_view bytes);

std::uint32_t crc32(std::string_view bytes, std::uint32_t seed = 0);

}  // namespace nuvex::aws::event_stream
