#pragma once

// The entry of the program: one mode, a project root and its paths in; one
// JSON object on standard output or one failure line on standard error out.

#include <string>
#include <vector>

#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"

namespace vestrel {

// One job: the result object, or why there is none.
Result<Json> run(std::vector<std::string> args, std::string program);

// Runs the job named by the command line and writes its result or its
// failure line; the process's exit status.
int main(int argc, char** argv);

}  // namespace vestrel
