#pragma once

// What the user is told about a compaction, the same from either turn
// engine: the notices around an automatic compaction, the answers to
// "/compact" and "/clear", and the text of a failed summary.

#include <string>
#include <string_view>

namespace nuvex::context_management {

inline constexpr std::string_view kCompactingNotice = "nuvex is compacting the conversation...";
inline constexpr std::string_view kCompactionCompleteText = "Compaction complete";
inline constexpr std::string_view kConversationClearedText = "Conversation cleared";

// "Exceeded auto-compact threshold of <P>%. Performing auto-compaction...",
// P the threshold as a whole percentage, truncated; a negative or NaN
// threshold shows 0 and one past the 32-bit range its largest value.
std::string auto_compact_threshold_notice(double threshold);

// The answer when the summary could not be made; `error` is the failure's
// own message, closed as a sentence.
std::string compaction_failed_text(std::string_view error);

}  // namespace nuvex::context_management
