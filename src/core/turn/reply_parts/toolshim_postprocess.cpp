#include "core/turn/reply_parts/toolshim_postprocess.hpp"

#include "base/log.hpp"
#include "core/providers/toolshim/augment.hpp"
#include "core/providers/toolshim/sanitize.hpp"

namespace nuvex::turn::reply_parts {

conversation::Message toolshim_postprocess(conversation::Message answer, std::span<const mcp::Tool> toolshim_tools,
                                           const base::CancellationToken& token) {
  namespace toolshim = providers::toolshim;
  conversation::Message original = answer;
  auto augmented = toolshim::augment_message_with_selected_tool_interpreter(std::move(answer), toolshim_tools, token);
  if (augmented) return std::move(*augmented);
  base::log::warn("Toolshim augmentation failed, skipping tool augmentation: " + augmented.error().display(),
                  {{"target", "nuvex::agents::reply_parts"}});
  return toolshim::sanitize_residual_markers(std::move(original));
}

}  // namespace nuvex::turn::reply_parts
