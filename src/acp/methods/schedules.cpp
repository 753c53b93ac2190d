// The schedule methods: they check what a client asks, hand it to the
// server's job scheduler and turn its jobs and errors into wire records.
// The scheduler keeps and serialises all state; nothing is locked here.

#include <chrono>
#include <optional>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/recipe.hpp"
#include "acp/response_builder.hpp"
#include "acp/schedule.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "acp_sdk/errors.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/otel/posthog.hpp"

namespace nuvex::acp {

namespace {

AcpResult<std::vector<scheduler::ScheduledJob>> list_jobs(scheduler::SchedulerTrait& jobs) {
  auto listed = jobs.list_scheduled_jobs();
  if (!listed) return std::unexpected(internal_error_with_data(listed.error().display()));
  return std::move(*listed);
}

AcpResult<std::optional<scheduler::ScheduledJob>> find_job(scheduler::SchedulerTrait& jobs, std::string_view id) {
  for (auto& job : NUVEX_TRY(list_jobs(jobs)))
    if (job.id == id) return std::optional<scheduler::ScheduledJob>(std::move(job));
  return std::optional<scheduler::ScheduledJob>{};
}

}  // namespace

AcpResult<std::shared_ptr<scheduler::SchedulerTrait>> require_scheduler(const MethodContext& ctx) {
  if (!ctx.scheduler)
    return std::unexpected(acp_sdk::method_not_found(Json("Scheduled recipe execution is not enabled")));
  return ctx.scheduler;
}

AcpResult<custom_records::ListSchedulesResponse> dispatch_list_schedules(const MethodContext& ctx, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::ListSchedulesRequest,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  custom_records::ListSchedulesResponse response;
  for (const auto& job : NUVEX_TRY(list_jobs(*jobs))) response.jobs.push_back(scheduled_job_to_dto(job));
  return response;
}

AcpResult<custom_records::CreateScheduleResponse> dispatch_create_schedule(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::CreateScheduleRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  const std::string name(base::trim_white_space(request.id));
  NUVEX_TRY(validate_schedule_id(name));
  const auto recipe = NUVEX_TRY(recipe_from_dto(std::move(request.recipe)));
  if (recipe.check_for_security_warnings())
    return std::unexpected(invalid_params_with_data(std::string(kHiddenRecipeCharacters)));
  const std::string yaml = NUVEX_TRY(validate_schedule_recipe(recipe));

  scheduler::ScheduledJob job;
  job.id = name;
  job.source = name + ".yaml";
  job.cron = std::move(request.cron);
  const std::filesystem::path source = job.source;
  if (auto added = jobs->add_scheduled_job_with_recipe(std::move(job), yaml, source); !added)
    return std::unexpected(create_schedule_error(added.error()));
  auto created = NUVEX_TRY(find_job(*jobs, name));
  if (!created) return std::unexpected(internal_error_with_data("Schedule not found after creation"));
  return custom_records::CreateScheduleResponse{scheduled_job_to_dto(*created)};
}

AcpResult<custom_records::UpdateScheduleResponse> dispatch_update_schedule(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::UpdateScheduleRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  if (auto updated = jobs->update_schedule(request.schedule_id, request.cron); !updated)
    return std::unexpected(update_schedule_error(updated.error()));
  auto job = NUVEX_TRY(find_job(*jobs, request.schedule_id));
  if (!job) return std::unexpected(internal_error_with_data("Schedule not found after update"));
  return custom_records::UpdateScheduleResponse{scheduled_job_to_dto(*job)};
}

AcpResult<custom_records::EmptyResponse> dispatch_delete_schedule(const MethodContext& ctx, SessionTable&, Connection&,
                                                                  custom_records::DeleteScheduleRequest request,
                                                                  const acp_sdk::ClientConnection&,
                                                                  const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  // The job's stored recipe stays on disk.
  if (auto removed = jobs->remove_scheduled_job(request.schedule_id, false); !removed)
    return std::unexpected(schedule_not_found_or_internal(removed.error()));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_pause_schedule(const MethodContext& ctx, SessionTable&, Connection&,
                                                                 custom_records::PauseScheduleRequest request,
                                                                 const acp_sdk::ClientConnection&,
                                                                 const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  if (auto paused = jobs->pause_schedule(request.schedule_id); !paused)
    return std::unexpected(schedule_state_error(paused.error()));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_unpause_schedule(const MethodContext& ctx, SessionTable&, Connection&,
                                                                   custom_records::UnpauseScheduleRequest request,
                                                                   const acp_sdk::ClientConnection&,
                                                                   const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  if (auto resumed = jobs->unpause_schedule(request.schedule_id); !resumed)
    return std::unexpected(schedule_not_found_or_internal(resumed.error()));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::RunScheduleNowResponse> dispatch_run_schedule_now(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::RunScheduleNowRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  // Blocks for the whole run; other requests go on being served meanwhile.
  auto ran = jobs->run_now(request.schedule_id);
  if (!ran) return run_schedule_now_error(ran.error());
  return custom_records::RunScheduleNowResponse{protocol_types::RunScheduleNowStatus::Completed, std::move(*ran)};
}

AcpResult<custom_records::ListScheduleSessionsResponse> dispatch_list_schedule_sessions(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::ListScheduleSessionsRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  auto sessions = jobs->sessions(request.schedule_id, static_cast<std::size_t>(request.limit));
  if (!sessions)
    return std::unexpected(
        internal_error_with_data("Failed to fetch schedule sessions: " + sessions.error().display()));
  custom_records::ListScheduleSessionsResponse response;
  response.sessions.reserve(sessions->size());
  for (const auto& [id, session] : *sessions)
    response.sessions.push_back(response_builder::build_session_info(session));
  return response;
}

AcpResult<custom_records::InspectRunningJobResponse> dispatch_inspect_running_job(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::InspectRunningJobRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  auto job = NUVEX_TRY(find_job(*jobs, request.job_id));
  if (!job) return std::unexpected(schedule_job_not_found(request.job_id));
  custom_records::InspectRunningJobResponse response;
  if (!job->currently_running) return response;
  response.running = true;
  response.session_id = job->current_session_id;
  if (job->process_start_time) {
    response.job_start_time = base::format_rfc3339_utc_offset(*job->process_start_time);
    const auto elapsed = std::chrono::system_clock::now() - *job->process_start_time;
    response.running_duration_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  }
  return response;
}

AcpResult<custom_records::KillRunningJobResponse> dispatch_kill_running_job(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::KillRunningJobRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  if (auto killed = jobs->kill_running_job(request.job_id); !killed)
    return std::unexpected(schedule_state_error(killed.error()));
  return custom_records::KillRunningJobResponse{"Successfully killed running job '" + request.job_id + "'"};
}

AcpResult<custom_records::EmptyResponse> dispatch_schedule_recipe(const MethodContext& ctx, SessionTable&, Connection&,
                                                                  custom_records::ScheduleRecipeRequest request,
                                                                  const acp_sdk::ClientConnection&,
                                                                  const base::CancellationToken&) {
  const auto jobs = NUVEX_TRY(require_scheduler(ctx));
  const auto path = NUVEX_TRY(resolve_recipe_path_by_id(ctx, request.id));
  if (auto scheduled = jobs->schedule_recipe(path, std::move(request.cron_schedule)); !scheduled) {
    const std::string text = scheduled.error().display();
    base::log::error("Failed to schedule recipe: " + text);
    otel::posthog::emit_error("recipe_schedule", text);
    return std::unexpected(internal_error_with_data("Failed to schedule recipe: " + text));
  }
  return custom_records::EmptyResponse{};
}

}  // namespace nuvex::acp
