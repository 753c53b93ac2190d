#include "base/error.hpp"

#include <gtest/gtest.h>

namespace nuvex::base {
namespace {

struct Payload {
  int code;
};

Result<int> fails() { return fail("inner"); }
Result<int> propagates() {
  int v = NUVEX_TRY(fails());
  return v + 1;
}
Result<int> succeeds() {
  int v = NUVEX_TRY(Result<int>(41));
  return v + 1;
}

TEST(Error, ContextBuildsChainOutermostFirst) {
  Error e = Error("root cause").context("Failed to read").context("Failed to start");
  EXPECT_EQ(e.message(), "Failed to start");
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.full_message(), "Failed to start: Failed to read: root cause");
}

TEST(Error, FindsTypedPayloadAnywhereInChain) {
  Error e = Error::of(Payload{7}, "typed").context("outer");
  ASSERT_NE(e.find<Payload>(), nullptr);
  EXPECT_EQ(e.find<Payload>()->code, 7);
  EXPECT_EQ(e.find<int>(), nullptr);
  Error below = Error("top").caused_by(Error::of(Payload{9}, "deep"));
  EXPECT_EQ(below.find<Payload>()->code, 9);
  EXPECT_EQ(below.full_message(), "top: deep");
}

TEST(Error, TryPropagatesAndYieldsValue) {
  EXPECT_EQ(propagates().error().message(), "inner");
  EXPECT_EQ(*succeeds(), 42);
  auto r = with_context(fails(), "while testing");
  EXPECT_EQ(r.error().full_message(), "while testing: inner");
}

}  // namespace
}  // namespace nuvex::base
