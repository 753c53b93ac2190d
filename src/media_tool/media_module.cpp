#include <utility>

#include "media_tool/assemble.hpp"
#include "media_tool/chunks.hpp"
#include "media_tool/frames.hpp"
#include "media_tool/media.hpp"
#include "media_tool/modules.hpp"

namespace vestrel {

namespace {

// The media modes, from the opened input onwards.
Result<Json> run_media(const Invocation& job, Fd input) {
  MediaFile media = VESTREL_TRY(MediaFile::open(std::move(input), job.input));
  Json summary = Json::object();
  summary["source"] = job.input;
  summary["duration"] = media.duration();
  summary["video"] = !media.video().empty();
  summary["audio"] = !media.audio().empty();
  const std::string& mode = job.args[0];
  if (mode == "inspect") return summary;

  if (job.args.size() != 6) return fail("Expected output and two numeric bounds");

  const bool chunks = mode == "chunks";
  // A missing track is told before the numbers are read, once the output
  // folder is made.
  if (chunks ? media.audio().empty() : media.video().empty()) {
    VESTREL_TRY(output_folder(job));
    return fail(chunks ? "Audio track required" : "Video track required");
  }
  // Numbers that refuse the job refuse it before the folder is made, so that
  // the refusal leaves nothing behind.
  if (chunks) {
    const ChunkPlan plan = VESTREL_TRY(plan_chunks(job, media));
    Fd folder = VESTREL_TRY(output_folder(job));
    return run_chunks(job, media, std::move(summary), folder, plan);
  }
  const FramePlan plan = VESTREL_TRY(plan_frames(job, media, mode == "events"));
  Fd folder = VESTREL_TRY(output_folder(job));
  return run_frames(job, media, std::move(summary), folder, plan);
}

}  // namespace

}  // namespace vestrel

const vestrel::MediaModule vestrel_media_module{
    vestrel::run_media, vestrel::run_assemble};
