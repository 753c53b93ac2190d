#include "media_tool/assemble.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "media_tool/confine.hpp"
#include "media_tool/media.hpp"
#include "media_tool/read_input.hpp"

namespace vestrel {

namespace {

constexpr int kTicks = 600;  // the timeline's timescale
constexpr int kFps = 30;
constexpr int kRate = 48000;
constexpr std::int64_t kMaxTicks = 600LL * kTicks;
// Fifty clips and two sound beds take a few kilobytes; a larger file is not
// a manifest, and is not read whole to find that out.
constexpr std::size_t kManifestBytes = 1 << 20;
constexpr std::int64_t kSlackTicks = 30;  // 0.05 s
constexpr int kMusicPieces = 120;
constexpr float kMusicVolume = 0.15f;
constexpr int kIoBuffer = 1 << 16;

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

bool assembly_extension(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  for (const char* ok : {"mp4", "mov", "m4v", "wav", "mp3", "m4a", "aiff", "caf"})
    if (ext == ok) return true;
  return false;
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "/" + path;
  return std::string(cwd) + "/" + path;
}

std::int64_t ticks_of(double seconds) { return std::llround(seconds * kTicks); }
double seconds_of_ticks(std::int64_t ticks) { return static_cast<double>(ticks) / kTicks; }
std::int64_t samples_of_ticks(std::int64_t ticks) { return ticks * (kRate / kTicks); }
std::int64_t frames_of_ticks(std::int64_t ticks) { return (ticks * kFps + kTicks / 2) / kTicks; }

// One file the manifest names, opened below the root.
Result<MediaFile> asset(const Invocation& job, const std::string& path) {
  const std::string resolved = resolve(path);
  if (!inside(job.root.path(), resolved) || !assembly_extension(resolved))
    return fail("Assembly input outside project or unsupported");
  auto fd = open_regular(job.root, resolved);
  if (!fd) return fail("Assembly input outside project or unsupported");
  return MediaFile::open(std::move(*fd), resolved);
}

struct Clip {
  MediaFile media;
  std::int64_t start = 0;   // ticks into the file
  std::int64_t length = 0;  // ticks
  std::int64_t at = 0;      // ticks into the timeline
  bool picture = false;
  bool sound = false;
};

struct Bed {
  MediaFile media;
  float volume = 1;
  bool repeat = false;
  std::int64_t length = 0;  // ticks of the file
};

// Stereo float samples at 48 kHz over the whole timeline, summed.
struct Mix {
  std::vector<float> left;
  std::vector<float> right;
};

// The sound of `media`'s first audio stream from `from` seconds on, at most
// `count` samples, resampled to 48 kHz stereo and handed to `take` as
// (position from 0, left, right, samples).
template <class Take>
Result<void> decode_sound(MediaFile& media, double from, std::int64_t count, Take take) {
  AVFormatContext* context = media.context();
  const int index = media.audio().front();
  AVStream* stream = context->streams[index];
  for (unsigned i = 0; i < context->nb_streams; ++i)
    context->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return fail("Audio decoder unavailable");
  CodecPtr codec(avcodec_alloc_context3(decoder));
  if (!codec) return fail(av_error_text(AVERROR(ENOMEM)));
  int ret = avcodec_parameters_to_context(codec.get(), stream->codecpar);
  if (ret >= 0) ret = avcodec_open2(codec.get(), decoder, nullptr);
  if (ret < 0) return fail(av_error_text(ret));

  if (from > 0) {
    const std::int64_t target = std::llround((from + media.start()) / av_q2d(stream->time_base));
    ret = av_seek_frame(context, index, target, AVSEEK_FLAG_BACKWARD);
    if (ret < 0) ret = av_seek_frame(context, index, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    if (ret < 0) VESTREL_TRY(media.rewind());
  } else {
    VESTREL_TRY(media.rewind());
  }

  std::unique_ptr<SwrContext, SwrFree> swr;
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  std::vector<float> out_l(8192);
  std::vector<float> out_r(8192);
  std::int64_t position = 0;  // samples after `from` of the next resampled sample
  bool started = false;
  bool draining = false;

  auto emit = [&](const AVFrame* in) -> Result<bool> {
    const int wanted = swr_get_out_samples(swr.get(), in != nullptr ? in->nb_samples : 0);
    if (wanted <= 0) return true;
    if (static_cast<std::size_t>(wanted) > out_l.size()) {
      out_l.resize(static_cast<std::size_t>(wanted));
      out_r.resize(static_cast<std::size_t>(wanted));
    }
    std::uint8_t* planes[2] = {reinterpret_cast<std::uint8_t*>(out_l.data()), reinterpret_cast<std::uint8_t*>(out_r.data())};
    const int got = swr_convert(swr.get(), planes, wanted, in != nullptr ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                                in != nullptr ? in->nb_samples : 0);
    if (got < 0) return fail(av_error_text(got));
    std::int64_t skip = position < 0 ? std::min<std::int64_t>(-position, got) : 0;
    std::int64_t n = got - skip;
    const std::int64_t room = count - (position + skip);
    if (n > room) n = std::max<std::int64_t>(room, 0);
    if (n > 0) take(position + skip, out_l.data() + skip, out_r.data() + skip, n);
    position += got;
    return position < count;
  };

  for (;;) {
    ret = avcodec_receive_frame(codec.get(), frame.get());
    if (ret == 0) {
      if (!started) {
        AVChannelLayout in_layout;
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
          av_channel_layout_default(&in_layout, std::max(1, frame->ch_layout.nb_channels));
        else
          av_channel_layout_copy(&in_layout, &frame->ch_layout);
        SwrContext* s = nullptr;
        ret = swr_alloc_set_opts2(&s, &stereo, AV_SAMPLE_FMT_FLTP, kRate, &in_layout,
                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        swr.reset(s);
        if (ret >= 0) ret = swr_init(swr.get());
        if (ret < 0) return fail(av_error_text(ret));
        const std::int64_t pts = frame->best_effort_timestamp;
        const double seconds = pts == AV_NOPTS_VALUE ? from : static_cast<double>(pts) * av_q2d(stream->time_base) - media.start();
        position = std::llround((seconds - from) * kRate);
        started = true;
      }
      const bool more = VESTREL_TRY(emit(frame.get()));
      av_frame_unref(frame.get());
      if (!more) return {};
      continue;
    }
    if (!VESTREL_TRY(feed_decoder(ret, context, codec.get(), packet.get(), index, draining))) break;
  }
  if (started) VESTREL_TRY(emit(nullptr));
  return {};
}

void add_into(Mix& mix, std::int64_t at, const float* l, const float* r, std::int64_t n, float gain) {
  const auto size = static_cast<std::int64_t>(mix.left.size());
  for (std::int64_t i = 0; i < n && at + i < size; ++i) {
    if (at + i < 0) continue;
    mix.left[static_cast<std::size_t>(at + i)] += gain * l[i];
    mix.right[static_cast<std::size_t>(at + i)] += gain * r[i];
  }
}

void fill_black(AVFrame* frame) {
  for (int y = 0; y < frame->height; ++y)
    std::fill_n(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0], frame->width, 16);
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < frame->height / 2; ++y)
      std::fill_n(frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane], frame->width / 2, 128);
}

// The pictures of one clip, asked for by source time in increasing order.
class ClipPictures {
 public:
  static Result<ClipPictures> open(Clip& clip, int width, int height) {
    ClipPictures p;
    p.media_ = &clip.media;
    p.width_ = width;
    p.height_ = height;
    AVFormatContext* context = clip.media.context();
    p.index_ = clip.media.video().front();
    AVStream* stream = context->streams[p.index_];
    p.base_ = stream->time_base;
    for (unsigned i = 0; i < context->nb_streams; ++i)
      context->streams[i]->discard = static_cast<int>(i) == p.index_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) return fail("Video decoder unavailable");
    p.codec_.reset(avcodec_alloc_context3(decoder));
    if (!p.codec_) return fail(av_error_text(AVERROR(ENOMEM)));
    p.codec_->thread_count = 0;  // as many as the machine has
    VESTREL_TRY(open_video_decoder(p.codec_.get(), decoder, stream->codecpar));
    p.quarters_ = upright_quarters(stream);
    const double from = seconds_of_ticks(clip.start);
    if (from > 0) {
      const std::int64_t target = std::llround((from + clip.media.start()) / av_q2d(p.base_));
      const int ret = av_seek_frame(context, p.index_, target, AVSEEK_FLAG_BACKWARD);
      if (ret < 0) VESTREL_TRY(clip.media.rewind());
    } else {
      VESTREL_TRY(clip.media.rewind());
    }
    p.packet_.reset(av_packet_alloc());
    return p;
  }

