#include "protocol_types/custom_requests/schedule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/golden.hpp"

namespace nuvex::protocol_types {
namespace {

using golden::refusal;
using golden::round_trip;
using golden::written;

TEST(ScheduleRecords, RequestsReadAndRefuseWithTheReadersText) {
  EXPECT_EQ(round_trip<ListScheduleSessionsRequest>(R"({"limit":3,"scheduleId":"s"})"),
            R"({"scheduleId":"s","limit":3})");
  EXPECT_EQ(round_trip<UpdateScheduleRequest>(R"(["s","0 * * * *"])"), R"({"scheduleId":"s","cron":"0 * * * *"})");
  EXPECT_EQ(round_trip<ListSchedulesRequest>("{}"), "{}");
  EXPECT_EQ(round_trip<CreateScheduleRequest>(R"({"id":"j","cron":"@daily","recipe":{"title":"T","description":"D"}})"),
            R"({"id":"j","recipe":{"version":"1.0.0","title":"T","description":"D"},"cron":"@daily"})");

  EXPECT_EQ(refusal<ListScheduleSessionsRequest>(R"({"scheduleId":"s"})"), "missing field `limit`");
  EXPECT_EQ(refusal<CreateScheduleRequest>(R"({"id":"j","cron":"@daily","recipe":{"description":"D"}})"),
            "missing field `title`");
  EXPECT_EQ(refusal<KillRunningJobRequest>("{}"), "missing field `jobId`");
  EXPECT_EQ(refusal<ListScheduleSessionsRequest>(R"({"scheduleId":"s","limit":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
}

TEST(ScheduleRecords, ResponsesLeaveOutWhatIsAbsent) {
  ScheduledJobDto idle{"j", "/r/j.yaml", "@daily", std::nullopt, false, true, std::nullopt, std::nullopt};
  EXPECT_EQ(written(idle), R"({"id":"j","source":"/r/j.yaml","cron":"@daily","currentlyRunning":false,"paused":true})");
  ScheduledJobDto busy{"j", "/r/j.yaml", "@daily", "2026-01-01T00:00:00Z", true, false, "s1", "2026-01-02T00:00:00Z"};
  EXPECT_EQ(
      written(CreateScheduleResponse{busy}),
      R"({"job":{"id":"j","source":"/r/j.yaml","cron":"@daily","lastRun":"2026-01-01T00:00:00Z",)"
      R"("currentlyRunning":true,"paused":false,"currentSessionId":"s1","jobStartTime":"2026-01-02T00:00:00Z"}})");

  EXPECT_EQ(written(InspectRunningJobResponse{}), R"({"running":false})");
  EXPECT_EQ(written(InspectRunningJobResponse{true, "s1", "t", 42}),
            R"({"running":true,"sessionId":"s1","jobStartTime":"t","runningDurationSeconds":42})");
  EXPECT_EQ(written(RunScheduleNowResponse{RunScheduleNowStatus::Cancelled, std::nullopt}),
            R"({"status":"cancelled"})");
  EXPECT_EQ(written(RunScheduleNowResponse{RunScheduleNowStatus::Completed, "s2"}),
            R"({"status":"completed","sessionId":"s2"})");
  EXPECT_EQ(written(KillRunningJobResponse{"Killed"}), R"({"message":"Killed"})");
  EXPECT_EQ(round_trip<ListScheduleSessionsResponse>(R"({"sessions":[{"sessionId":"s1","cwd":"/w","title":"T"}]})"),
            R"({"sessions":[{"sessionId":"s1","cwd":"/w","title":"T"}]})");
}

TEST(ScheduleRecords, LogFormHidesTheRecipesExtensionSecrets) {
  auto request = base::read_json_text<CreateScheduleRequest>(
      R"({"id":"j","cron":"@daily","recipe":{"title":"T","description":"D",)"
      R"("extensions":[{"type":"stdio","name":"s","cmd":"x","envs":{"GITHUB_TOKEN":"ghp"}}]}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(base::to_compact(to_log_json(*request)),
            R"({"id":"j","recipe":{"version":"1.0.0","title":"T","description":"D","extensions":[)"
            R"({"type":"stdio","name":"s","cmd":"x","envs":{"GITHUB_TOKEN":"***"}}]},"cron":"@daily"})");
}

}  // namespace
}  // namespace nuvex::protocol_types
