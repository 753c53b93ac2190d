#pragma once

// What the schedule methods share: the checks of a new job's name and
// recipe, the job as a client sees it, and the scheduler's errors as each
// method answers them.

#include <string>
#include <string_view>

#include "acp/result_ext.hpp"
#include "core/recipe/recipe.hpp"
#include "core/scheduler_trait/scheduler_trait.hpp"
#include "jsonrpc/peer.hpp"
#include "protocol_types/custom_requests/schedule.hpp"

namespace nuvex::acp {

// ASCII letters and digits, "-", "_" and the space, at least one of them.
AcpResult<void> validate_schedule_id(std::string_view name);
// The recipe's YAML text once it has passed as a template; invalid params
// with the failure's own text otherwise.
AcpResult<std::string> validate_schedule_recipe(const recipe::Recipe& recipe);
protocol_types::ScheduledJobDto scheduled_job_to_dto(const scheduler::ScheduledJob& job);

// Resource not found with data {"uri": id}: no job has that id.
jsonrpc::ErrorObject schedule_job_not_found(const std::string& id);

// How each method answers a scheduler error: pause and kill; delete and
// unpause; create; update; run-now, which takes a cancelled run as its
// answer "cancelled".
jsonrpc::ErrorObject schedule_state_error(const scheduler::SchedulerError& error);
jsonrpc::ErrorObject schedule_not_found_or_internal(const scheduler::SchedulerError& error);
jsonrpc::ErrorObject create_schedule_error(const scheduler::SchedulerError& error);
jsonrpc::ErrorObject update_schedule_error(const scheduler::SchedulerError& error);
AcpResult<protocol_types::RunScheduleNowResponse> run_schedule_now_error(const scheduler::SchedulerError& error);

}  // namespace nuvex::acp
