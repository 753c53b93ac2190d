#pragma once

// How an ACP prompt becomes the user message of a turn (the turn engine is
// chosen by `use_state_machine_from_meta`, custom_dispatch.hpp). `NuvexAcpAgent::on_prompt`,
// `convert_acp_prompt_to_message` and `start_resumed_state_machine_turn` are in prompt.cpp.

#include <cstddef>
#include <optional>
#include <string>

#include "acp_sdk/types/content.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::acp {

// A linked local file larger than this is not put into the prompt.
inline constexpr std::size_t kMaxInlinedFileBytes = 4 * 1024 * 1024;

// The text without Unicode tag characters, with the ACP audience (and only
// that) carried over as MCP annotations.
mcp::TextContent annotated_prompt_text(std::string_view text, const std::optional<acp_sdk::Annotations>& annotations);

// The text a resource link puts into the prompt: a readable regular "file:"
// of at most `kMaxInlinedFileBytes` of UTF-8 inlined under its path, anything
// else named as not inlined. Never blocks on a FIFO or a device.
std::string resource_link_text(const acp_sdk::ResourceLink& link);

}  // namespace nuvex::acp
