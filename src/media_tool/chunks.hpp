#pragma once

// Mode "chunks": the sound of a media file cut into consecutive pieces of a
// fixed length, each written as a mono 16 kHz 16-bit WAV file.

#include "media_tool/confine.hpp"
#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"
#include "media_tool/media.hpp"

namespace vestrel {

Result<Json> run_chunks(const Invocation& job, MediaFile& media, Json summary, const Fd& folder);

}  // namespace vestrel
