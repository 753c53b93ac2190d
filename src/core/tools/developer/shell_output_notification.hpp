#pragma once

// The notification in which the developer extension streams a running shell
// command's output to the front ends, and the reader with which they pick it
// out of a tool call's server notifications.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "mcp_sdk/notification.hpp"

namespace nuvex::tools::developer {

// The custom method of the notification.
inline constexpr std::string_view kShellOutputMethod = "nuvex/developer_shell_output";

// "stdout" or "stderr".
enum class ShellOutputStream { Stdout, Stderr };

// A run of consecutive lines of one stream, each followed by "\n".
struct ShellOutputNotificationChunk {
  ShellOutputStream stream = ShellOutputStream::Stdout;
  std::string output;
  bool operator==(const ShellOutputNotificationChunk&) const = default;
};

struct ShellOutputNotificationParams {
  // 1 for a command's first notification; gaps mean dropped notifications.
  std::uint64_t sequence = 0;
  std::vector<ShellOutputNotificationChunk> chunks;
  // Set only on the last notification of a command whose streamed output
  // reached the cap.
  bool truncated = false;
  bool operator==(const ShellOutputNotificationParams&) const = default;
};

base::Json to_json(ShellOutputStream stream);
base::Result<ShellOutputStream> from_json(base::Json& value, base::Tag<ShellOutputStream>);
base::Json to_json(const ShellOutputNotificationChunk& chunk);
base::Result<ShellOutputNotificationChunk> from_json(base::Json& value, base::Tag<ShellOutputNotificationChunk>);
base::Json to_json(const ShellOutputNotificationParams& params);
base::Result<ShellOutputNotificationParams> from_json(base::Json& value, base::Tag<ShellOutputNotificationParams>);

// The params when `notification` is a shell-output notification whose params
// read as the record (every key present, no repeated key, right types);
// none otherwise.
std::optional<ShellOutputNotificationParams> parse_shell_output_notification(
    const mcp::ServerNotification& notification);

}  // namespace nuvex::tools::developer
