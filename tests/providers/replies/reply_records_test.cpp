#include "providers/replies/reply_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace nuvex::providers {
namespace {

using base::Json;

// What a model list reads as, case by case: odd members are absent, never a failure.
TEST(ReplyRecords, ModelListingToleratesOddMembers) {
  struct Case {
    const char* body;
    bool listing;        // the reply reads as a listing at all
    bool error_present;  // the "error" key came, null included
    bool error_sent;     // ... with a value other than null
    bool data;           // "data" is a list
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"b"},{"id":5},"x",{"id":"a"},null,[1],{}]})", true, false, false, true, {"a", "b"}},
      {R"({"data":"x"})", true, false, false, false, {}},
      {R"({"data":null})", true, false, false, false, {}},
      {R"({"error":null,"data":[]})", true, true, false, true, {}},
      {R"({"error":"down"})", true, true, true, false, {}},
      {R"({"error":{"message":7}})", true, true, true, false, {}},
      {R"({})", true, false, false, false, {}},
      {R"([{"id":"a"}])", false, false, false, false, {}},
      {R"("text")", false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Json document = Json::parse(c.body);
    const auto listing = read_loose<ModelListing>(document);
    ASSERT_EQ(listing.has_value(), c.listing);
    if (!listing) continue;
    EXPECT_EQ(listing->error.present, c.error_present);
    EXPECT_EQ(listing->error.sent, c.error_sent);
    EXPECT_FALSE(listing->error && listing->error->message);
    ASSERT_EQ(static_cast<bool>(listing->data), c.data);
    if (listing->data) {
      EXPECT_EQ(sorted_ids(*listing->data), c.ids);
    }
  }
}

TEST(ReplyRecords, ReadsTheVendorErrorAndLeavesTheReplyWhole) {
  const Json document = Json::parse(R"({"error":{"message":"bad key","type":"authentication_error","code":401}})");
  const std::string before = document.dump();
  const auto listing = read_loose<ModelListing>(document);
  ASSERT_TRUE(listing && listing->error);
  EXPECT_EQ(*listing->error->message, "bad key");
  EXPECT_EQ(*listing->error->type, "authentication_error");
  EXPECT_FALSE(listing->error->code);  // a number where a text was expected
  EXPECT_TRUE(listing->error->code.sent);
  EXPECT_EQ(document.dump(), before);
}

TEST(ReplyRecords, WholeReplyHandsTheUsageOnAsItCame) {
  const auto reply = read_loose<WholeReply>(Json::parse(R"({"model":"m","usage":{"prompt_tokens":3},"choices":[]})"));
  ASSERT_TRUE(reply && reply->usage && reply->model);
  EXPECT_EQ(reply->usage->dump(), R"({"prompt_tokens":3})");
  EXPECT_EQ(*reply->model, "m");
  const auto nulled = read_loose<WholeReply>(Json::parse(R"({"model":1,"usage":null})"));
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->model);
  ASSERT_TRUE(nulled->usage);  // kept as the null it was
  EXPECT_TRUE(nulled->usage->is_null());
}

}  // namespace
}  // namespace nuvex::providers
