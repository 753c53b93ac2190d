#pragma once

// A stable id of this installation: the text of the file "instance_id" in
// the state directory, made once as a random UUID.

#include <string>

namespace nuvex::config::instance_id {

// The file's text without surrounding white space when it holds any other
// text; otherwise a new version-4 UUID, written to the file (parent folders
// made; a failed write leaves the id for this process only). Never fails.
std::string load_or_create();

// `load_or_create` once per process; concurrent first readers wait for the
// one reading.
const std::string& instance_id();

}  // namespace nuvex::config::instance_id
