#pragma once

// The request and response records of the custom methods that list, create,
// change, pause, run and inspect scheduled recipe jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp_sdk/types/session.hpp"
#include "base/record.hpp"
#include "protocol_types/custom_requests/recipe.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

using base::Json;

struct ScheduledJobDto {
  std::string id{};
  // Where the job's recipe is stored.
  std::string source{};
  std::string cron{};
  std::optional<std::string> last_run{};
  bool currently_running = false;
  bool paused = false;
  std::optional<std::string> current_session_id{};
  std::optional<std::string> job_start_time{};
  bool operator==(const ScheduledJobDto&) const = default;
};

struct ListSchedulesRequest {
  bool operator==(const ListSchedulesRequest&) const = default;
};
struct CreateScheduleRequest {
  std::string id{};
  RecipeDto recipe{};
  std::string cron{};
  bool operator==(const CreateScheduleRequest&) const = default;
};
struct UpdateScheduleRequest {
  std::string schedule_id{};
  std::string cron{};
  bool operator==(const UpdateScheduleRequest&) const = default;
};
struct DeleteScheduleRequest {
  std::string schedule_id{};
  bool operator==(const DeleteScheduleRequest&) const = default;
};
struct PauseScheduleRequest {
  std::string schedule_id{};
  bool operator==(const PauseScheduleRequest&) const = default;
};
struct UnpauseScheduleRequest {
  std::string schedule_id{};
  bool operator==(const UnpauseScheduleRequest&) const = default;
};
struct RunScheduleNowRequest {
  std::string schedule_id{};
  bool operator==(const RunScheduleNowRequest&) const = default;
};
struct ListScheduleSessionsRequest {
  std::string schedule_id{};
  std::uint64_t limit = 0;
  bool operator==(const ListScheduleSessionsRequest&) const = default;
};
struct InspectRunningJobRequest {
  std::string job_id{};
  bool operator==(const InspectRunningJobRequest&) const = default;
};
struct KillRunningJobRequest {
  std::string job_id{};
  bool operator==(const KillRunningJobRequest&) const = default;
};

struct ListSchedulesResponse {
  std::vector<ScheduledJobDto> jobs{};
  bool operator==(const ListSchedulesResponse&) const = default;
};
struct CreateScheduleResponse {
  ScheduledJobDto job{};
  bool operator==(const CreateScheduleResponse&) const = default;
};
struct UpdateScheduleResponse {
  ScheduledJobDto job{};
  bool operator==(const UpdateScheduleResponse&) const = default;
};

enum class RunScheduleNowStatus { Completed, Cancelled };

struct RunScheduleNowResponse {
  RunScheduleNowStatus status = RunScheduleNowStatus::Completed;
  std::optional<std::string> session_id{};
  bool operator==(const RunScheduleNowResponse&) const = default;
};
struct ListScheduleSessionsResponse {
  std::vector<acp_sdk::SessionInfo> sessions{};
  bool operator==(const ListScheduleSessionsResponse&) const = default;
};
struct InspectRunningJobResponse {
  bool running = false;
  std::optional<std::string> session_id{};
  std::optional<std::string> job_start_time{};
  std::optional<std::int64_t> running_duration_seconds{};
  bool operator==(const InspectRunningJobResponse&) const = default;
};
struct KillRunningJobResponse {
  std::string message{};
  bool operator==(const KillRunningJobResponse&) const = default;
};

// Keys in camel case, in member order.
NUVEX_WIRE_RECORD(ScheduledJobDto);
NUVEX_WIRE_RECORD(ListSchedulesRequest);
NUVEX_WIRE_RECORD(CreateScheduleRequest);
NUVEX_WIRE_RECORD(UpdateScheduleRequest);
NUVEX_WIRE_RECORD(DeleteScheduleRequest);
NUVEX_WIRE_RECORD(PauseScheduleRequest);
NUVEX_WIRE_RECORD(UnpauseScheduleRequest);
NUVEX_WIRE_RECORD(RunScheduleNowRequest);
NUVEX_WIRE_RECORD(ListScheduleSessionsRequest);
NUVEX_WIRE_RECORD(InspectRunningJobRequest);
NUVEX_WIRE_RECORD(KillRunningJobRequest);
NUVEX_WIRE_RECORD(ListSchedulesResponse);
NUVEX_WIRE_RECORD(CreateScheduleResponse);
NUVEX_WIRE_RECORD(UpdateScheduleResponse);
NUVEX_WIRE_RECORD(RunScheduleNowResponse);
NUVEX_WIRE_RECORD(ListScheduleSessionsResponse);
NUVEX_WIRE_RECORD(InspectRunningJobResponse);
NUVEX_WIRE_RECORD(KillRunningJobResponse);
NUVEX_WIRE_RECORD(RunScheduleNowStatus);

// The request with its recipe's extension secrets shown as "***", for logs.
Json to_log_json(const CreateScheduleRequest& request);

}  // namespace nuvex::protocol_types
