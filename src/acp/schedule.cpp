// The checks, the job record and the error mappings of the schedule
// methods.

#include "acp/schedule.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "acp_sdk/errors.hpp"
#include "base/time.hpp"
#include "core/recipe/validate_recipe.hpp"

namespace nuvex::acp {

namespace {

using Kind = scheduler::SchedulerError::Kind;

}  // namespace

jsonrpc::ErrorObject schedule_job_not_found(const std::string& id) {
  return acp_sdk::resource_not_found(base::Json{{"uri", id}});
}

AcpResult<void> validate_schedule_id(std::string_view name) {
  const bool allowed = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ' ';
  });
  if (!allowed)
    return std::unexpected(invalid_params_with_data(
        "Schedule name must use only alphanumeric characters, hyphens, underscores, or spaces"));
  return {};
}

AcpResult<std::string> validate_schedule_recipe(const recipe::Recipe& recipe) {
  auto yaml = recipe.to_yaml();
  if (!yaml) return std::unexpected(invalid_params_with_data(yaml.error().message()));
  auto parsed = recipe::validate_recipe_template(*yaml, std::nullopt);
  if (!parsed) return std::unexpected(invalid_params_with_data(parsed.error().message()));
  (void)std::move(*parsed).into_recipe();
  return std::move(*yaml);
}

protocol_types::ScheduledJobDto scheduled_job_to_dto(const scheduler::ScheduledJob& job) {
  protocol_types::ScheduledJobDto dto;
  dto.id = job.id;
  dto.source = job.source;
  dto.cron = job.cron;
  if (job.last_run) dto.last_run = base::format_rfc3339_utc_offset(*job.last_run);
  dto.currently_running = job.currently_running;
  dto.paused = job.paused;
  dto.current_session_id = job.current_session_id;
  if (job.process_start_time) dto.job_start_time = base::format_rfc3339_utc_offset(*job.process_start_time);
  return dto;
}

jsonrpc::ErrorObject schedule_state_error(const scheduler::SchedulerError& error) {
  switch (error.kind()) {
    case Kind::JobNotFound: return schedule_job_not_found(error.text());
    case Kind::OperationError: return invalid_params_with_data(error.text());
    default: return internal_error_with_data(error.display());
  }
}

jsonrpc::ErrorObject schedule_not_found_or_internal(const scheduler::SchedulerError& error) {
  if (error.kind() == Kind::JobNotFound) return schedule_job_not_found(error.text());
  return internal_error_with_data(error.display());
}

jsonrpc::ErrorObject create_schedule_error(const scheduler::SchedulerError& error) {
  switch (error.kind()) {
    case Kind::JobIdExists: return invalid_params_with_data("Job ID already exists: " + error.text());
    case Kind::RecipeLoadError: return invalid_params_with_data("Recipe load error: " + error.text());
    case Kind::CronParseError: return invalid_params_with_data("Invalid cron expression: " + error.text());
    default: return internal_error_with_data("Error creating schedule: " + error.display());
  }
}

jsonrpc::ErrorObject update_schedule_error(const scheduler::SchedulerError& error) {
  switch (error.kind()) {
    case Kind::JobNotFound: return schedule_job_not_found(error.text());
    case Kind::CronParseError: return invalid_params_with_data("Invalid cron expression: " + error.text());
    case Kind::OperationError: return invalid_params_with_data(error.text());
    default: return internal_error_with_data(error.display());
  }
}

AcpResult<protocol_types::RunScheduleNowResponse> run_schedule_now_error(const scheduler::SchedulerError& error) {
  if (error.kind() == Kind::JobNotFound) return std::unexpected(schedule_job_not_found(error.text()));
  if (error.kind() == Kind::OperationError && error.text().find("was successfully cancelled") != std::string::npos)
    return protocol_types::RunScheduleNowResponse{protocol_types::RunScheduleNowStatus::Cancelled, std::nullopt};
  return std::unexpected(internal_error_with_data("Error running schedule: " + error.display()));
}

}  // namespace nuvex::acp
