#include "core/session/import_transcript.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/tool_envelope.hpp"

namespace nuvex::session::import_formats {

namespace detail {

std::optional<TimePoint> entry_time(const Json& entry) {
  const std::string* text = string_at(entry, "timestamp");
  if (!text) return std::nullopt;
  auto parsed = base::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void TimeSpan::note(std::optional<TimePoint> t) {
  if (!t) return;
  if (!first) first = t;
  last = t;
}

void TimeSpan::note(const Json& entry) { note(entry_time(entry)); }

std::pair<TimePoint, TimePoint> TimeSpan::bounds() const {
  if (!first) {
    const auto now = std::chrono::system_clock::now();
    return {now, now};
  }
  return {*first, *last};
}

std::int64_t message_time(const Json& entry) { return message_time(entry_time(entry)); }

std::int64_t message_time(std::optional<TimePoint> entry_time) {
  if (entry_time) return std::chrono::floor<std::chrono::seconds>(entry_time->time_since_epoch()).count();
  return base::unix_now_seconds();
}

conversation::Message new_message(conversation::Role role, std::int64_t created) {
  auto message = role == conversation::Role::User ? conversation::Message::user() : conversation::Message::assistant();
  message.created = created;
  return message;
}

std::string working_dir_or_current(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (ec) return ".";
  return base::to_valid_utf8(current.native());
}

std::int64_t read_count(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

std::int64_t add_wrapping(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int32_t low_32_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

conversation::ToolResult tool_result(std::string text, bool is_error) {
  conversation::ToolResult result = [&]() -> conversation::ToolResult {
    if (is_error) return std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, std::move(text), std::nullopt});
    mcp::CallToolResult ok;
    ok.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
    ok.is_error = false;
    return ok;
  }();
  return conversation::sanitize_tool_result(std::move(result));
}

std::string compact_or_empty(const Json& value) {
  auto text = base::to_compact_strict(value);
  return text ? std::move(*text) : std::string();
}

std::string join_element_texts(const Json& items, std::optional<std::string> (*each)(const Json&)) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    auto text = each(item);
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

base::Result<std::string> finish(ImportedSession session) {
  const Json value = build_session_json(std::move(session));
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return base::fail(base::json_library_error_text(e));
  }
}

void ConversationWriter::reserve(std::size_t bytes) { text_.reserve(bytes); }

void ConversationWriter::add(const conversation::Message& message) {
  if (error_) return;
  const Json value = conversation::to_json(message);
  const std::size_t before = text_.size();
  if (count_ > 0) text_ += ",\n";
  // Written straight into the conversation text at the depth it has in the
  // session JSON, as the writer of the whole session would write it.
  constexpr unsigned kDepth = 4;
  text_.append(kDepth, ' ');
  try {
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(text_), ' ',
                                              Json::error_handler_t::strict);
    writer.dump(value, true, false, 2, kDepth);
  } catch (const Json::exception& e) {
    // The writer of the whole session reports the first failure in document
    // order; the header comes before the conversation, so `finish` reports
    // this one only when the header writes.
    text_.resize(before);
    error_ = base::json_library_error_text(e);
    return;
  }
  ++count_;
}

base::Result<std::string> ConversationWriter::finish(ImportedSession session) && {
  return finish(std::move(session), std::span<ConversationWriter>(this, 1));
}

base::Result<std::string> ConversationWriter::finish(ImportedSession session, std::span<ConversationWriter> parts) {
  std::size_t count = 0;
  std::size_t size = 0;
  for (const auto& part : parts) {
    count += part.count_;
    size += part.text_.size() + 2;
  }
  Json value = build_session_json(std::move(session));
  value["message_count"] = count;
  std::string head;
  try {
    head = value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return base::fail(base::json_library_error_text(e));
  }
  // The writer of the whole session reports the first failure in document
  // order: the header's, then the earliest part's.
  for (auto& part : parts) {
    if (part.error_) return base::fail(std::move(*part.error_));
  }
  if (count == 0) return head;
  // Strings cannot hold a raw line feed, so this is the member itself.
  constexpr std::string_view kEmpty = "\n  \"conversation\": []";
  const std::size_t at = head.find(kEmpty);
  if (at == std::string::npos) return base::fail("session JSON without a conversation");
  const std::size_t array = at + kEmpty.size() - 2;
  std::string out;
  out.reserve(head.size() + size + 8);
  out.append(head, 0, array);
  out += "[\n";
  bool first = true;
  for (const auto& part : parts) {
    if (part.count_ == 0) continue;
    if (!first) out += ",\n";
    out += part.text_;
    first = false;
  }
  out += "\n  ]";
  out.append(head, array + 2);
  return out;
}

}  // namespace detail

}  // namespace nuvex::session::import_formats
