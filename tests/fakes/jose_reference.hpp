#pragma once

// Keys and tokens minted by the reference JOSE library (npm jose, run by
// tests/fakes/jose_mint.mjs): the public key set and the named tokens over
// `claims`, as that script describes them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/process.hpp"

namespace nuvex::fakes {

inline base::Json jose_reference_tokens(const base::Json& claims) {
  base::ProcessSpec spec;
  spec.program = "node";
  spec.args = {(std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "jose_mint.mjs").string()};
  spec.env_set = {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"CLAIMS", claims.dump()}};
  spec.timeout = std::chrono::seconds(60);
  auto out = base::run_process(spec);
  if (!out || out->status.code != 0) {
    ADD_FAILURE() << (out ? out->stderr_data : out.error().full_message());
    return base::Json::object();
  }
  return base::Json::parse(out->stdout_data);
}

}  // namespace nuvex::fakes
