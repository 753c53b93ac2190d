#include "media_tool/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "media_tool/read_input.hpp"

namespace vestrel {

namespace {

constexpr int kIoBuffer = 1 << 16;

int read_fd(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// Every file a demuxer would open besides the input (data references,
// playlists, segments) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }


// The longest stream's length by its packets, for files whose length the
// demuxer only guessed from the bit rate or does not know: their durations
// summed, or the span of their times where packets carry no duration.
Result<double> packet_duration(AVFormatContext* context) {
  struct Span {
    std::int64_t sum = 0;
    std::int64_t first = AV_NOPTS_VALUE;
    std::int64_t end = AV_NOPTS_VALUE;
  };
  std::vector<Span> spans(context->nb_streams);
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return fail(av_error_text(AVERROR(ENOMEM)));
  int ret = 0;
  while ((ret = av_read_frame(context, packet)) >= 0) {
    Span& span = spans[static_cast<std::size_t>(packet->stream_index)];
    if (packet->duration > 0) span.sum += packet->duration;
    if (packet->pts != AV_NOPTS_VALUE) {
      if (span.first == AV_NOPTS_VALUE || packet->pts < span.first) span.first = packet->pts;
      span.end = std::max(span.end, packet->pts + std::max<std::int64_t>(packet->duration, 0));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (ret != AVERROR_EOF) return fail(av_error_text(ret));
  double longest = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const Span& span = spans[i];
    const std::int64_t ticks = span.sum > 0 || span.first == AV_NOPTS_VALUE ? span.sum : span.end - span.first;
    longest = std::max(longest, seconds_of(ticks, context->streams[i]->time_base));
  }
  return longest;
}

}  // namespace

double seconds_of(std::int64_t value, AVRational base) {
  // Multiplied before dividing, so that whole seconds come out whole.
  return static_cast<double>(value) * base.num / base.den;
}

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) != 0) return "Media error " + std::to_string(code);
  return text;
}

namespace {

std::string picture_bound_text() {
  return "Video picture exceeds " + std::to_string(kPicturePixels) + " pixels or is invalid";
}

// A decoder's failure. FFmpeg refuses a picture past the bound as an
// invalid argument, the answer a video decoder fed packets gives for a
// picture size it cannot take.
std::string decode_error_text(const AVCodecContext* codec, int code) {
  if (codec->codec_type == AVMEDIA_TYPE_VIDEO && code == AVERROR(EINVAL)) return picture_bound_text();
  return av_error_text(code);
}

}  // namespace

Result<void> open_video_decoder(AVCodecContext* codec, const AVCodec* decoder, const AVCodecParameters* parameters) {
  if (parameters->width > 0 && parameters->height > 0 &&
      static_cast<long long>(parameters->width) * parameters->height > kPicturePixels)
    return fail(picture_bound_text());
  int ret = avcodec_parameters_to_context(codec, parameters);
  codec->max_pixels = kPicturePixels;
  if (ret >= 0) ret = avcodec_open2(codec, decoder, nullptr);
  if (ret < 0) return fail(av_error_text(ret));
  return {};
}

Result<bool> feed_decoder(int received, AVFormatContext* context, AVCodecContext* codec, AVPacket* packet, int index,
                          bool& draining) {
  if (received == AVERROR_EOF) return false;
  if (received != AVERROR(EAGAIN) && received != AVERROR_INVALIDDATA) return fail(decode_error_text(codec, received));
  if (draining) return false;
  int ret = av_read_frame(context, packet);
  if (ret == AVERROR_EOF) {
    draining = true;
    ret = avcodec_send_packet(codec, nullptr);
    if (ret < 0 && ret != AVERROR_EOF && ret != AVERROR_INVALIDDATA) return fail(decode_error_text(codec, ret));
    return true;
  }
  if (ret < 0) return fail(av_error_text(ret));
  if (packet->stream_index == index) ret = avcodec_send_packet(codec, packet);
  av_packet_unref(packet);
  if (ret < 0 && ret != AVERROR_INVALIDDATA) return fail(decode_error_text(codec, ret));
  return true;
}

std::optional<std::string> demuxer_for(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  if (ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "m4a") return "mov";
  if (ext == "wav") return "wav";
  if (ext == "mp3") return "mp3";
  if (ext == "aiff" || ext == "aif") return "aiff";
  if (ext == "caf") return "caf";
  if (ext == "webm") return "matroska";
  if (ext == "ogg") return "ogg";
  return std::nullopt;
}

