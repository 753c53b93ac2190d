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

  Fd folder = VESTREL_TRY(output_folder(job));
  if (mode == "chunks") return run_chunks(job, media, std::move(summary), folder);
  return run_frames(job, media, std::move(summary), folder, mode == "events");
}

}  // namespace

}  // namespace vestrel

const vestrel::MediaModule vestrel_media_module{
    vestrel::run_media, vestrel::run_assemble};
