#include "core/prompt_template/prompt_template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "store/config/paths.hpp"

namespace nuvex::prompt_template {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionName = R"md(You name chat sessions. Read the user messages below and reply with a title of four words or less that says what the work is about, not what kind of work it is.

Rules:
- When the messages mention a ticket or issue identifier (such as ABC-123 or #482), put it in the title.
- Identifiers that appear only in the hints may be used when the messages make them relevant; otherwise leave the hints out.
- Prefer the name of a company, project, product or document over generic words such as "fix", "help" or "question". When a company or project and a person are both mentioned, name the company or project.
- Use a plain activity title, such as "Python script debugging", only when nothing sets the subject apart.
- Never invent a name, number or detail the messages do not contain.
- Reply with the title alone: no quotes, no explanation, no reasoning.

Examples:

Messages: "The checkout page of the Lumen storefront times out when the cart holds many items"
Title: Lumen checkout timeout

Messages: "Can you look at PAY-2281? Refunds are booked twice"
Title: PAY-2281 duplicate refunds

Messages: "Summarise the Q3 board deck for Harbor Freightways before Dana reviews it"
Title: Harbor Freightways Q3 deck

Messages: "Why does my loop print the last value three times?"
Title: Loop variable bug

Hints: working folder: orbit-api
Messages: "Add rate limiting to our login endpoint"
Title: orbit-api login rate limiting

Hints: working folder: dotfiles
Messages: "Explain how TCP slow start works"
Title: TCP slow start
)md";

struct BuiltinTemplate {
  std::string_view name;
  std::string_view text;
};

constexpr std::array kBuiltins{
    BuiltinTemplate{"session_name.md", kSessionName},
};

std::optional<std::string_view> builtin_content(std::string_view name) {
  auto it = std::ranges::find(kBuiltins, name, &BuiltinTemplate::name);
  if (it == kBuiltins.end()) return std::nullopt;
  return it->text;
}

base::Result<std::string> read_user_template(const fs::path& path) {
  auto fail = [](std::string_view why) { return base::fail(fmt::format("Failed to read user template: {}", why)); };
  auto text = base::read_file(path);
  if (!text) return fail(base::file_error_code(text.error()).message());
  if (!base::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

base::Result<std::string> render_template(std::string_view name, const base::Json::object_t& context) {
  // Only registered names have a built-in text, so the built-in table is
  // also the registry.
  auto builtin = builtin_content(name);
  if (!builtin) return base::fail(fmt::format("Template '{}' is not registered", name));
  if (!context.empty()) return base::fail(fmt::format("Template '{}' takes no variables", name));
  // The user's copy wins whenever something stands at its path, so a broken
  // override is reported instead of silently replaced by the built-in text.
  const fs::path override_path = config::Paths::config_dir() / "prompts" / name;
  std::error_code ec;
  if (!fs::exists(override_path, ec)) return std::string(base::trim_white_space(*builtin));
  const std::string text = NUVEX_TRY(read_user_template(override_path));
  return std::string(base::trim_white_space(text));
}

}  // namespace nuvex::prompt_template
