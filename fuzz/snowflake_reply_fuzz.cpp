// The Snowflake reply reader: any JSON reply is read without crashing, the
// same way twice, into an assistant message without id whose text blocks are
// never empty; the usage total is the sum of what it counts; and whatever
// message comes back formats again into a request body.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/formats/snowflake.hpp"

namespace {

using namespace nuvex;

std::string describe(const base::Result<conversation::Message>& message) {
  if (!message) return "error " + message.error().message();
  base::Json m = to_json(*message);
  m.erase("created");
  return base::to_compact(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;

  const auto message = formats::snowflake::response_to_message(*reply);
  NUVEX_FUZZ_CHECK(describe(message) == describe(formats::snowflake::response_to_message(*reply)), describe(message));
  const auto usage = formats::snowflake::get_usage(*reply);
  if (usage.input_tokens && usage.output_tokens)
    NUVEX_FUZZ_CHECK(usage.total_tokens ==
                         std::min<std::int64_t>(std::int64_t{*usage.input_tokens} + *usage.output_tokens, INT32_MAX),
                     base::to_compact(*reply));
  else
    NUVEX_FUZZ_CHECK(usage.total_tokens == (usage.input_tokens ? usage.input_tokens : usage.output_tokens),
                     base::to_compact(*reply));
  if (!message) return 0;

  NUVEX_FUZZ_CHECK(message->role == conversation::Role::Assistant && !message->id, describe(message));
  for (const auto& block : message->content)
    if (const auto* text = block.as<mcp::TextContent>()) NUVEX_FUZZ_CHECK(!text->text.empty(), describe(message));

  provider_types::ModelConfig config("snowflake-model");
  auto body = formats::snowflake::create_request(config, "system", std::span(&*message, 1), {});
  NUVEX_FUZZ_CHECK(body && body->is_object() && (*body)["messages"].size() >= 2, describe(message));
  return 0;
}
