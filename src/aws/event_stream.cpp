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

base::Result<std::vector<Header>> decode_headers(std::string_view bytes) {
  std::vector<Header> headers;
  std::size_t i = 0;
  auto need = [&](std::size_t n) -> base::Result<void> {
    if (bytes.size() - i < n) return base::fail("event stream header runs past the headers section");
    return {};
  };
  while (i < bytes.size()) {
    const std::size_t name_len = static_cast<unsigned char>(bytes[i++]);
    if (name_len == 0) return base::fail("event stream header with an empty name");
    NUVEX_TRY(need(name_len + 1));
    Header h;
    h.name.assign(bytes.substr(i, name_len));
    i += name_len;
    const int type = static_cast<unsigned char>(bytes[i++]);
    const char* p = bytes.data() + i;
    switch (type) {
      case 0: h.value = true; break;
      case 1: h.value = false; break;
      case 2: NUVEX_TRY(need(1)); h.value = static_cast<std::int8_t>(read_be(p, 1)); i += 1; break;
      case 3: NUVEX_TRY(need(2)); h.value = static_cast<std::int16_t>(read_be(p, 2)); i += 2; break;
      case 4: NUVEX_TRY(need(4)); h.value = static_cast<std::int32_t>(read_be(p, 4)); i += 4; break;
      case 5: NUVEX_TRY(need(8)); h.value = static_cast<std::int64_t>(read_be(p, 8)); i += 8; break;
      case 8: NUVEX_TRY(need(8)); h.value = Timestamp{static_cast<std::int64_t>(read_be(p, 8))}; i += 8; break;
      case 9: NUVEX_TRY(need(16)); h.value = Uuid{std::string(p, 16)}; i += 16; break;
      case 6:
      case 7: {
        NUVEX_TRY(need(2));
        const std::size_t len = read_be(p, 2);
        i += 2;
        NUVEX_TRY(need(len));
        std::string value(bytes.substr(i, len));
        i += len;
        if (type == 6) h.value = Bytes{std::move(value)};
        else h.value = std::move(value);
        break;
      }
      default: return base::fail(fmt::format("event stream header {} has unknown value type {}", h.name, type));
    }
    headers.push_back(std::move(h));
  }
  return headers;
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

base::Result<Message> decode_one(std::string_view bytes) {
  if (bytes.size() < kPreludeSize + 4)
    return base::fail(fmt::format("event stream message of {} bytes is shorter than its prelude", bytes.size()));
  const std::uint32_t total = read_u32(bytes.data());
  const std::uint32_t headers_len = read_u32(bytes.data() + 4);
  const std::uint32_t prelude_crc = read_u32(bytes.data() + 8);
  if (crc32(bytes.substr(0, 8)) != prelude_crc)
    return base::fail(fmt::format("event stream prelude checksum mismatch: expected {:#010x}, computed {:#010x}",
                                  prelude_crc, crc32(bytes.substr(0, 8))));
  if (total > kMaxMessageSize)
    return base::fail(fmt::format("event stream message of {} bytes exceeds the {} byte limit", total, kMaxMessageSize));
  if (headers_len > kMaxHeadersSize)
    return base::fail(fmt::format("event stream headers of {} bytes exceed the {} byte limit", headers_len,
                                  kMaxHeadersSize));
  if (total < kPreludeSize + 4 || headers_len > total - kPreludeSize - 4)
    return base::fail(fmt::format("event stream message length {} cannot hold {} bytes of headers", total,
                                  headers_len));
  if (bytes.size() != total)
    return base::fail(fmt::format("event stream message is {} bytes, its prelude says {}", bytes.size(), total));
  const std::uint32_t message_crc = read_u32(bytes.data() + total - 4);
  const std::uint32_t computed = crc32(bytes.substr(0, total - 4));
  if (computed != message_crc)
    return base::fail(fmt::format("event stream message checksum mismatch: expected {:#010x}, computed {:#010x}",
                                  message_crc, computed));
  Message m;
  m.headers = NUVEX_TRY(decode_headers(bytes.substr(kPreludeSize, headers_len)));
  m.payload.assign(bytes.substr(kPreludeSize + headers_len, total - kPreludeSize - headers_len - 4));
  return m;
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

base::Result<std::optional<Message>> Decoder::next() {
  if (failed_) return base::fail(*failed_);
  const std::string_view rest = std::string_view(buffer_).substr(offset_);
  if (rest.size() < kPreludeSize) return std::optional<Message>();
  const std::uint32_t total = read_u32(rest.data());
  // The prelude is checked before its length is trusted, so a corrupt length
  // cannot make the decoder wait for bytes that never come.
  const std::uint32_t prelude_crc = read_u32(rest.data() + 8);
  std::string error;
  if (crc32(rest.substr(0, 8)) != prelude_crc) {
    error = fmt::format("event stream prelude checksum mismatch: expected {:#010x}, computed {:#010x}", prelude_crc,
                        crc32(rest.substr(0, 8)));
  } else if (total > kMaxMessageSize) {
    error = fmt::format("event stream message of {} bytes exceeds the {} byte limit", total, kMaxMessageSize);
  } else if (total < kPreludeSize + 4) {
    error = fmt::format("event stream message length {} is shorter than its prelude", total);
  }
  if (!error.empty()) {
    failed_ = error;
    return base::fail(std::move(error));
  }
  if (rest.size() < total) return std::optional<Message>();
  auto m = decode_one(rest.substr(0, total));
  if (!m) {
    failed_ = m.error().message();
    return std::unexpected(std::move(m).error());
  }
  offset_ += total;
  return std::optional<Message>(std::move(*m));
}

base::Result<void> Decoder::finish() const {
  if (failed_) return base::fail(*failed_);
  if (buffered() > 0)
    return base::fail(fmt::format("event stream ended inside a message ({} bytes left over)", buffered()));
  return {};
}

}  // namespace nuvex::aws::event_stream
