#include "core/session_naming/session_naming.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/model_setup.hpp"
#include "providers/simple_session_description.hpp"
#include "store/config/config.hpp"

namespace nuvex::session_naming {

namespace {

using conversation::Message;
using conversation::Role;
using session::Session;
using session::SessionType;

constexpr std::size_t kMaxUserMessages = 3;
constexpr std::size_t kMaxTitleChars = 100;
constexpr std::size_t kMaxWholeReplyWords = 8;
constexpr std::size_t kMinPhraseWords = 2;
constexpr std::size_t kMaxPhraseWords = 8;

constexpr std::string_view kTemplateName = "session_name.md";
constexpr std::string_view kHintsOpen =
    "---BEGIN HINTS (optional signals like the working folder; use them only when they match the subject of the "
    "messages)---\n";
constexpr std::string_view kHintsClose = "\n---END HINTS---\n\n";
constexpr std::string_view kWorkingFolderHint = "working folder: ";

// Fixed patterns, compiled on first use and shared by every thread; one that
// does not compile throws, which is a bug caught by the first test run.
const base::Regex& TAG_RE() {
  static const base::Regex re = base::Regex::compile(R"(</?[a-zA-Z][a-zA-Z0-9_]*[^>]*>)").value();
  return re;
}

const base::Regex& BLOCK_RE() {
  static const base::Regex re =
      base::Regex::compile(R"((?s)<([a-zA-Z][a-zA-Z0-9_]*)[^>]*>.*?</[a-zA-Z][a-zA-Z0-9_]*>)").value();
  return re;
}

std::string remove_matches(const base::Regex& re, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (auto m = re.find(text, pos)) {
    out.append(text.substr(pos, m->begin() - pos));
    pos = m->end();
  }
  out.append(text.substr(pos));
  return out;
}

bool is_alphanumeric(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// Phrases of 2 to 8 words between matching quotes, in the order they close.
// A quote right after a letter or digit is an apostrophe inside a word and
// opens nothing.
std::vector<std::string> quoted_phrases(std::string_view text) {
  std::vector<std::string> candidates;
  std::optional<char32_t> open_quote;
  std::string phrase;
  std::optional<char32_t> previous;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = base::decode_code_point(text, pos);
    const bool quote = cp.value == '"' || cp.value == '\'' || cp.value == '`';
    if (open_quote) {
      if (cp.value == *open_quote) {
        const auto trimmed = base::trim_white_space(phrase);
        const auto words = base::split_white_space(trimmed).size();
        if (words >= kMinPhraseWords && words <= kMaxPhraseWords) candidates.emplace_back(trimmed);
        phrase.clear();
        open_quote.reset();
      } else {
        phrase.append(text.substr(pos, cp.size));
      }
    } else if (quote && (!previous || !is_alphanumeric(*previous))) {
      open_quote = cp.value;
    }
    previous = cp.value;
    pos += cp.size;
  }
  return candidates;
}

std::string reply_text(const Message& reply) {
  std::string text;
  for (const auto& block : reply.content)
    if (const auto* t = block.as<mcp::TextContent>()) text += t->text;
  return text;
}

std::string clean_title(const Message& reply) {
  const std::string collapsed = base::collapse_white_space(strip_xml_tags(reply_text(reply)));
  return conversation::safe_truncate(extract_short_title(collapsed), kMaxTitleChars);
}

bool counts_as_user_message(const Message& message) {
  return message.role == Role::User && message.metadata.user_visible;
}

// The folder the session works in often names its project, which makes a
// better title than the activity; the root names nothing.
std::optional<std::string> working_folder_name(const std::filesystem::path& dir) {
  // The last real component: "/x/acme/./" and "/x/acme/" both name acme.
  std::filesystem::path last;
  for (const auto& part : dir.relative_path()) {
    if (!part.empty() && part != ".") last = part;
  }
  if (last.empty() || last == "..") return std::nullopt;
  const std::string& name = last.native();
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string naming_request_text(const Session& session, const std::vector<Message>& messages) {
  std::string text;
  if (auto folder = working_folder_name(session.working_dir)) {
    text.append(kHintsOpen).append(kWorkingFolderHint).append(*folder).append(kHintsClose);
  }
  text.append(providers::kNamingBeginMarker).append("\n");
  const auto user_texts = get_initial_user_messages(messages);
  for (std::size_t i = 0; i < user_texts.size(); ++i) {
    if (i > 0) text.append("\n");
    text.append(user_texts[i]);
  }
  text.append("\n").append(providers::kNamingEndMarker).append("\n\n").append(providers::kNamingInstruction);
  return text;
}

base::Result<provider_types::ModelConfig> naming_model_config(const Session& session,
                                                              const provider_types::Provider& provider) {
  if (session.model_config) return *session.model_config;
  auto model = config::Config::global().get_nuvex_model();
  if (!model) return base::fail("Could not resolve model config: missing model");
  return providers::model_config_from_user_config(provider.get_name(), *model);
}

// A recipe's title is the name its sessions go by. One the recipe reader
// would not accept (no text title) counts as no recipe.
std::optional<std::string> recipe_title(const Session& session) {
  if (!session.recipe) return std::nullopt;
  auto it = session.recipe->find("title");
  if (it == session.recipe->end() || !it->is_string()) return std::nullopt;
  return std::string(base::trim_white_space(it->get_ref<const std::string&>()));
}

}  // namespace

std::string strip_xml_tags(std::string_view text) { return remove_matches(TAG_RE(), remove_matches(BLOCK_RE(), text)); }

std::string extract_short_title(std::string_view text) {
  if (base::split_white_space(text).size() <= kMaxWholeReplyWords) return std::string(text);
  if (auto candidates = quoted_phrases(text); !candidates.empty()) return std::move(candidates.back());
  std::optional<std::string_view> last_line;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto trimmed = base::trim_white_space(line); !trimmed.empty()) last_line = trimmed;
    start = end + 1;
  }
  return std::string(last_line.value_or(text));
}

