#pragma once

// Modes "frames" and "events": still pictures of a video at regular times, or
// at the times where its picture changes, written as JPEG files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media_tool/confine.hpp"
#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"
#include "media_tool/media.hpp"
#include "media_tool/picture.hpp"

namespace vestrel {

// How far apart two scene samples are, from 0 (the same) to 1.
double scene_delta(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// `picture` scaled onto 32 x 18 RGBA pixels, the measure's sample.
std::vector<std::uint8_t> scene_sample(const Picture& picture);

// The largest size of the same proportions as `width` x `height` that fits
// in 1280 x 720, never enlarged.
std::pair<int, int> fit_size(int width, int height);

// `picture` turned by a quarter turn clockwise `quarters` times.
Picture turn(const Picture& picture, int quarters);

// An absolute path as a file URL text.
std::string file_url(std::string_view path);

// What a job of "frames" ("events" when `events`) takes from the video's
// length and its two numbers: candidate i is asked for at step x i.
struct FramePlan {
  double step = 0;
  std::size_t requested = 0;
  std::size_t count = 0;
  bool events = false;
};

// Reads the two numbers; the caller makes the output folder only once they
// are good, so that a refused job leaves none behind.
Result<FramePlan> plan_frames(const Invocation& job, const MediaFile& media, bool events);

// Needs a video track.
Result<Json> run_frames(const Invocation& job, MediaFile& media, Json summary, const Fd& folder,
                        const FramePlan& plan);

}  // namespace vestrel