MediaFile::MediaFile(MediaFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      io_(std::exchange(other.io_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      duration_(other.duration_),
      start_(other.start_),
      video_(std::move(other.video_)),
      audio_(std::move(other.audio_)) {
  // The read callbacks hold the address of the descriptor, which moved.
  if (io_ != nullptr) io_->opaque = &fd_;
}

MediaFile::~MediaFile() {
  if (context_ != nullptr) avformat_close_input(&context_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

Result<MediaFile> MediaFile::open(Fd fd, std::string_view path) {
  const auto demuxer = demuxer_for(path);
  if (!demuxer) return fail("Unsupported local media container");
  av_log_set_level(AV_LOG_QUIET);

  MediaFile file;
  file.fd_ = std::move(fd);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  file.io_ = avio_alloc_context(buffer, kIoBuffer, 0, &file.fd_, read_fd, nullptr, seek_fd);
  if (file.io_ == nullptr) {
    av_free(buffer);
    return fail(av_error_text(AVERROR(ENOMEM)));
  }
  file.context_ = avformat_alloc_context();
  if (file.context_ == nullptr) return fail(av_error_text(AVERROR(ENOMEM)));
  file.context_->pb = file.io_;
  file.context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  file.context_->io_open = refuse_nested_open;

  const AVInputFormat* format = av_find_input_format(demuxer->c_str());
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", demuxer->c_str(), 0);
  if (*demuxer == "mov") av_dict_set(&options, "enable_drefs", "0", 0);
  int ret = avformat_open_input(&file.context_, nullptr, format, &options);
  av_dict_free(&options);
  if (ret < 0) return fail(av_error_text(ret));  // the context is freed on failure
  // Finding the streams' details decodes their first pictures, with
  // decoders of its own that are held to the same bound as the jobs' ones.
  std::vector<AVDictionary*> probing(file.context_->nb_streams, nullptr);
  for (AVDictionary*& o : probing) av_dict_set(&o, "max_pixels", std::to_string(kPicturePixels).c_str(), 0);
  ret = avformat_find_stream_info(file.context_, probing.empty() ? nullptr : probing.data());
  for (AVDictionary*& o : probing) av_dict_free(&o);
  if (ret < 0) return fail(av_error_text(ret));

  AVFormatContext* c = file.context_;
  // A negative start (sound primed before the first picture) is not moved
  // into the pictures' times.
  if (c->start_time != AV_NOPTS_VALUE) file.start_ = std::max(0.0, seconds_of(c->start_time, AV_TIME_BASE_Q));
  // The container's length, else the longest stream's; measured from the
  // packets when the demuxer only guessed it from the bit rate or has none.
  double duration = std::nan("");
  const bool guessed = c->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  if (c->duration != AV_NOPTS_VALUE && !guessed) {
    duration = seconds_of(c->duration, AV_TIME_BASE_Q);
  } else if (!guessed) {
    for (unsigned i = 0; i < c->nb_streams; ++i) {
      const AVStream* s = c->streams[i];
      if (s->duration != AV_NOPTS_VALUE)
        duration = std::isnan(duration) ? seconds_of(s->duration, s->time_base)
                                        : std::max(duration, seconds_of(s->duration, s->time_base));
    }
  }
  if (std::isnan(duration)) {
    duration = VESTREL_TRY(packet_duration(c));
    VESTREL_TRY(file.rewind());
  }
  if (!std::isfinite(duration) || duration <= 0 || duration > 86400) return fail("Media duration must be within 24 hours");
  file.duration_ = duration;

  for (unsigned i = 0; i < c->nb_streams; ++i) {
    const AVStream* s = c->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
      file.video_.push_back(static_cast<int>(i));
    else if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      file.audio_.push_back(static_cast<int>(i));
  }
  return file;
}

Result<void> MediaFile::rewind() {
  const int ret = avformat_seek_file(context_, -1, INT64_MIN, INT64_MIN, INT64_MAX, AVSEEK_FLAG_BACKWARD);
  if (ret < 0) {
    // Demuxers that cannot seek by time start again from the first byte.
    const int again = av_seek_frame(context_, -1, 0, AVSEEK_FLAG_BYTE);
    if (again < 0) return fail(av_error_text(again));
  }
  return {};
}

Result<Fd> output_folder(const Invocation& job) {
  const std::string folder = standardize(job.args[3]);
  if (!inside(job.root.path(), folder)) return fail("Output outside project grant");
  auto made = job.root.make_folder(resolve(folder));
  if (!made) {
    switch (made.error().kind) {
      case WalkError::NotBelow: return fail("Output outside project grant");
      case WalkError::Link: return fail("Output symlink outside project grant");
      case WalkError::System: return fail(system_error_text(made.error().error));
    }
  }
  if (!inside(job.root.path(), folder)) return fail("Output symlink outside project grant");
  return std::move(*made);
}

bool output_taken(const Fd& folder, std::string_view name) {
  struct stat st {};
  return ::fstatat(folder.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<void> write_output(const Fd& folder, std::string_view name, std::string_view bytes) {
  Fd file = VESTREL_TRY(create_output(folder, name));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::unlinkat(folder.get(), std::string(name).c_str(), 0);
      return fail(system_error_text(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vestrel
