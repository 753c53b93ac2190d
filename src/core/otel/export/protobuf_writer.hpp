#pragma once

// The protobuf wire format, as much of it as the OTLP messages use. A nested
// message is written in place and its length patched in once its end is
// known.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nuvex::otel::otlp {

class ProtobufWriter {
 public:
  enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Delimited = 2, Fixed32 = 5 };

  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_ += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out_ += static_cast<char>(value);
  }
  void tag(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }

  void uint64_field(std::uint32_t field, std::uint64_t value) {
    tag(field, Varint);
    varint(value);
  }
  void bool_field(std::uint32_t field, bool value) { uint64_field(field, value ? 1 : 0); }
  void int64_field(std::uint32_t field, std::int64_t value) { uint64_field(field, static_cast<std::uint64_t>(value)); }
  void fixed64_field(std::uint32_t field, std::uint64_t value) {
    tag(field, Fixed64);
    fixed64(value);
  }
  void fixed32_field(std::uint32_t field, std::uint32_t value) {
    tag(field, Fixed32);
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  void double_field(std::uint32_t field, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    fixed64_field(field, bits);
  }
  void bytes_field(std::uint32_t field, std::string_view bytes) {
    tag(field, Delimited);
    varint(bytes.size());
    out_.append(bytes);
  }
  void bytes_field(std::uint32_t field, const std::uint8_t* data, std::size_t size) {
    bytes_field(field, std::string_view(reinterpret_cast<const char*>(data), size));
  }
  void fixed64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((value >> (8 * i)) & 0xff);
  }

  // Opens a length-delimited field; `close` with the returned mark ends it.
  // One byte is kept for the length; a longer length moves the message's
  // bytes once.
  std::size_t open(std::uint32_t field) {
    tag(field, Delimited);
    const std::size_t mark = out_.size();
    out_.append(1, '\0');  // room for a one-byte length, the common case
    return mark;
  }
  void close(std::size_t mark) {
    const std::size_t length = out_.size() - mark - 1;
    char buf[10];
    std::size_t n = 0;
    std::uint64_t v = length;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    if (n == 1) {
      out_[mark] = buf[0];
      return;
    }
    out_.insert(mark + 1, n - 1, '\0');
    std::memcpy(out_.data() + mark, buf, n);
  }

  std::string& text() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace nuvex::otel::otlp
