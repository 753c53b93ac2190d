#include "context_management/structured.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::context_management::structured {

namespace {

using base::Json;
using TextList = std::vector<std::string> StructuredSummary::*;

constexpr std::string_view kAnalysisEnd = "</analysis>";
constexpr std::string_view kJsonFence = "```json";
constexpr const char* kJsonSpace = " \t\n\r\f\v";

// The eleven text lists, with their keys; `files` sits between
// technical_concepts and errors_and_fixes in the field order.
constexpr std::array<std::pair<std::string_view, TextList>, 7> kListsBeforeFiles{{
    {"goal", &StructuredSummary::goal},
    {"constraints", &StructuredSummary::constraints},
    {"decisions", &StructuredSummary::decisions},
    {"references", &StructuredSummary::references},
    {"pending_actions", &StructuredSummary::pending_actions},
    {"user_intent", &StructuredSummary::user_intent},
    {"technical_concepts", &StructuredSummary::technical_concepts},
}};
constexpr std::array<std::pair<std::string_view, TextList>, 4> kListsAfterFiles{{
    {"errors_and_fixes", &StructuredSummary::errors_and_fixes},
    {"problem_solving", &StructuredSummary::problem_solving},
    {"user_messages", &StructuredSummary::user_messages},
    {"pending_tasks", &StructuredSummary::pending_tasks},
}};

template <class F>
void for_each_list(F&& f) {
  for (const auto& [key, member] : kListsBeforeFiles) f(key, member);
  for (const auto& [key, member] : kListsAfterFiles) f(key, member);
}

bool is_known_key(std::string_view key) {
  bool known = key == "files" || key == "current_work" || key == "next_step";
  for_each_list([&](std::string_view k, TextList) { known = known || k == key; });
  return known;
}

bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::vector<std::size_t> positions_of(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> out;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    out.push_back(at);
  return out;
}

std::vector<std::string> read_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return {stringify_lenient(value)};
  for (const auto& item : value) out.push_back(stringify_lenient(item));
  return out;
}

std::optional<std::string> read_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return stringify_lenient(value);
}

std::optional<FileActivity> read_file(const Json& value) {
  if (!value.is_object()) {
    std::string path = stringify_lenient(value);
    if (blank(path)) return std::nullopt;
    return FileActivity{std::move(path), {}, std::nullopt};
  }
  FileActivity file;
  if (auto it = value.find("path"); it != value.end()) file.path = stringify_lenient(*it);
  if (auto it = value.find("summary"); it != value.end()) file.summary = stringify_lenient(*it);
  if (auto it = value.find("key_code"); it != value.end()) file.key_code = read_text(*it);
  return file;
}

std::vector<FileActivity> read_files(const Json& value) {
  std::vector<FileActivity> out;
  if (value.is_null()) return out;
  auto add = [&](const Json& item) {
    if (auto file = read_file(item)) out.push_back(std::move(*file));
  };
  if (value.is_array()) {
    for (const auto& item : value) add(item);
  } else {
    add(value);
  }
  return out;
}

Json file_context(const FileActivity& file) {
  Json out = Json::object();
  out["path"] = file.path;
  out["summary"] = file.summary;
  if (file.key_code) out["key_code"] = *file.key_code;
  return out;
}

// The object at the start of `text`; when it never closes (the model hit
// its output limit), the rest of the text, for the tolerant reader to close.
std::optional<std::string_view> object_candidate(std::string_view text) {
  if (auto object = leading_object(text)) return object;
  const auto start = text.find_first_not_of(kJsonSpace);
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  text.remove_prefix(start);
  return text.substr(0, text.find_last_not_of(kJsonSpace) + 1);
}

