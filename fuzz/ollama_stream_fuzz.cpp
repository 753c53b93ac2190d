// The Ollama stream decoder over a reply body, tool calls written as text
// included: whatever the body, cut where the input says, the decoded items
// are those of the whole body. Ids the decoder makes up differ from run to
// run, so each is compared by the place it first appeared in.
//
// And nothing is lost or given twice: the newest usage arrives and none
// comes twice; the text the caller gets is the reply's text, or, when calls
// were read from it, a start of it (less white space in front when none was
// shown) that holds all of the text before the first call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "provider_types/formats/ollama_stream.hpp"
#include "provider_types/formats/ollama_text_tools.hpp"
#include "provider_types/formats/openai_stream.hpp"

namespace {

using namespace nuvex;

bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
  }
  return true;
}

struct Ids {
  std::map<std::string, std::size_t> seen;
  std::string stand_in(const std::string& id) {
    auto [it, added] = seen.emplace(id, seen.size());
    return "new-" + std::to_string(it->second);
  }
};

std::string describe(const provider_types::MessageStreamItem& item, Ids& ids) {
  if (!item) return "error " + item.error().debug();
  std::string out;
  if (item->first) {
    base::Json m = to_json(*item->first);
    m.erase("created");
    if (m.contains("id") && m["id"].is_string()) {
      const std::string id = m["id"];
      if (id.starts_with("msg_") && is_uuid(std::string_view(id).substr(4))) m["id"] = ids.stand_in(id);
    }
    for (auto& block : m["content"])
      if (block["type"] == "toolRequest" && is_uuid(block["id"].get<std::string>()))
        block["id"] = ids.stand_in(block["id"].get<std::string>());
    out += "message " + base::to_compact(m);
  }
  if (item->second) out += " usage " + item->second->model + " " + base::to_compact(to_json(item->second->usage));
  return out;
}

std::string decode(std::vector<base::Result<std::string>> chunks) {
  Ids ids;
  return fuzz::describe_stream(
      std::move(chunks), [](auto body) { return formats::ollama::response_to_streaming_message(std::move(body)); },
      [&](const auto& item) { return describe(item, ids); });
}

std::vector<provider_types::MessageStreamItem> drain(provider_types::MessageStream stream) {
  std::vector<provider_types::MessageStreamItem> items;
  while (auto item = stream.next()) items.push_back(std::move(*item));
  return items;
}

base::Stream<base::Result<std::string>> whole(std::string_view body) {
  std::vector<base::Result<std::string>> chunks;
  chunks.emplace_back(std::string(body));
  return base::Stream<base::Result<std::string>>::from_vector(std::move(chunks));
}

std::string usage_text(const provider_types::MessageStreamItem& item) {
  return item->second ? base::to_compact(to_json(item->second->usage)) : std::string();
}

void check_nothing_lost(std::string_view body) {
  using formats::ollama::extract_text_from_message;
  using formats::ollama::is_text_only_message;
  std::string reply_text;
  std::size_t reply_usages = 0;
  std::string reply_last_usage;
  for (const auto& item : drain(formats::openai::response_to_streaming_message(whole(body)))) {
    if (!item) return;  // a failed reply has no closing message to check
    if (item->first && is_text_only_message(*item->first)) reply_text += extract_text_from_message(*item->first);
    if (item->second) ++reply_usages, reply_last_usage = usage_text(item);
  }
  const auto items = drain(formats::ollama::response_to_streaming_message(whole(body)));

  // Usages are added up by the turn: none twice, and the newest one arrives.
  std::size_t usages = 0;
  std::string last_usage;
  for (const auto& item : items)
    if (item->second) ++usages, last_usage = usage_text(item);
  NUVEX_FUZZ_CHECK(usages <= reply_usages && last_usage == reply_last_usage, last_usage + " / " + reply_last_usage);

  const std::size_t marker = reply_text.find(formats::ollama::kFunctionMarker);
  std::string given;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& message = items[i]->first;
    // Past a tag, the last item is the closing message.
    const bool closing = marker != std::string::npos && i + 1 == items.size();
    if (message && (closing || is_text_only_message(*message))) given += extract_text_from_message(*message);
  }
  if (formats::ollama::parse_xml_tool_calls(reply_text).tool_requests.empty()) {
    NUVEX_FUZZ_CHECK(given == reply_text, given + "\n---\n" + reply_text);
    return;
  }
  // The leading text is trimmed at its start too when none of it was shown.
  const std::string_view lead = base::trim_white_space(std::string_view(reply_text).substr(0, marker));
  const std::size_t lead_begin = lead.empty() ? 0 : static_cast<std::size_t>(lead.data() - reply_text.data());
  const std::size_t lead_end = lead_begin + lead.size();
  const bool whole_start = reply_text.starts_with(given) && given.size() >= lead_end;
  const bool trimmed_start =
      std::string_view(reply_text).substr(lead_begin).starts_with(given) && given.size() >= lead_end - lead_begin;
  NUVEX_FUZZ_CHECK(whole_start || trimmed_start, given + "\n---\n" + reply_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_cut_independent(data, size, decode);
  check_nothing_lost(fuzz::cut_input(data, size).body);
  // The text reader alone, on the body as reply text: no call without its
  // closing tag.
  const auto input = fuzz::cut_input(data, size);
  const std::string text = base::to_valid_utf8(input.body);
  const auto calls = formats::ollama::parse_xml_tool_calls(text);
  NUVEX_FUZZ_CHECK(calls.tool_requests.empty() || text.find("</function>") != std::string::npos, text);
  return 0;
}
