#include "context_management/summarize.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "context_management/structured.hpp"
#include "context_management/templates.hpp"

namespace nuvex::context_management::summarize {

using conversation::Message;

void apply_structured_summary(Message& response, std::string_view summary_template) {
  auto summary = structured::StructuredSummary::parse(response.as_concat_text());
  if (!summary) return;
  auto rendered = templates::render(summary_template, summary->to_context());
  if (!rendered) {
    base::log::warn("Failed to render structured compaction summary, keeping raw output: " +
                    rendered.error().display());
    return;
  }
  if (base::trim_white_space(*rendered).empty()) {
    base::log::warn("Structured compaction summary rendered empty (broken template override?), keeping raw output");
    return;
  }
  response.content.clear();
  response.content.push_back(conversation::MessageContentBlock::text(std::move(*rendered)));
}

}  // namespace nuvex::context_management::summarize
