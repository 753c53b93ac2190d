#pragma once

// Mode "chunks": the sound of a media file cut into consecutive pieces of a
// fixed length, each written as a mono 16 kHz 16-bit WAV file.

#include <cstdint>

#include "media_tool/confine.hpp"
#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"
#include "media_tool/media.hpp"

namespace vestrel {

// The pieces a job cuts: `count` of `length` seconds, the last one shorter.
struct ChunkPlan {
  double length = 0;
  std::int64_t count = 0;
};

// Reads the two numbers and refuses a length that needs more pieces than
// the limit; the caller makes the output folder only once they are good, so
// that a refused job leaves none behind.
Result<ChunkPlan> plan_chunks(const Invocation& job, const MediaFile& media);

// Needs an audio track.
Result<Json> run_chunks(const Invocation& job, MediaFile& media, Json summary, const Fd& folder,
                        const ChunkPlan& plan);

}  // namespace vestrel
