#include "media_tool/frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <stb_image_write.h>

#include "media_tool/number.hpp"

namespace vestrel {

namespace {

constexpr int kSampleWidth = 32;
constexpr int kSampleHeight = 18;
constexpr double kThreshold = 0.15;
constexpr int kCandidateLimit = 100;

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

// Quarter turns clockwise that make the stream's pictures upright.
int upright_quarters(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  const double rotation = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  if (std::isnan(rotation)) return 0;
  // The matrix turns counter-clockwise; the picture is turned back by as much.
  const long quarters = std::lround(-rotation / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4);
}

// The pictures of one video stream, asked for by time.
class Grabber {
 public:
  static Result<Grabber> open(const MediaFile& media, int index) {
    AVFormatContext* context = media.context();
    const AVStream* stream = context->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) return fail("Video decoder unavailable");
    Grabber g;
    g.context_ = context;
    g.index_ = index;
    g.start_ = media.start();
    g.base_ = stream->time_base;
    g.quarters_ = upright_quarters(stream);
    g.codec_.reset(avcodec_alloc_context3(decoder));
    if (!g.codec_) return fail(av_error_text(AVERROR(ENOMEM)));
    // One decoding thread per core, as the ffmpeg program uses.
    g.codec_->thread_count = 0;
    VESTREL_TRY(open_video_decoder(g.codec_.get(), decoder, stream->codecpar));
    g.frame_.reset(av_frame_alloc());
    g.kept_.reset(av_frame_alloc());
    g.packet_.reset(av_packet_alloc());
    for (unsigned i = 0; i < context->nb_streams; ++i)
      context->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    return g;
  }

