// The Ollama stream decoder over a reply body, tool calls written as text
// included: whatever the body, cut where the input says, the decoded items
// are those of the whole body. Ids the decoder makes up differ from run to
// run, so each is compared by the place it first appeared in.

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
  auto stream = formats::ollama::response_to_streaming_message(
      base::Stream<base::Result<std::string>>::from_vector(std::move(chunks)));
  Ids ids;
  std::string out;
  while (auto item = stream.next()) out += describe(*item, ids) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_cut_independent(data, size, decode);
  // The text reader alone, on the body as reply text: no call without its
  // closing tag.
  const auto input = fuzz::cut_input(data, size);
  const std::string text = base::to_valid_utf8(input.body);
  const auto calls = formats::ollama::parse_xml_tool_calls(text);
  NUVEX_FUZZ_CHECK(calls.tool_requests.empty() || text.find("</function>") != std::string::npos, text);
  return 0;
}
