#include "aws/event_stream.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

namespace nuvex::aws::event_stream {

namespace {

std::uint32_t read_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint64_t read_be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void put_be(std::string& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Calls `on(name, type, value bytes)` for each header in turn; the value
// bytes of strings and byte arrays exclude their length.
template <class On>
base::Result<void> walk_headers(std::string_view bytes, On&& on) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t name_len = static_cast<unsigned char>(bytes[i++]);
    if (name_len == 0) return base::fail("event stream header with an empty name");
    if (bytes.size() - i < name_len + 1) return base::fail("event stream header runs past the headers section");
    const std::string_view name = bytes.substr(i, name_len);
    i += name_len;
    const int type = static_cast<unsigned char>(bytes[i++]);
    std::size_t len = 0;
    std::size_t skip = 0;
    switch (type) {
      case 0:
      case 1: len = 0; break;
      case 2: len = 1; break;
      case 3: len = 2; break;
      case 4: len = 4; break;
      case 5:
      case 8: len = 8; break;
      case 9: len = 16; break;
      case 6:
      case 7:
        if (bytes.size() - i < 2) return base::fail("event stream header runs past the headers section");
        len = read_be(bytes.data() + i, 2);
        skip = 2;
        break;
      default: return base::fail(fmt::format("event stream header {} has unknown value type {}", name, type));
    }
    if (bytes.size() - i - skip < len) return base::fail("event stream header runs past the headers section");
    on(name, type, bytes.substr(i + skip, len));
    i += skip + len;
  }
  return {};
}

base::Result<std::vector<Header>> decode_headers(std::string_view bytes) {
  std::vector<Header> headers;
  NUVEX_TRY(walk_headers(bytes, [&](std::string_view name, int type, std::string_view v) {
    Header h{std::string(name), false};
    const char* p = v.data();
    switch (type) {
      case 0: h.value = true; break;
      case 1: h.value = false; break;
      case 2: h.value = static_cast<std::int8_t>(read_be(p, 1)); break;
      case 3: h.value = static_cast<std::int16_t>(read_be(p, 2)); break;
      case 4: h.value = static_cast<std::int32_t>(read_be(p, 4)); break;
      case 5: h.value = static_cast<std::int64_t>(read_be(p, 8)); break;
      case 6: h.value = Bytes{std::string(v)}; break;
      case 7: h.value = std::string(v); break;
      case 8: h.value = Timestamp{static_cast<std::int64_t>(read_be(p, 8))}; break;
      default: h.value = Uuid{std::string(v)}; break;
    }
    headers.push_back(std::move(h));
  }));
  return headers;
}

// The frame at the front of `bytes` once its prelude checked out: the whole
// message checked, as a view into `bytes`.
base::Result<MessageView> checked_view(std::string_view bytes, std::uint32_t headers_len) {
  const std::size_t total = bytes.size();
  const std::uint32_t message_crc = read_u32(bytes.data() + total - 4);
  const std::uint32_t computed = crc32(bytes.substr(8, total - 12), read_u32(bytes.data() + 8));
  if (computed != message_crc)
    return base::fail(fmt::format("event stream message checksum mismatch: expected {:#010x}, computed {:#010x}",
                                  message_crc, computed));
  MessageView view{bytes.substr(kPreludeSize, headers_len),
                   bytes.substr(kPreludeSize + headers_len, total - kPreludeSize - headers_len - 4)};
  NUVEX_TRY(walk_headers(view.headers, [&view](std::string_view name, int type, std::string_view value) {
    if (type != 7) return;
    if (view.string_count < view.strings.size()) view.strings[view.string_count++] = {name, value};
    else view.more_strings = true;
  }));
  return view;
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t seed) {
  return static_cast<std::uint32_t>(::crc32_z(seed, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::optional<std::string_view> Message::string_header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) {
      if (const auto* s = std::get_if<std::string>(&h.value)) return std::string_view(*s);
      return std::nullopt;
    }
  return std::nullopt;
}

std::string encode(const Message& message) {
  std::string headers;
  for (const auto& h : message.headers) {
    headers.push_back(static_cast<char>(h.name.size()));
    headers += h.name;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            headers.push_back(v ? 0 : 1);
          } else if constexpr (std::is_same_v<T, std::int8_t>) {
            headers.push_back(2);
            put_be(headers, static_cast<std::uint8_t>(v), 1);
          } else if constexpr (std::is_same_v<T, std::int16_t>) {
            headers.push_back(3);
            put_be(headers, static_cast<std::uint16_t>(v), 2);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            headers.push_back(4);
            put_be(headers, static_cast<std::uint32_t>(v), 4);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            headers.push_back(5);
            put_be(headers, static_cast<std::uint64_t>(v), 8);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            headers.push_back(6);
            put_be(headers, v.data.size(), 2);
            headers += v.data;
          } else if constexpr (std::is_same_v<T, std::string>) {
            headers.push_back(7);
            put_be(headers, v.size(), 2);
            headers += v;
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            headers.push_back(8);
            put_be(headers, static_cast<std::uint64_t>(v.millis), 8);
          } else {
            headers.push_back(9);
            headers += v.bytes;
          }
        },
        h.value);
  }
  std::string out;
  const std::size_t total = kPreludeSize + headers.size() + message.payload.size() + 4;
  out.reserve(total);
  put_be(out, total, 4);
  put_be(out, headers.size(), 4);
  put_be(out, crc32(out), 4);
  out += headers;
  out += message.payload;
  put_be(out, crc32(out), 4);
  return out;
}

