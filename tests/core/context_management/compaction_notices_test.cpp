#include "core/context_management/compaction_notices.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace nuvex::context_management {
namespace {

TEST(CompactionNotices, TheThresholdShowsAsATruncatedWholePercentage) {
  struct Case {
    double threshold;
    const char* percent;
  } cases[] = {
      {0.8, "80"}, {0.57, "56"}, {1.0, "100"}, {0.0, "0"}, {-0.5, "0"}, {std::nan(""), "0"}, {1e12, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    EXPECT_EQ(auto_compact_threshold_notice(c.threshold),
              std::string("Exceeded auto-compact threshold of ") + c.percent + "%. Performing auto-compaction...");
  }
}

TEST(CompactionNotices, AFailureEndsItsOwnSentenceOnce) {
  const std::string tail = "\n\nPlease try again or create a new session";
  EXPECT_EQ(compaction_failed_text("boom"), "Ran into this error trying to compact: boom." + tail);
  EXPECT_EQ(compaction_failed_text("Server error: down."),
            "Ran into this error trying to compact: Server error: down." + tail);
}

}  // namespace
}  // namespace nuvex::context_management