  // The picture showing at `seconds`, fitted into the frame, with `pts`.
  Result<AVFrame*> at(double seconds, std::int64_t pts) {
    for (;;) {
      if (!next_ && !ended_) {
        next_ = VESTREL_TRY(decode());
        if (next_) next_serial_ = ++decoded_;
        else ended_ = true;
      }
      if (next_ && time_of(next_.get()) <= seconds + 1e-6) {
        held_ = std::move(next_);
        held_serial_ = next_serial_;
        continue;
      }
      break;
    }
    AVFrame* source = held_ ? held_.get() : next_.get();
    if (source == nullptr) return fail("Video frame unavailable");
    // A picture shown for more than one frame (a source slower than the
    // timeline's rate) is fitted once and only stamped again.
    const std::uint64_t serial = held_ ? held_serial_ : next_serial_;
    if (serial != fitted_serial_ || !out_) {
      VESTREL_TRY(fit(source));
      fitted_serial_ = serial;
    }
    out_->pts = pts;
    return out_.get();
  }

 private:
  ClipPictures() = default;

  static int upright_quarters(const AVStream* stream) {
    const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix == nullptr) return 0;
    const double rotation = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (std::isnan(rotation)) return 0;
    const long quarters = std::lround(-rotation / 90.0);
    return static_cast<int>(((quarters % 4) + 4) % 4);
  }

  double time_of(const AVFrame* frame) const {
    const std::int64_t pts = frame->best_effort_timestamp;
    return pts == AV_NOPTS_VALUE ? 0 : static_cast<double>(pts) * av_q2d(base_) - media_->start();
  }

  Result<FramePtr> decode() {
    FramePtr frame(av_frame_alloc());
    for (;;) {
      int ret = avcodec_receive_frame(codec_.get(), frame.get());
      if (ret == 0) return frame;
      if (!VESTREL_TRY(feed_decoder(ret, media_->context(), codec_.get(), packet_.get(), index_, draining_)))
        return FramePtr();
    }
  }

  // The scaler from `frame`'s size and format to `sw` x `sh`, made again only
  // when they change. It scales on the machine's threads: on this thread
  // alone, which also feeds the encoder, scaling large pictures took longer
  // than anything else and held the encoder back.
  Result<SwsContext*> scaler_for(const AVFrame* frame, int sw, int sh) {
    const std::array<int, 5> shape{frame->width, frame->height, frame->format, sw, sh};
    if (scaler_ && shape == scaler_shape_) return scaler_.get();
    scaler_.reset(sws_alloc_context());
    SwsContext* s = scaler_.get();
    if (s == nullptr || av_opt_set_int(s, "srcw", frame->width, 0) < 0 || av_opt_set_int(s, "srch", frame->height, 0) < 0 ||
        av_opt_set_int(s, "src_format", frame->format, 0) < 0 || av_opt_set_int(s, "dstw", sw, 0) < 0 ||
        av_opt_set_int(s, "dsth", sh, 0) < 0 || av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
        av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0) < 0 || av_opt_set_int(s, "threads", 0, 0) < 0 ||
        sws_init_context(s, nullptr, nullptr) < 0) {
      scaler_.reset();
      return fail("Picture conversion unavailable");
    }
    scaler_shape_ = shape;
    return s;
  }

  // Upright, scaled to fit inside the frame with its proportions kept,
  // centred on black, as 4:2:0 (so with even sides and offsets), into out_.
  Result<void> fit(const AVFrame* frame) {
    const bool sideways = quarters_ % 2 == 1;
    const int rw = sideways ? frame->height : frame->width;
    const int rh = sideways ? frame->width : frame->height;
    const double k = std::min(static_cast<double>(width_) / rw, static_cast<double>(height_) / rh);
    const int fw = std::clamp(static_cast<int>(std::lround(rw * k)) & ~1, 2, width_);
    const int fh = std::clamp(static_cast<int>(std::lround(rh * k)) & ~1, 2, height_);
    const int x0 = ((width_ - fw) / 2) & ~1;
    const int y0 = ((height_ - fh) / 2) & ~1;
    // Scaled as the source lies, then turned.
    const int sw = sideways ? fh : fw;
    const int sh = sideways ? fw : fh;
    SwsContext* scaler = VESTREL_TRY(scaler_for(frame, sw, sh));

    // The canvas is drawn again in place unless the encoder still holds it;
    // its bars stay black while the picture's place on it stays the same.
    const std::array<int, 4> place{x0, y0, fw, fh};
    if (!out_ || av_frame_is_writable(out_.get()) == 0) {
      FramePtr canvas(av_frame_alloc());
      if (!canvas) return fail(av_error_text(AVERROR(ENOMEM)));
      canvas->width = width_;
      canvas->height = height_;
      canvas->format = AV_PIX_FMT_YUV420P;
      if (const int ret = av_frame_get_buffer(canvas.get(), 0); ret < 0) return fail(av_error_text(ret));
      out_ = std::move(canvas);
      painted_.reset();
    }
    AVFrame* canvas = out_.get();
    if (painted_ != place) {
      fill_black(canvas);
      painted_ = place;
    }
    if (quarters_ == 0) {
      // The part of the canvas the picture covers, as a frame of its own.
      FramePtr inset(av_frame_alloc());
      if (!inset) return fail(av_error_text(AVERROR(ENOMEM)));
      if (const int ret = av_frame_ref(inset.get(), canvas); ret < 0) return fail(av_error_text(ret));
      inset->width = fw;
      inset->height = fh;
      inset->data[0] += static_cast<std::ptrdiff_t>(y0) * canvas->linesize[0] + x0;
      for (int plane = 1; plane < 3; ++plane)
        inset->data[plane] += static_cast<std::ptrdiff_t>(y0 / 2) * canvas->linesize[plane] + x0 / 2;
      if (const int ret = sws_scale_frame(scaler, inset.get(), frame); ret < 0) return fail(av_error_text(ret));
    } else {
      if (!scaled_ || scaled_->width != sw || scaled_->height != sh) {
        scaled_.reset(av_frame_alloc());
        scaled_->width = sw;
        scaled_->height = sh;
        scaled_->format = AV_PIX_FMT_YUV420P;
        if (const int ret = av_frame_get_buffer(scaled_.get(), 0); ret < 0) return fail(av_error_text(ret));
      }
      if (const int ret = sws_scale_frame(scaler, scaled_.get(), frame); ret < 0) return fail(av_error_text(ret));
      for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        turn_plane(scaled_->data[plane], scaled_->linesize[plane], sw >> shift, sh >> shift,
                   canvas->data[plane] + static_cast<std::ptrdiff_t>(y0 >> shift) * canvas->linesize[plane] + (x0 >> shift),
                   canvas->linesize[plane]);
      }
    }
    return {};
  }

  // One plane of `w` x `h` turned clockwise by the clip's quarter turns.
  void turn_plane(const std::uint8_t* in, int in_stride, int w, int h, std::uint8_t* out, int out_stride) const {
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = in + static_cast<std::ptrdiff_t>(y) * in_stride;
      for (int x = 0; x < w; ++x) {
        int nx = 0;
        int ny = 0;
        if (quarters_ == 1) nx = h - 1 - y, ny = x;
        else if (quarters_ == 2) nx = w - 1 - x, ny = h - 1 - y;
        else nx = y, ny = w - 1 - x;
        out[static_cast<std::ptrdiff_t>(ny) * out_stride + nx] = row[x];
      }
    }
  }

  MediaFile* media_ = nullptr;
  int index_ = -1;
  int width_ = 0;
  int height_ = 0;
  int quarters_ = 0;
  AVRational base_{1, 1};
  CodecPtr codec_;
  PacketPtr packet_;
  FramePtr held_;
  FramePtr next_;
  FramePtr scaled_;
  FramePtr out_;
  std::optional<std::array<int, 4>> painted_;  // where the picture lies on out_
  std::uint64_t decoded_ = 0;                  // pictures decoded, which numbers them from 1
  std::uint64_t held_serial_ = 0;
  std::uint64_t next_serial_ = 0;
  std::uint64_t fitted_serial_ = 0;
  bool ended_ = false;
  bool draining_ = false;
  std::unique_ptr<SwsContext, SwsFree> scaler_;
  std::array<int, 5> scaler_shape_{};
};

