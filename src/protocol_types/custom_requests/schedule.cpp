#include "protocol_types/custom_requests/schedule.hpp"

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kJob = codec::record<ScheduledJobDto>(
    "ScheduledJobDto", codec::required("id", &ScheduledJobDto::id), codec::required("source", &ScheduledJobDto::source),
    codec::required("cron", &ScheduledJobDto::cron), codec::optional("lastRun", &ScheduledJobDto::last_run),
    codec::required("currentlyRunning", &ScheduledJobDto::currently_running),
    codec::required("paused", &ScheduledJobDto::paused),
    codec::optional("currentSessionId", &ScheduledJobDto::current_session_id),
    codec::optional("jobStartTime", &ScheduledJobDto::job_start_time));

constexpr auto kList = codec::record<ListSchedulesRequest>("ListSchedulesRequest");
constexpr auto kCreate = codec::record<CreateScheduleRequest>(
    "CreateScheduleRequest", codec::required("id", &CreateScheduleRequest::id),
    codec::required("recipe", &CreateScheduleRequest::recipe), codec::required("cron", &CreateScheduleRequest::cron));
constexpr auto kUpdate = codec::record<UpdateScheduleRequest>(
    "UpdateScheduleRequest", codec::required("scheduleId", &UpdateScheduleRequest::schedule_id),
    codec::required("cron", &UpdateScheduleRequest::cron));
constexpr auto kDelete = codec::record<DeleteScheduleRequest>(
    "DeleteScheduleRequest", codec::required("scheduleId", &DeleteScheduleRequest::schedule_id));
constexpr auto kPause = codec::record<PauseScheduleRequest>(
    "PauseScheduleRequest", codec::required("scheduleId", &PauseScheduleRequest::schedule_id));
constexpr auto kUnpause = codec::record<UnpauseScheduleRequest>(
    "UnpauseScheduleRequest", codec::required("scheduleId", &UnpauseScheduleRequest::schedule_id));
constexpr auto kRunNow = codec::record<RunScheduleNowRequest>(
    "RunScheduleNowRequest", codec::required("scheduleId", &RunScheduleNowRequest::schedule_id));
constexpr auto kSessions = codec::record<ListScheduleSessionsRequest>(
    "ListScheduleSessionsRequest", codec::required("scheduleId", &ListScheduleSessionsRequest::schedule_id),
    codec::required("limit", &ListScheduleSessionsRequest::limit));
constexpr auto kInspect = codec::record<InspectRunningJobRequest>(
    "InspectRunningJobRequest", codec::required("jobId", &InspectRunningJobRequest::job_id));
constexpr auto kKill = codec::record<KillRunningJobRequest>("KillRunningJobRequest",
                                                            codec::required("jobId", &KillRunningJobRequest::job_id));

constexpr auto kListResponse = codec::record<ListSchedulesResponse>(
    "ListSchedulesResponse", codec::required("jobs", &ListSchedulesResponse::jobs));
constexpr auto kCreateResponse = codec::record<CreateScheduleResponse>(
    "CreateScheduleResponse", codec::required("job", &CreateScheduleResponse::job));
constexpr auto kUpdateResponse = codec::record<UpdateScheduleResponse>(
    "UpdateScheduleResponse", codec::required("job", &UpdateScheduleResponse::job));
constexpr auto kRunStatuses = codec::choices<RunScheduleNowStatus>(
    {{"completed", RunScheduleNowStatus::Completed}, {"cancelled", RunScheduleNowStatus::Cancelled}});
constexpr auto kRunNowResponse = codec::record<RunScheduleNowResponse>(
    "RunScheduleNowResponse", codec::required("status", &RunScheduleNowResponse::status),
    codec::optional("sessionId", &RunScheduleNowResponse::session_id));
constexpr auto kSessionsResponse = codec::record<ListScheduleSessionsResponse>(
    "ListScheduleSessionsResponse", codec::required("sessions", &ListScheduleSessionsResponse::sessions));
constexpr auto kInspectResponse = codec::record<InspectRunningJobResponse>(
    "InspectRunningJobResponse", codec::required("running", &InspectRunningJobResponse::running),
    codec::optional("sessionId", &InspectRunningJobResponse::session_id),
    codec::optional("jobStartTime", &InspectRunningJobResponse::job_start_time),
    codec::optional("runningDurationSeconds", &InspectRunningJobResponse::running_duration_seconds));
constexpr auto kKillResponse = codec::record<KillRunningJobResponse>(
    "KillRunningJobResponse", codec::required("message", &KillRunningJobResponse::message));

}  // namespace

NUVEX_WIRE_TABLE(ScheduledJobDto, kJob)
NUVEX_WIRE_TABLE(ListSchedulesRequest, kList)
NUVEX_WIRE_TABLE(CreateScheduleRequest, kCreate)
NUVEX_WIRE_TABLE(UpdateScheduleRequest, kUpdate)
NUVEX_WIRE_TABLE(DeleteScheduleRequest, kDelete)
NUVEX_WIRE_TABLE(PauseScheduleRequest, kPause)
NUVEX_WIRE_TABLE(UnpauseScheduleRequest, kUnpause)
NUVEX_WIRE_TABLE(RunScheduleNowRequest, kRunNow)
NUVEX_WIRE_TABLE(ListScheduleSessionsRequest, kSessions)
NUVEX_WIRE_TABLE(InspectRunningJobRequest, kInspect)
NUVEX_WIRE_TABLE(KillRunningJobRequest, kKill)
NUVEX_WIRE_TABLE(ListSchedulesResponse, kListResponse)
NUVEX_WIRE_TABLE(CreateScheduleResponse, kCreateResponse)
NUVEX_WIRE_TABLE(UpdateScheduleResponse, kUpdateResponse)
NUVEX_WIRE_CHOICES(RunScheduleNowStatus, kRunStatuses)
NUVEX_WIRE_TABLE(RunScheduleNowResponse, kRunNowResponse)
NUVEX_WIRE_TABLE(ListScheduleSessionsResponse, kSessionsResponse)
NUVEX_WIRE_TABLE(InspectRunningJobResponse, kInspectResponse)
NUVEX_WIRE_TABLE(KillRunningJobResponse, kKillResponse)

Json to_log_json(const CreateScheduleRequest& request) {
  Json out = to_json(request);
  out["recipe"] = to_log_json(request.recipe);
  return out;
}

}  // namespace nuvex::protocol_types