  // The first picture at or after `seconds`, or the last one when the video
  // ends before; with the time it shows.
  Result<std::pair<Picture, double>> at(double seconds) {
    const std::int64_t target = std::llround((seconds + start_) * base_.den / base_.num);
    int ret = 0;
    if (!can_decode_on_to(target)) {
      ret = av_seek_frame(context_, index_, target, AVSEEK_FLAG_BACKWARD);
      if (ret < 0) ret = av_seek_frame(context_, index_, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
      if (ret < 0) return fail(av_error_text(ret));
      avcodec_flush_buffers(codec_.get());
      draining_ = false;
    }
    av_frame_unref(kept_.get());
    bool have = false;
    for (;;) {
      ret = avcodec_receive_frame(codec_.get(), frame_.get());
      if (ret == 0) {
        const std::int64_t pts = frame_->best_effort_timestamp;
        av_frame_unref(kept_.get());
        av_frame_move_ref(kept_.get(), frame_.get());
        have = true;
        if (pts != AV_NOPTS_VALUE) position_ = pts;
        if (pts == AV_NOPTS_VALUE || pts >= target) break;
        continue;
      }
      if (!VESTREL_TRY(feed_decoder(ret, context_, codec_.get(), packet_.get(), index_, draining_))) break;
    }
    if (!have) return fail("Video frame unavailable");
    const std::int64_t pts = kept_->best_effort_timestamp;
    const double shown = pts == AV_NOPTS_VALUE ? seconds : std::max(0.0, seconds_of(pts, base_) - start_);
    Picture picture = VESTREL_TRY(convert(kept_.get()));
    return std::pair{std::move(picture), shown};
  }

 private:
  // Whether decoding on from the last picture reaches `target` sooner than
  // a seek would: it lies ahead, and no key frame lies between.
  bool can_decode_on_to(std::int64_t target) const {
    if (position_ == AV_NOPTS_VALUE || draining_ || target <= position_) return false;
    const AVIndexEntry* key =
        avformat_index_get_entry_from_timestamp(context_->streams[index_], target, AVSEEK_FLAG_BACKWARD);
    return key != nullptr && key->timestamp <= position_;
  }

  Result<Picture> convert(const AVFrame* frame) {
    const bool sideways = quarters_ % 2 == 1;
    const auto [w, h] = sideways ? fit_size(frame->height, frame->width) : fit_size(frame->width, frame->height);
    const int scaled_w = sideways ? h : w;
    const int scaled_h = sideways ? w : h;
    scaler_.reset(sws_getCachedContext(scaler_.release(), frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), scaled_w, scaled_h, AV_PIX_FMT_RGB24,
                                       SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler_) return fail("Picture conversion unavailable");
    Picture picture{scaled_w, scaled_h, std::vector<std::uint8_t>(static_cast<std::size_t>(scaled_w) * scaled_h * 3)};
    std::uint8_t* planes[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {scaled_w * 3, 0, 0, 0};
    sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    return quarters_ == 0 ? std::move(picture) : turn(picture, quarters_);
  }

  Grabber() = default;

  AVFormatContext* context_ = nullptr;
  int index_ = -1;
  double start_ = 0;
  AVRational base_{1, 1};
  int quarters_ = 0;
  // Time of the last picture decoded, and whether the decoder has been
  // given the end of the stream since the last seek.
  std::int64_t position_ = AV_NOPTS_VALUE;
  bool draining_ = false;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVFrame, FrameFree> kept_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<SwsContext, SwsFree> scaler_;
};

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::pair<int, int> fit_size(int width, int height) {
  const double k = std::min({1.0, 1280.0 / width, 720.0 / height});
  return {std::max(1, static_cast<int>(std::lround(width * k))), std::max(1, static_cast<int>(std::lround(height * k)))};
}

Picture turn(const Picture& picture, int quarters) {
  quarters = ((quarters % 4) + 4) % 4;
  if (quarters == 0) return picture;
  const int w = picture.width;
  const int h = picture.height;
  Picture out;
  out.width = quarters == 2 ? w : h;
  out.height = quarters == 2 ? h : w;
  out.rgb.resize(picture.rgb.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int nx = 0;
      int ny = 0;
      if (quarters == 1) nx = h - 1 - y, ny = x;
      else if (quarters == 2) nx = w - 1 - x, ny = h - 1 - y;
      else nx = y, ny = w - 1 - x;
      const auto from = (static_cast<std::size_t>(y) * w + x) * 3;
      const auto to = (static_cast<std::size_t>(ny) * out.width + nx) * 3;
      std::copy_n(picture.rgb.begin() + static_cast<std::ptrdiff_t>(from), 3,
                  out.rgb.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

std::vector<std::uint8_t> scene_sample(const Picture& picture) {
  std::vector<std::uint8_t> sample(static_cast<std::size_t>(kSampleWidth) * kSampleHeight * 4, 0);
  SwsContext* scaler = sws_getContext(picture.width, picture.height, AV_PIX_FMT_RGB24, kSampleWidth, kSampleHeight,
                                      AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return {};
  const std::uint8_t* in[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
  const int in_strides[4] = {picture.width * 3, 0, 0, 0};
  std::uint8_t* out[4] = {sample.data(), nullptr, nullptr, nullptr};
  const int out_strides[4] = {kSampleWidth * 4, 0, 0, 0};
  sws_scale(scaler, in, in_strides, 0, picture.height, out, out_strides);
  sws_freeContext(scaler);
  return sample;
}

double scene_delta(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) sum += std::abs(static_cast<int>(a[i + c]) - static_cast<int>(b[i + c]));
  return static_cast<double>(sum) / 440640.0;
}

std::string file_url(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Result<FramePlan> plan_frames(const Invocation& job, const MediaFile& media, bool events) {
  const double interval = VESTREL_TRY(number(job.args[4], 1, 86400));
  const auto requested = static_cast<std::size_t>(VESTREL_TRY(number(job.args[5], 1, 100)));
  const double duration = media.duration();
  const auto candidates = events ? static_cast<std::size_t>(kCandidateLimit) : requested;
  const double step = std::max(interval, duration / static_cast<double>(candidates));
  const auto count = std::min(candidates, static_cast<std::size_t>(std::ceil(duration / step)));
  return FramePlan{step, requested, count, events};
}

Result<Json> run_frames(const Invocation& job, MediaFile& media, Json summary, const Fd& folder,
                        const FramePlan& plan) {
  const auto [step, requested, count, events] = plan;
  Grabber grabber = VESTREL_TRY(Grabber::open(media, media.video().front()));
  const std::string folder_path = standardize(job.args[3]);
  const std::string source_url = file_url(job.input);
  Json frames = Json::array();
  std::optional<std::vector<std::uint8_t>> previous;
  for (std::size_t i = 0; i < count; ++i) {
    // Times are asked for on a 1/600 s grid.
    const double asked = std::round(step * static_cast<double>(i) * 600) / 600;
    auto [picture, shown] = VESTREL_TRY(grabber.at(asked));
    double delta = 1;
    std::vector<std::uint8_t> sample;
    if (events) {
      sample = scene_sample(picture);
      if (sample.empty()) return fail("Scene sample context unavailable");
      if (previous) delta = scene_delta(*previous, sample);
      if (!frames.empty() && delta < kThreshold) {
        previous = std::move(sample);
        continue;
      }
      if (frames.size() >= requested) break;
    }
    std::string jpeg;
    if (stbi_write_jpg_to_func(append_bytes, &jpeg, picture.width, picture.height, 3, picture.rgb.data(), 80) == 0 ||
        jpeg.empty())
      return fail("JPEG encoder failed");
    char name[32];
    std::snprintf(name, sizeof name, "frame-%03zu.jpg", i);
    VESTREL_TRY(write_output(folder, name, jpeg));
    const std::string path = folder_path + "/" + name;
    const std::string at = seconds_text(shown);
    frames.push_back(Json{{"seconds", shown},
                          {"requestedSeconds", step * static_cast<double>(i)},
                          {"fragment", "#t=" + at},
                          {"path", path},
                          {"uri", file_url(path)},
                          {"sourceUri", source_url + "#t=" + at},
                          {"reason", events ? "sampled_scene_change" : "interval"},
                          {"sceneDelta", delta}});
    if (events) previous = std::move(sample);
  }
  summary["frames"] = std::move(frames);
  if (events)
    summary["sceneDetection"] = Json{{"algorithm", "mean_rgb_delta"}, {"threshold", kThreshold}, {"candidateLimit", kCandidateLimit}};
  summary["costRub"] = 0;
  summary["analysisPerformed"] = false;
  return summary;
}

}  // namespace vestrel
