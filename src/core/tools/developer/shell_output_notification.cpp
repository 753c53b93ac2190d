#include "core/tools/developer/shell_output_notification.hpp"

#include "base/record_codec.hpp"

namespace nuvex::tools::developer {

using base::Json;
using base::Result;

Json to_json(ShellOutputStream stream) { return stream == ShellOutputStream::Stdout ? "stdout" : "stderr"; }

Result<ShellOutputStream> from_json(Json& value, base::Tag<ShellOutputStream>) {
  std::string text = NUVEX_TRY(base::read_string(value));
  if (text == "stdout") return ShellOutputStream::Stdout;
  if (text == "stderr") return ShellOutputStream::Stderr;
  return std::unexpected(base::unknown_variant(text, {"stdout", "stderr"}));
}

namespace {

namespace codec = base::codec;

constexpr auto kChunkFields =
    codec::record<ShellOutputNotificationChunk>("ShellOutputNotificationChunk",
                                                codec::required("stream", &ShellOutputNotificationChunk::stream),
                                                codec::required("output", &ShellOutputNotificationChunk::output))
        .objects_only()
        .in_table_order();

constexpr auto kParamsFields =
    codec::record<ShellOutputNotificationParams>(
        "ShellOutputNotificationParams", codec::required("sequence", &ShellOutputNotificationParams::sequence),
        codec::required("chunks", &ShellOutputNotificationParams::chunks),
        codec::required("truncated", &ShellOutputNotificationParams::truncated))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const ShellOutputNotificationChunk& chunk) { return codec::write(kChunkFields, chunk); }

Result<ShellOutputNotificationChunk> from_json(Json& value, base::Tag<ShellOutputNotificationChunk>) {
  return codec::read(kChunkFields, value);
}

Json to_json(const ShellOutputNotificationParams& params) { return codec::write(kParamsFields, params); }

Result<ShellOutputNotificationParams> from_json(Json& value, base::Tag<ShellOutputNotificationParams>) {
  return codec::read(kParamsFields, value);
}

std::optional<ShellOutputNotificationParams> parse_shell_output_notification(
    const mcp::ServerNotification& notification) {
  if (notification.method != kShellOutputMethod || notification.params.is_null()) return std::nullopt;
  Json params = notification.params;
  auto parsed = from_json(params, base::Tag<ShellOutputNotificationParams>{});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace nuvex::tools::developer