// FFmpeg's view of the output file: positioned reads and writes on its one
// descriptor, so the second pass that moves the index to the front reads the
// same file without opening any path.
struct FileIo {
  int fd = -1;
  std::int64_t position = 0;
};

int io_read(void* opaque, std::uint8_t* buf, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  for (;;) {
    const ssize_t n = ::pread(io->fd, buf, static_cast<std::size_t>(size), io->position);
    if (n > 0) {
      io->position += n;
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int io_write(void* opaque, std::uint8_t* buf, int size) {
  auto* io = static_cast<FileIo*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(io->fd, buf + done, static_cast<std::size_t>(size - done), io->position);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    io->position += n;
    done += static_cast<int>(n);
  }
  return done;
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<FileIo*>(opaque);
  struct stat st {};
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return ::fstat(io->fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    case SEEK_SET: io->position = offset; break;
    case SEEK_CUR: io->position += offset; break;
    case SEEK_END:
      if (::fstat(io->fd, &st) != 0) return AVERROR(errno);
      io->position = st.st_size + offset;
      break;
    default: return AVERROR(EINVAL);
  }
  return io->position;
}

AVIOContext* io_context(FileIo* io, bool write) {
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (buffer == nullptr) return nullptr;
  AVIOContext* pb = avio_alloc_context(buffer, kIoBuffer, write ? 1 : 0, io, io_read, write ? io_write : nullptr, io_seek);
  if (pb == nullptr) av_free(buffer);
  return pb;
}

void io_free(AVIOContext** pb) {
  if (*pb == nullptr) return;
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
}

// Reopening the output (for the index move) reads the same descriptor; any
// other name is refused.
int io_reopen(AVFormatContext* s, AVIOContext** pb, const char*, int flags, AVDictionary**) {
  if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
  const auto* main = static_cast<const FileIo*>(s->opaque);
  auto* io = new FileIo{main->fd, 0};
  *pb = io_context(io, false);
  if (*pb == nullptr) {
    delete io;
    return AVERROR(ENOMEM);
  }
  return 0;
}

int io_close_reopened(AVFormatContext*, AVIOContext* pb) {
  delete static_cast<FileIo*>(pb->opaque);
  io_free(&pb);
  return 0;
}

// The file being exported and everything writing into it. Unless `keep` is
// called, the file is removed when this goes.
class Export {
 public:
  Export(const Fd& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  ~Export() {
    stop_sound();
    video_.reset();
    audio_.reset();
    if (context_ != nullptr) {
      context_->pb = nullptr;
      avformat_free_context(context_);
    }
    io_free(&pb_);
    if (fd_.valid() && !kept_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }

  Result<void> open(bool picture, bool sound, int width, int height) {
    fd_ = Fd(::openat(folder_.get(), name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) return fail(errno == EEXIST ? "Invalid local assembly manifest" : system_error_text(errno));
    if (::fchmod(fd_.get(), 0600) != 0) return fail(system_error_text(errno));
    io_.fd = fd_.get();
    pb_ = io_context(&io_, true);
    if (pb_ == nullptr) return fail(av_error_text(AVERROR(ENOMEM)));
    int ret = avformat_alloc_output_context2(&context_, nullptr, picture ? "mp4" : "ipod", nullptr);
    if (ret < 0 || context_ == nullptr) return fail("Export unavailable");
    context_->pb = pb_;
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    context_->opaque = &io_;
    context_->io_open = io_reopen;
    context_->io_close2 = io_close_reopened;

    if (picture) {
      const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
      if (h264 == nullptr) return fail("Export unavailable");
      video_.reset(avcodec_alloc_context3(h264));
      AVCodecContext* v = video_.get();
      v->width = width;
      v->height = height;
      v->pix_fmt = AV_PIX_FMT_YUV420P;
      v->time_base = AVRational{1, kFps};
      v->framerate = AVRational{kFps, 1};
      v->sample_aspect_ratio = AVRational{1, 1};
      if ((context_->oformat->flags & AVFMT_GLOBALHEADER) != 0) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      AVDictionary* options = nullptr;
      av_dict_set(&options, "crf", "18", 0);
      av_dict_set(&options, "preset", "medium", 0);
      ret = avcodec_open2(v, h264, &options);
      av_dict_free(&options);
      if (ret < 0) return fail(av_error_text(ret));
      video_stream_ = avformat_new_stream(context_, nullptr);
      if (video_stream_ == nullptr) return fail("Video track unavailable");
      avcodec_parameters_from_context(video_stream_->codecpar, v);
      video_stream_->time_base = v->time_base;
    }
    if (sound) {
      const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
      if (aac == nullptr) return fail("Export unavailable");
      audio_.reset(avcodec_alloc_context3(aac));
      AVCodecContext* a = audio_.get();
      a->sample_fmt = AV_SAMPLE_FMT_FLTP;
      a->sample_rate = kRate;
      av_channel_layout_default(&a->ch_layout, 2);
      a->bit_rate = 192000;
      a->time_base = AVRational{1, kRate};
      if ((context_->oformat->flags & AVFMT_GLOBALHEADER) != 0) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      ret = avcodec_open2(a, aac, nullptr);
      if (ret < 0) return fail(av_error_text(ret));
      audio_stream_ = avformat_new_stream(context_, nullptr);
      if (audio_stream_ == nullptr) return fail("Audio track unavailable");
      avcodec_parameters_from_context(audio_stream_->codecpar, a);
      audio_stream_->time_base = a->time_base;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    ret = avformat_write_header(context_, &options);
    av_dict_free(&options);
    if (ret < 0) return fail(av_error_text(ret));
    if (audio_stream_ != nullptr) {
      sound_time_base_ = audio_stream_->time_base;
      sound_index_ = audio_stream_->index;
      sound_frame_size_ = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    }
    packet_.reset(av_packet_alloc());
    return {};
  }

  Result<void> picture(AVFrame* frame) { return send(video_.get(), video_stream_, frame); }

  // Starts encoding the whole mix, clipped, on a thread of its own: all of
  // it is known before the first picture, and encoding it on this thread,
  // which also feeds the pictures to their encoder, held the pictures back.
  // Called once, after `open`; `mix` outlives this export.
  Result<void> start_sound(const Mix& mix) {
    if (!audio_) return {};
    try {
      sound_thread_ = std::thread([this, &mix] { encode_sound(mix); });
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return {};
  }

  // The sound's packets up to sample `until` (exclusive), written here in
  // the order and at the points they would have come had the encoder run on
  // this thread: those that followed each frame of sound, frame by frame.
  Result<void> sound_until(const Mix& mix, std::int64_t until) {
    if (!audio_) return {};
    const auto total = static_cast<std::int64_t>(mix.left.size());
    until = std::min(until, total);
    const int frame_size = sound_frame_size_;
    while (next_sample_ < until && (until - next_sample_ >= frame_size || until == total)) {
      VESTREL_TRY(write_sound_batch());
      next_sample_ += std::min<std::int64_t>(frame_size, total - next_sample_);
    }
    return {};
  }

  Result<void> finish() {
    if (video_) VESTREL_TRY(send(video_.get(), video_stream_, nullptr));
    // What the sound's encoder gave once it was drained.
    if (audio_) VESTREL_TRY(write_sound_batch());
    int ret = av_write_trailer(context_);
    if (ret < 0) return fail(av_error_text(ret));
    avio_flush(pb_);
    if (pb_->error < 0) return fail(av_error_text(pb_->error));
    if (::fsync(fd_.get()) != 0 && errno != EINVAL) return fail(system_error_text(errno));
    kept_ = true;
    return {};
  }

 private:
  Result<void> send(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
    int ret = avcodec_send_frame(codec, frame);
    if (ret < 0) return fail(av_error_text(ret));
    for (;;) {
      ret = avcodec_receive_packet(codec, packet_.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
      if (ret < 0) return fail(av_error_text(ret));
      av_packet_rescale_ts(packet_.get(), codec->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      ret = av_interleaved_write_frame(context_, packet_.get());
      if (ret < 0) return fail(av_error_text(ret));
    }
  }

  // On the sound's thread: every frame of the mix through the encoder, then
  // the encoder drained; what each step gives is one batch.
  void encode_sound(const Mix& mix) {
    // On this thread a throw would end the program past the failure line
    // that `main` writes: it ends the sound, and the export fails with it.
    const Result<void> done = failure_on_throw([&]() -> Result<void> {
      const auto total = static_cast<std::int64_t>(mix.left.size());
      const int frame_size = sound_frame_size_;
      FramePtr frame(av_frame_alloc());
      if (!frame) return fail(av_error_text(AVERROR(ENOMEM)));
      for (std::int64_t next = 0; next < total; next += frame_size) {
        if (sound_stop_.load(std::memory_order_relaxed)) return {};
        const int n = static_cast<int>(std::min<std::int64_t>(frame_size, total - next));
        AVFrame* f = frame.get();
        av_frame_unref(f);
        f->nb_samples = n;
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = kRate;
        av_channel_layout_default(&f->ch_layout, 2);
        if (const int ret = av_frame_get_buffer(f, 0); ret < 0) return fail(av_error_text(ret));
        auto* l = reinterpret_cast<float*>(f->data[0]);
        auto* r = reinterpret_cast<float*>(f->data[1]);
        for (int i = 0; i < n; ++i) {
          const auto at = static_cast<std::size_t>(next + i);
          l[i] = std::clamp(mix.left[at], -1.0f, 1.0f);
          r[i] = std::clamp(mix.right[at], -1.0f, 1.0f);
        }
        f->pts = next;
        VESTREL_TRY(encode_sound_batch(f));
      }
      return encode_sound_batch(nullptr);
    });
    const std::lock_guard lock(sound_mutex_);
    if (!done) sound_failure_ = done.error();
    sound_ended_ = true;
    sound_ready_.notify_all();
  }

  Result<void> encode_sound_batch(AVFrame* frame) {
    int ret = avcodec_send_frame(audio_.get(), frame);
    if (ret < 0) return fail(av_error_text(ret));
    std::vector<PacketPtr> batch;
    for (;;) {
      PacketPtr packet(av_packet_alloc());
      if (!packet) return fail(av_error_text(AVERROR(ENOMEM)));
      ret = avcodec_receive_packet(audio_.get(), packet.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
      if (ret < 0) return fail(av_error_text(ret));
      av_packet_rescale_ts(packet.get(), audio_->time_base, sound_time_base_);
      packet->stream_index = sound_index_;
      batch.push_back(std::move(packet));
    }
    const std::lock_guard lock(sound_mutex_);
    sound_batches_.push_back(std::move(batch));
    sound_ready_.notify_all();
    return {};
  }

  // The next batch of the sound's packets into the file, once it is there.
  Result<void> write_sound_batch() {
    std::vector<PacketPtr> batch;
    {
      std::unique_lock lock(sound_mutex_);
      sound_ready_.wait(lock, [&] { return sound_batches_.size() > sound_written_ || sound_ended_; });
      if (sound_batches_.size() <= sound_written_)
        return fail(sound_failure_ ? sound_failure_->description : "Assembly failed");
      batch = std::move(sound_batches_[sound_written_++]);
    }
    for (PacketPtr& packet : batch)
      if (const int ret = av_interleaved_write_frame(context_, packet.get()); ret < 0) return fail(av_error_text(ret));
    return {};
  }

  void stop_sound() {
    sound_stop_.store(true, std::memory_order_relaxed);
    if (sound_thread_.joinable()) sound_thread_.join();
  }

  const Fd& folder_;
  std::string name_;
  Fd fd_;
  FileIo io_;
  AVIOContext* pb_ = nullptr;
  AVFormatContext* context_ = nullptr;
  CodecPtr video_;
  CodecPtr audio_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  PacketPtr packet_;
  std::int64_t next_sample_ = 0;
  bool kept_ = false;

  // The sound's thread and what it hands over: batches in the order made,
  // the number written, and how it ended.
  AVRational sound_time_base_{1, kRate};
  int sound_index_ = 0;
  int sound_frame_size_ = 1024;
  std::mutex sound_mutex_;
  std::condition_variable sound_ready_;
  std::vector<std::vector<PacketPtr>> sound_batches_;
  std::size_t sound_written_ = 0;
  std::optional<Failure> sound_failure_;
  bool sound_ended_ = false;
  std::atomic<bool> sound_stop_{false};
  std::thread sound_thread_;
};

std::optional<double> number_key(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text_key(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!json.is_object()) return fail("Invalid local assembly manifest");
  const auto clips = json.find("clips");
  if (clips == json.end() || !clips->is_array() || clips->empty() || clips->size() > 50)
    return fail("Invalid local assembly manifest");
  Manifest manifest;
  for (const Json& clip : *clips) {
    if (!clip.is_object()) return fail("Invalid local assembly manifest");
    manifest.clips.push_back({text_key(clip, "path"), number_key(clip, "start"), number_key(clip, "duration")});
  }
  manifest.width = number_key(json, "width").value_or(1280);
  manifest.height = number_key(json, "height").value_or(720);
  if (!(manifest.width >= 128 && manifest.width <= 1920 && manifest.height >= 128 && manifest.height <= 1920 &&
        manifest.width * manifest.height <= 2073600))
    return fail("Assembly size exceeds1080p");
  const auto keep = json.find("keepClipAudio");
  if (keep != json.end() && keep->is_boolean()) manifest.keep_clip_audio = keep->get<bool>();
  manifest.voice = text_key(json, "voice");
  manifest.music = text_key(json, "music");
  return manifest;
}

Result<Json> run_assemble(const Invocation& job) {
  const std::string& output_arg = job.args[3];
  const std::string output = resolve(output_arg);
  const auto slash = output.rfind('/');
  const std::string parent = output.substr(0, slash == 0 ? 1 : slash);
  const std::string name = output.substr(slash + 1);
  if (!inside(job.root.path(), job.input) || !inside(job.root.path(), output))
    return fail("Invalid local assembly manifest");
  // The output's folder is held from here on, so the file is made where it
  // was judged to be whatever is renamed or linked in the meantime.
  Fd folder;
  if (parent == job.root.path()) {
    folder = Fd(::fcntl(job.root.fd(), F_DUPFD_CLOEXEC, 0));
  } else {
    auto opened = job.root.open_below(parent, O_RDONLY | O_DIRECTORY);
    if (!opened) return fail("Invalid local assembly manifest");
    folder = std::move(*opened);
  }
  if (!folder.valid() || output_taken(folder, name)) return fail("Invalid local assembly manifest");

  auto manifest_fd = open_regular(job.root, job.input);
  if (!manifest_fd) return fail("Invalid local assembly manifest");
  const std::string text = VESTREL_TRY(read_all(*manifest_fd, kManifestBytes));
  if (text.size() > kManifestBytes)
    return fail("Assembly manifest exceeds " + std::to_string(kManifestBytes >> 20) + " MiB");
  const Manifest manifest = VESTREL_TRY(parse_manifest(text));
  // libx264 writes 4:2:0 pictures, whose sides are even.
  const int width = static_cast<int>(manifest.width) & ~1;
  const int height = static_cast<int>(manifest.height) & ~1;

  std::vector<Clip> clips;
  std::int64_t cursor = 0;
  bool picture = false;
  bool sound = false;
  for (const ClipEntry& entry : manifest.clips) {
    if (!entry.path) return fail("Clip path required");
    MediaFile media = VESTREL_TRY(asset(job, *entry.path));
    const double d = media.duration();
    const double s = entry.start.value_or(0);
    const double n = entry.duration.value_or(d - s);
    if (!std::isfinite(s) || !std::isfinite(n) || s < 0 || n <= 0 || s + n > d + 0.05 ||
        ticks_of(n) + cursor > kMaxTicks)
      return fail("Invalid clip bounds; total limit600seconds");
    Clip clip{std::move(media), ticks_of(s), ticks_of(n), cursor};
    clip.picture = !clip.media.video().empty();
    clip.sound = manifest.keep_clip_audio && !clip.media.audio().empty();
    picture = picture || clip.picture;
    sound = sound || clip.sound;
    cursor += clip.length;
    clips.push_back(std::move(clip));
  }
  const std::int64_t length = cursor;
  if (length <= 0) return fail("Empty assembly");

  std::vector<Bed> beds;
  for (const auto& [path, volume, repeat] : {std::tuple{manifest.voice, 1.0f, false}, {manifest.music, kMusicVolume, true}}) {
    if (!path) continue;
    MediaFile media = VESTREL_TRY(asset(job, *path));
    const double d = media.duration();
    if (!std::isfinite(d) || d <= 0 || media.audio().empty()) return fail("Audio track unavailable");
    const std::int64_t ticks = std::max<std::int64_t>(1, ticks_of(d));
    if (repeat && ticks * kMusicPieces < length) return fail("Music loop limit");
    beds.push_back({std::move(media), volume, repeat, ticks});
    sound = true;
  }
  if (!picture && !sound) return fail("No media tracks");

  // The whole sound of the timeline first, summed; it is clipped as it is
  // encoded.
  Mix mix;
  if (sound) {
    const auto total = static_cast<std::size_t>(samples_of_ticks(length));
    mix.left.assign(total, 0.0f);
    mix.right.assign(total, 0.0f);
  }
  for (Clip& clip : clips) {
    if (!clip.sound) continue;
    const std::int64_t at = samples_of_ticks(clip.at);
    VESTREL_TRY(decode_sound(clip.media, seconds_of_ticks(clip.start), samples_of_ticks(clip.length),
                             [&](std::int64_t pos, const float* l, const float* r, std::int64_t n) {
                               add_into(mix, at + pos, l, r, n, 1.0f);
                             }));
  }
  for (Bed& bed : beds) {
    const std::int64_t piece = samples_of_ticks(std::min(length, bed.length));
    Mix one;
    one.left.assign(static_cast<std::size_t>(piece), 0.0f);
    one.right.assign(static_cast<std::size_t>(piece), 0.0f);
    VESTREL_TRY(decode_sound(bed.media, 0, piece, [&](std::int64_t pos, const float* l, const float* r, std::int64_t n) {
      add_into(one, pos, l, r, n, 1.0f);
    }));
    const std::int64_t total = samples_of_ticks(length);
    const std::int64_t step = samples_of_ticks(bed.length);
    for (std::int64_t at = 0; at < total; at += step) {
      add_into(mix, at, one.left.data(), one.right.data(), std::min(piece, total - at), bed.volume);
      if (!bed.repeat) break;
    }
  }

  Export out(folder, name);
  VESTREL_TRY(out.open(picture, sound, width, height));
  VESTREL_TRY(out.start_sound(mix));
  if (picture) {
    FramePtr black(av_frame_alloc());
    black->width = width;
    black->height = height;
    black->format = AV_PIX_FMT_YUV420P;
    if (const int ret = av_frame_get_buffer(black.get(), 0); ret < 0) return fail(av_error_text(ret));
    fill_black(black.get());
    FramePtr blank(av_frame_alloc());
    const std::int64_t frames = frames_of_ticks(length);
    std::size_t k = 0;
    std::optional<ClipPictures> pictures;
    for (std::int64_t j = 0; j < frames; ++j) {
      while (k + 1 < clips.size() && frames_of_ticks(clips[k].at + clips[k].length) <= j) {
        ++k;
        pictures.reset();
      }
      Clip& clip = clips[k];
      AVFrame* frame = nullptr;
      if (clip.picture) {
        if (!pictures) pictures = VESTREL_TRY(ClipPictures::open(clip, width, height));
        const double offset = static_cast<double>(j - frames_of_ticks(clip.at)) / kFps;
        frame = VESTREL_TRY(pictures->at(seconds_of_ticks(clip.start) + offset, j));
      } else {
        av_frame_unref(blank.get());
        av_frame_ref(blank.get(), black.get());
        blank->pts = j;
        frame = blank.get();
      }
      VESTREL_TRY(out.picture(frame));
      VESTREL_TRY(out.sound_until(mix, (j + 1) * (kRate / kFps)));
    }
  }
  VESTREL_TRY(out.sound_until(mix, static_cast<std::int64_t>(mix.left.size())));
  VESTREL_TRY(out.finish());

  Json result = Json::object();
  result["path"] = absolute_path(output_arg);
  result["duration"] = seconds_of_ticks(length);
  result["video"] = picture;
  result["clips"] = static_cast<std::int64_t>(manifest.clips.size());
  result["costRub"] = 0;
  return result;
}

}  // namespace vestrel
