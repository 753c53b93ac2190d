// What the terminal reads from extension servers while a reply runs: the
// params of a streamed-shell-output notification, a logging message's data,
// and an elicitation request's field schema. The readers never fail; a
// shell-output record that reads writes back to the same record; the lines
// shown under the spinners carry no escape or control character but tab,
// and fit the width.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "cli/session/elicitation.hpp"
#include "cli/session/notifications.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  if (size == 0) return 0;
  const std::size_t width = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto value = base::parse_json(text);
  if (!value) return 0;

  (void)cli::format_logging_notification(*value, true);
  (void)cli::elicitation_choices(*value);
  (void)cli::parse_value("2", *value);
  (void)cli::parse_value("", *value);

  auto params = cli::parse_shell_output_notification({"nuvex/developer_shell_output", *value});
  if (!params) return 0;
  auto written = to_json(*params);
  auto again = cli::parse_shell_output_notification({"nuvex/developer_shell_output", written});
  NUVEX_FUZZ_CHECK(again && *again == *params, base::to_compact(written));

  for (const auto& [stream, line] : cli::latest_shell_output_lines(params->chunks, width, 3)) {
    for (unsigned char c : line) NUVEX_FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f), line);
    if (base::is_valid_utf8(line)) NUVEX_FUZZ_CHECK(base::count_code_points(line) <= std::max<std::size_t>(width, 3), line);
  }
  return 0;
}
