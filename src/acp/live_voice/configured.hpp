#pragma once

// The live voice provider the settings describe, the voice model's standing
// instructions, and the earlier messages of a session it is given as
// context.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "providers/live/live_voice_provider.hpp"

namespace nuvex::acp::live_voice {

inline constexpr std::string_view kLiveVoiceEnabledSetting = "NUVEX_LIVE_VOICE_ENABLED";
inline constexpr std::string_view kLiveVoiceVoiceSetting = "NUVEX_LIVE_VOICE";
inline constexpr std::string_view kDefaultLiveVoice = "marin";

inline constexpr std::string_view kLiveVoiceInstructions =
    "You are VelmoRA's live voice interface. Keep the conversation natural and concise.\n"
    "Interruption policy: Stop speaking when the user interrupts and listen to what they say.\n"
    "Delegation policy:\n"
    "Backend tools:\n"
    "- Nuvex can use backend reasoning and tools for longer tasks.\n"
    "Delegate to Nuvex when:\n"
    "- The user has finished stating a complete request that needs backend tools or reasoning.\n"
    "- The user corrects or changes backend work already in progress.\n"
    "Do not delegate to Nuvex when:\n"
    "- The request is unfinished or is missing a required detail such as a location, object, command, or desired "
    "outcome. Ask one brief clarification and wait for the answer.\n"
    "- The user is greeting you or making conversation that you can answer directly.\n"
    "After delegating, briefly say the work is underway. Keep listening and accept corrections while Nuvex works. Do "
    "not guess the result. Present delegated results directly. Only say the task stopped or finished after Nuvex "
    "confirms it.";

inline constexpr std::string_view kLiveVoiceDeliveryFailureInstructions =
    "The latest update for the delegated request could not be delivered. Tell the user you couldn't bring the update "
    "into this voice conversation and ask them to try again. Do not say whether the delegated work succeeded or "
    "failed.";

inline constexpr std::size_t kLiveVoiceInputMessageLimit = 128;
inline constexpr std::size_t kLiveVoiceInputTokenLimit = 8192;

using LiveVoiceProviderResult = base::Expected<std::shared_ptr<providers::live::LiveVoiceProvider>, std::string>;
using LiveVoiceProviderFactory = std::function<LiveVoiceProviderResult()>;

// Whether the switch's value turns live voice on: true, the integer 1, or
// the text "1" or "true" in any letter case, exactly as written.
bool live_voice_switch_on(const base::Json& value, const std::optional<std::string>& as_written);

// Read afresh on every call, so that a changed switch or key counts at the
// next check: "Live voice is disabled", then "Live voice provider is not
// configured" (no key, a blank key or voice, or an unusable API host).
LiveVoiceProviderResult configured_live_voice();

// The user-visible text of each message that has any, with its role.
std::vector<providers::live::LiveVoiceInputMessage> live_voice_input_messages(
    const conversation::Conversation& conversation);

// The newest messages that fit in 128 messages and 8,192 tokens, oldest
// first; the walk stops at the first message that does not fit.
std::vector<providers::live::LiveVoiceInputMessage> bound_live_voice_input(
    std::vector<providers::live::LiveVoiceInputMessage> messages);

}  // namespace nuvex::acp::live_voice