// Candidate object texts, most likely first. The model is asked for a fenced
// block after its analysis, so the text after the last "</analysis>" is
// tried first, its fenced blocks before the text itself. An earlier marker
// only counts when the later markers lie inside the object, that is when
// the analysis quoted the marker inside the JSON's strings.
std::vector<std::string_view> candidates(std::string_view output) {
  std::vector<std::size_t> markers;
  for (auto at : positions_of(output, kAnalysisEnd)) markers.push_back(at + kAnalysisEnd.size());
  if (markers.empty()) markers.push_back(0);

  std::vector<std::string_view> out;
  auto add = [&](std::string_view candidate) {
    if (out.empty() || out.back() != candidate) out.push_back(candidate);
  };
  for (auto marker = markers.rbegin(); marker != markers.rend(); ++marker) {
    const std::string_view tail = output.substr(*marker);
    const std::size_t expected = count_of(tail, kAnalysisEnd);
    auto consider = [&](std::string_view text) {
      auto object = object_candidate(text);
      if (object && count_of(*object, kAnalysisEnd) == expected) add(*object);
    };
    auto fences = positions_of(tail, kJsonFence);
    for (auto fence = fences.rbegin(); fence != fences.rend(); ++fence)
      consider(tail.substr(*fence + kJsonFence.size()));
    consider(tail);
  }
  if (auto whole = object_candidate(output)) add(*whole);
  return out;
}

}  // namespace

std::string stringify_lenient(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array: {
      std::string out;
      for (const auto& item : value) {
        if (&item != &value.front()) out += "; ";
        out += stringify_lenient(item);
      }
      return out;
    }
    case Json::value_t::object: {
      std::string out;
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += "; ";
        first = false;
        out.append(key).append(": ").append(stringify_lenient(item));
      }
      return out;
    }
    default: return value.dump();
  }
}

std::optional<std::string_view> leading_object(std::string_view text) {
  const auto start = text.find_first_not_of(kJsonSpace);
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  const auto end = base::json_value_end(text, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<StructuredSummary> StructuredSummary::parse(std::string_view output) {
  for (auto candidate : candidates(output)) {
    auto value = provider_types::json::safely_parse_json(candidate);
    if (!value) continue;
    auto summary = from_json(*value);
    if (!summary) continue;
    summary->normalize();
    if (summary->has_content()) return summary;
  }
  return std::nullopt;
}

std::optional<StructuredSummary> StructuredSummary::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  StructuredSummary out;
  for_each_list([&](std::string_view key, TextList member) {
    if (auto it = value.find(key); it != value.end()) out.*member = read_list(*it);
  });
  if (auto it = value.find("files"); it != value.end()) out.files = read_files(*it);
  if (auto it = value.find("current_work"); it != value.end()) out.current_work = read_text(*it);
  if (auto it = value.find("next_step"); it != value.end()) out.next_step = read_text(*it);
  for (const auto& [key, item] : value.items())
    if (!is_known_key(key)) out.extra_fields[key] = item;
  return out;
}

void StructuredSummary::normalize() {
  for_each_list([&](std::string_view, TextList member) { std::erase_if(this->*member, blank); });
  for (auto& file : files)
    if (file.key_code && blank(*file.key_code)) file.key_code.reset();
  std::erase_if(files, [](const FileActivity& f) { return blank(f.path) && blank(f.summary) && !f.key_code; });
  if (current_work && blank(*current_work)) current_work.reset();
  if (next_step && blank(*next_step)) next_step.reset();
}

bool StructuredSummary::has_content() const {
  bool any = !files.empty() || current_work || next_step;
  for_each_list([&](std::string_view, TextList member) { any = any || !(this->*member).empty(); });
  return any;
}

base::Json::object_t StructuredSummary::to_context() const {
  base::Json::object_t out;
  auto put_list = [&](std::string_view key, TextList member) { out[std::string(key)] = this->*member; };
  for (const auto& [key, member] : kListsBeforeFiles) put_list(key, member);
  Json files_json = Json::array();
  for (const auto& file : files) files_json.push_back(file_context(file));
  out["files"] = std::move(files_json);
  for (const auto& [key, member] : kListsAfterFiles) put_list(key, member);
  if (current_work) out["current_work"] = *current_work;
  if (next_step) out["next_step"] = *next_step;
  for (const auto& [key, item] : extra_fields) out[key] = item;
  return out;
}

}  // namespace nuvex::context_management::structured