namespace {

// The prelude of the frame at the front of `bytes` (at least 12 of them):
// the total length once the checksum, the limits and the lengths hold.
base::Result<std::uint32_t> checked_prelude(std::string_view bytes) {
  const std::uint32_t total = read_u32(bytes.data());
  const std::uint32_t headers_len = read_u32(bytes.data() + 4);
  const std::uint32_t prelude_crc = read_u32(bytes.data() + 8);
  // The prelude is checked before its length is trusted, so a corrupt length
  // cannot make the decoder wait for bytes that never come.
  if (const auto computed = crc32(bytes.substr(0, 8)); computed != prelude_crc)
    return base::fail(fmt::format("event stream prelude checksum mismatch: expected {:#010x}, computed {:#010x}",
                                  prelude_crc, computed));
  if (total > kMaxMessageSize)
    return base::fail(fmt::format("event stream message of {} bytes exceeds the {} byte limit", total, kMaxMessageSize));
  if (headers_len > kMaxHeadersSize)
    return base::fail(fmt::format("event stream headers of {} bytes exceed the {} byte limit", headers_len,
                                  kMaxHeadersSize));
  if (total < kPreludeSize + 4 || headers_len > total - kPreludeSize - 4)
    return base::fail(fmt::format("event stream message length {} cannot hold {} bytes of headers", total,
                                  headers_len));
  return total;
}

}  // namespace

std::optional<std::string_view> MessageView::string_header(std::string_view name) const {
  for (std::size_t i = 0; i < string_count; ++i)
    if (strings[i].first == name) return strings[i].second;
  if (!more_strings) return std::nullopt;
  std::optional<std::string_view> found;
  (void)walk_headers(headers, [&](std::string_view n, int type, std::string_view v) {
    if (!found && type == 7 && n == name) found = v;
  });
  return found;
}

base::Result<Message> MessageView::to_message() const {
  return Message{NUVEX_TRY(decode_headers(headers)), std::string(payload)};
}

base::Result<Message> decode_one(std::string_view bytes) {
  if (bytes.size() < kPreludeSize + 4)
    return base::fail(fmt::format("event stream message of {} bytes is shorter than its prelude", bytes.size()));
  const std::uint32_t total = NUVEX_TRY(checked_prelude(bytes));
  if (bytes.size() != total)
    return base::fail(fmt::format("event stream message is {} bytes, its prelude says {}", bytes.size(), total));
  const auto view = NUVEX_TRY(checked_view(bytes, read_u32(bytes.data() + 4)));
  return view.to_message();
}

void Decoder::feed(std::string_view bytes) {
  if (failed_) return;
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > (1u << 16) && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

void Decoder::feed(std::string&& bytes) {
  if (failed_) return;
  if (offset_ == buffer_.size()) {
    buffer_ = std::move(bytes);
    offset_ = 0;
    return;
  }
  feed(std::string_view(bytes));
}

base::Result<std::optional<MessageView>> Decoder::next_view() {
  if (failed_) return base::fail(*failed_);
  const std::string_view rest = std::string_view(buffer_).substr(offset_);
  if (rest.size() < kPreludeSize) return std::optional<MessageView>();
  auto total = checked_prelude(rest);
  if (!total) {
    failed_ = total.error().message();
    return std::unexpected(std::move(total).error());
  }
  if (rest.size() < *total) return std::optional<MessageView>();
  auto view = checked_view(rest.substr(0, *total), read_u32(rest.data() + 4));
  if (!view) {
    failed_ = view.error().message();
    return std::unexpected(std::move(view).error());
  }
  offset_ += *total;
  return std::optional<MessageView>(*view);
}

base::Result<std::optional<Message>> Decoder::next() {
  auto view = NUVEX_TRY(next_view());
  if (!view) return std::optional<Message>();
  return std::optional<Message>(NUVEX_TRY(view->to_message()));
}

base::Result<void> Decoder::finish() const {
  if (failed_) return base::fail(*failed_);
  if (buffered() > 0)
    return base::fail(fmt::format("event stream ended inside a message ({} bytes left over)", buffered()));
  return {};
}

}  // namespace nuvex::aws::event_stream
