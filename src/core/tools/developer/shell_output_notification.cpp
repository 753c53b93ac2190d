#include "core/tools/developer/shell_output_notification.hpp"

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

Json to_json(const ShellOutputNotificationChunk& chunk) {
  Json out = Json::object();
  out["stream"] = to_json(chunk.stream);
  out["output"] = chunk.output;
  return out;
}

Result<ShellOutputNotificationChunk> from_json(Json& value, base::Tag<ShellOutputNotificationChunk>) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct ShellOutputNotificationChunk"));
  ShellOutputNotificationChunk chunk;
  Json stream = NUVEX_TRY(base::take_required_value(base::find_member(value, "stream"), "stream"));
  chunk.stream = NUVEX_TRY(from_json(stream, base::Tag<ShellOutputStream>{}));
  chunk.output = NUVEX_TRY(base::take_required_string(base::find_member(value, "output"), "output"));
  return chunk;
}

Json to_json(const ShellOutputNotificationParams& params) {
  Json out = Json::object();
  out["sequence"] = params.sequence;
  Json chunks = Json::array();
  for (const auto& chunk : params.chunks) chunks.push_back(to_json(chunk));
  out["chunks"] = std::move(chunks);
  out["truncated"] = params.truncated;
  return out;
}

Result<ShellOutputNotificationParams> from_json(Json& value, base::Tag<ShellOutputNotificationParams>) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct ShellOutputNotificationParams"));
  ShellOutputNotificationParams params;
  Json sequence = NUVEX_TRY(base::take_required_value(base::find_member(value, "sequence"), "sequence"));
  params.sequence = NUVEX_TRY(base::read_u64(sequence));
  Json chunks = NUVEX_TRY(base::take_required_value(base::find_member(value, "chunks"), "chunks"));
  params.chunks = NUVEX_TRY(base::read_json_value<std::vector<ShellOutputNotificationChunk>>(chunks));
  params.truncated = NUVEX_TRY(base::read_required_bool(base::find_member(value, "truncated"), "truncated"));
  return params;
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
