#pragma once

// Opening one local audio or video file inside the project root, the media
// summary every media mode starts from, and the output folders and files of
// those modes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_tool/confine.hpp"
#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace vestrel {

// The demuxer that reads files with `path`'s extension (any case), which is
// also the only one allowed to; none for an extension not accepted.
std::optional<std::string> demuxer_for(std::string_view path);

// A media file opened from its descriptor. FFmpeg reads through the
// descriptor alone: no protocol, no other demuxer and no nested open can reach
// another file.
class MediaFile {
 public:
  // "Unsupported local media container" for an extension not accepted.
  static Result<MediaFile> open(Fd fd, std::string_view path);
  MediaFile(MediaFile&& other) noexcept;
  MediaFile& operator=(MediaFile&&) = delete;
  MediaFile(const MediaFile&) = delete;
  ~MediaFile();

  AVFormatContext* context() const { return context_; }
  // Seconds; checked to lie in (0, 86400].
  double duration() const { return duration_; }
  // Stream indexes of the pictures (cover art excluded) and of the sound.
  const std::vector<int>& video() const { return video_; }
  const std::vector<int>& audio() const { return audio_; }
  // Seconds of the container's own start, subtracted from stream times.
  double start() const { return start_; }

  // Back to the first packet.
  Result<void> rewind();

 private:
  MediaFile() = default;

  Fd fd_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* context_ = nullptr;
  double duration_ = 0;
  double start_ = 0;
  std::vector<int> video_;
  std::vector<int> audio_;
};

// `value` ticks of `base` in seconds.
double seconds_of(std::int64_t value, AVRational base);

// The text FFmpeg gives for an error code.
std::string av_error_text(int code);

// The largest picture a video decoder is let allocate, as large as the
// largest image the tool takes.
inline constexpr long long kPicturePixels = 50000000;

// `codec` given `parameters` and opened with `decoder`, its pictures bounded
// by kPicturePixels: a file that declares a larger one, in its container or
// later in its stream, fails at once rather than have frames of that size
// allocated.
Result<void> open_video_decoder(AVCodecContext* codec, const AVCodec* decoder, const AVCodecParameters* parameters);

// The step of a decode loop after avcodec_receive_frame answered `received`
// (anything but a frame): the decoder gets the next packet of stream `index`,
// or is told the file has ended, which sets `draining`. False once no frame
// can come any more. Damaged packets are passed over, as players do.
Result<bool> feed_decoder(int received, AVFormatContext* context, AVCodecContext* codec, AVPacket* packet, int index,
                          bool& draining);

// The output folder of argument 4, made below the root with mode 0700; the
// job has its six arguments.
Result<Fd> output_folder(const Invocation& job);

// Whether `name` is taken in `folder` (by anything, a link included).
bool output_taken(const Fd& folder, std::string_view name);

// `bytes` written as the new file `name` in `folder` (mode 0600); "Output
// exists" when the name is taken, and no file left behind when the write
// fails.
Result<void> write_output(const Fd& folder, std::string_view name, std::string_view bytes);

}  // namespace vestrel
