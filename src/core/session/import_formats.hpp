#pragma once

// Turning an imported text into this program's session JSON: its own
// session JSON (as `session export` writes it) or a transcript of another
// coding agent. Everything here is pure computation on text; the only
// outside reads are the clock and, in the converters, the current directory.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::session::import_formats {

using base::Json;
using TimePoint = std::chrono::system_clock::time_point;

enum class ImportFormat { Native, ClaudeCode, Codex, Pi };

// "nuvex", "Claude Code", "Codex", "Pi".
std::string_view display_name(ImportFormat format);

// What a transcript converter fills for `build_session_json`.
struct ImportedSession {
  std::string id;
  std::string working_dir;
  std::string name;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::vector<conversation::Message> messages;
  conversation::Usage usage;
  std::optional<double> accumulated_cost;
};

// The 21 keys of an imported session, in their fixed order.
Json build_session_json(ImportedSession session);

// The first non-blank line, trimmed, cut to 80 characters ("..." ending a
// cut one).
std::string summarize_first_line(std::string_view text);

// Builds "usage" and "accumulated_usage" from the flat token keys of older
// session JSON when the object lacks them; present ones are left as they are.
void nest_legacy_token_fields(Json& object);

// Which of the four formats `text` is; `Native` when nothing else matches.
ImportFormat detect_format(std::string_view text);

// Whether `detect_format` found what it names rather than falling back:
// `Native` only counts for a text that is one JSON object.
bool is_recognised(std::string_view text, ImportFormat detected);

// What an import whose text yields no session record fails with.
inline constexpr std::string_view kNoImportableSession =
    "No session to import: the file must be nuvex session JSON (as `session export --format json` writes it) or a "
    "Claude Code, Codex or Pi transcript";

// The session JSON to store for `text`. The program's own JSON comes back
// compact with its token fields nested (or unchanged when it is not a JSON
// object); transcripts go through their converters, whose errors are returned.
base::Result<std::string> convert_to_nuvex_session_json(std::string_view text);

namespace claude_code {
base::Result<std::string> convert(std::string_view text);
// The text one element of a "tool_result" content array contributes.
std::optional<std::string> build_tool_result(const Json& element);
}  // namespace claude_code

namespace codex {
base::Result<std::string> convert(std::string_view text);
}  // namespace codex

namespace pi {
base::Result<std::string> convert(std::string_view text);
// `value` with Unicode tag characters removed from every string in it, keys
// included.
Json sanitize_json_strings(const Json& value);
std::optional<std::string> build_tool_result(const Json& element);
void apply_assistant_content(conversation::Message& message, const Json& content);
}  // namespace pi

}  // namespace nuvex::session::import_formats