std::vector<Message> messages_for_naming(const std::vector<Message>& messages) {
  // One user message past the limit already tells "too many" from "few".
  std::size_t users = 0;
  auto end = messages.begin();
  while (end != messages.end() && users <= kMaxUserMessages) {
    if (counts_as_user_message(*end)) ++users;
    ++end;
  }
  return std::vector<Message>(messages.begin(), end);
}

std::vector<std::string> get_initial_user_messages(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    if (texts.size() == kMaxUserMessages) break;
    if (!counts_as_user_message(message)) continue;
    std::string text;
    bool first = true;
    for (const auto& block : message.content) {
      auto visible = block.filter_for_audience(Role::User);
      if (!visible) continue;
      const auto* t = visible->as<mcp::TextContent>();
      if (!t) continue;
      if (!first) text += '\n';
      text += t->text;
      first = false;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

base::Result<std::optional<session::SessionNameUpdate>> maybe_update_name(
    const session::SessionManager& manager, std::string_view session_id,
    const std::shared_ptr<provider_types::Provider>& provider, const base::CancellationToken& token) {
  return maybe_update_name(manager, NUVEX_TRY(manager.get_session(session_id, true, token)), provider, token);
}

base::Result<std::optional<session::SessionNameUpdate>> maybe_update_name(
    const session::SessionManager& manager, const Session& session,
    const std::shared_ptr<provider_types::Provider>& provider, const base::CancellationToken& token) {
  const std::string& session_id = session.id;
  if (session.user_set_name || session.session_type == SessionType::Scheduled) return std::nullopt;

  if (auto title = recipe_title(session)) {
    if (title->empty() || *title == session.name) return std::nullopt;
    return NUVEX_TRY(manager.system_generated_name_update(session_id, *title, token));
  }

  const auto model_config = NUVEX_TRY(naming_model_config(session, *provider));
  if (!session.conversation) return base::fail("No messages found");
  const auto& messages = session.conversation->messages();

  // A provider that keeps its own context sees later messages without being
  // told, so only its first exchange is worth a title request.
  const auto user_messages = std::ranges::count_if(messages, counts_as_user_message);
  const bool ask = provider->manages_own_context() ? user_messages == 1
                                                   : user_messages <= static_cast<std::ptrdiff_t>(kMaxUserMessages);
  if (!ask) return std::nullopt;

  const std::string system = NUVEX_TRY(prompt_template::render_template(kTemplateName, {}));
  const std::vector<Message> request{Message::user().with_text(naming_request_text(session, messages))};

  auto reply =
      provider->uses_local_session_naming()
          ? providers::generate_simple_session_description(provider->get_name(), request)
          : session_context::with_session_id(std::string(session_id), [&] {
              return provider->complete(providers::one_shot_model_config(model_config), system, request, {}, token);
            });
  if (!reply) return std::unexpected(reply.error().into_error());
  const std::string title = clean_title(reply->first);
  // Asked again at each of the first user messages, the model often keeps
  // its title: writing it again would cost a commit for nothing.
  if (!title.empty() && title == session.name) return std::nullopt;
  return NUVEX_TRY(manager.system_generated_name_update(session_id, title, token));
}

}  // namespace nuvex::session_naming
