#include "media_tool/chunks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "media_tool/number.hpp"
#include "media_tool/wave.hpp"

namespace vestrel {

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kPieceLimit = 20971520;
// How far past the piece being filled one track may run ahead of another
// before that piece is written without waiting for the other: more than
// any sound track is interleaved with the others in a file.
constexpr std::int64_t kSkew = 60 * kRate;

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// One sound stream on its way to 16 kHz mono, laid on the file's timeline.
struct Track {
  int index = -1;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<SwrContext, SwrFree> resampler;
  // The timeline sample its next output sample goes to; unknown until its
  // first frame says where it starts.
  std::int64_t position = -1;
  bool finished = false;
};

// The sum of every track over the samples [base, base + capacity); what
// lies before `base` has been written out. The sums live in a ring, so a
// piece taken moves nothing that stays, and the capacity bounds the memory
// whatever the tracks' offsets: a track far ahead of the written pieces has
// the pieces between written first (`reach`), its silence as it comes.
class Mix {
 public:
  Mix(std::int64_t end, std::int64_t capacity) : end_(end), sum_(static_cast<std::size_t>(capacity), 0) {}

  // The first sample past what the mix can hold.
  std::int64_t reach() const { return base_ + static_cast<std::int64_t>(sum_.size()); }

  // Adds what falls within [base, reach) and before the end; a sample for
  // a piece already written is late and dropped.
  void add(std::int64_t at, const std::int16_t* samples, std::int64_t count) {
    const std::int64_t from = std::max(at, base_);
    const std::int64_t to = std::min({at + count, end_, reach()});
    for (std::int64_t i = from; i < to; ++i) sum_[slot(i)] += samples[i - at];
  }

  // Samples [base, to) as clipped 16-bit little-endian PCM, silence where
  // no track reached; `to` becomes the base. `to` is at most `reach`.
  std::string take(std::int64_t to) {
    const auto n = static_cast<std::size_t>(to - base_);
    std::string pcm(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      std::int32_t& s = sum_[slot(base_ + static_cast<std::int64_t>(i))];
      const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp<std::int32_t>(s, -32768, 32767)));
      s = 0;
      pcm[2 * i] = static_cast<char>(u & 0xFF);
      pcm[2 * i + 1] = static_cast<char>(u >> 8);
    }
    base_ = to;
    return pcm;
  }

 private:
  std::size_t slot(std::int64_t sample) const { return static_cast<std::size_t>(sample) % sum_.size(); }

  std::int64_t base_ = 0;
  std::int64_t end_;
  std::vector<std::int32_t> sum_;
};

// Called with the first sample a track is about to add past; writes pieces
// until the mix reaches it (or no piece is left).
using MakeRoom = std::function<Result<void>(std::int64_t)>;

Result<Track> open_track(AVFormatContext* context, int index) {
  const AVStream* stream = context->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return fail("PCM output unsupported");
  Track track;
  track.index = index;
  track.codec.reset(avcodec_alloc_context3(decoder));
  if (!track.codec) return fail(av_error_text(AVERROR(ENOMEM)));
  int ret = avcodec_parameters_to_context(track.codec.get(), stream->codecpar);
  if (ret >= 0) ret = avcodec_open2(track.codec.get(), decoder, nullptr);
  if (ret < 0) return fail(av_error_text(ret));
  return track;
}

// Resamples `frame` (or, without one, what the resampler still holds) and
// adds it to the mix.
Result<void> mix_frame(Track& track, const AVFrame* frame, double start, AVRational base, Mix& mix,
                       const MakeRoom& make_room) {
  if (!track.resampler) {
    if (frame == nullptr) return {};
    AVChannelLayout in{};
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_copy(&in, &frame->ch_layout);
    else av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, kRate, &in,
                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (ret >= 0) ret = swr_init(swr);
    if (ret < 0) {
      swr_free(&swr);
      return fail("PCM output unsupported");
    }
    track.resampler.reset(swr);
  }
  if (track.position < 0) {
    const std::int64_t pts = frame->best_effort_timestamp;
    const double at = pts == AV_NOPTS_VALUE ? 0 : seconds_of(pts, base) - start;
    track.position = std::max<std::int64_t>(0, std::llround(at * kRate));
  }
  const int in_samples = frame == nullptr ? 0 : frame->nb_samples;
  const int room = swr_get_out_samples(track.resampler.get(), in_samples);
  if (room <= 0) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(room));
  auto* out_data = reinterpret_cast<std::uint8_t*>(out.data());
  const int made = swr_convert(track.resampler.get(), &out_data, room,
                               frame == nullptr ? nullptr : const_cast<const std::uint8_t**>(frame->extended_data),
                               in_samples);
  if (made < 0) return fail(av_error_text(made));
  VESTREL_TRY(make_room(track.position + made));
  mix.add(track.position, out.data(), made);
  track.position += made;
  return {};
}

// Decodes what `packet` (or, without one, the end of the stream) releases.
Result<void> decode(Track& track, const AVPacket* packet, AVFrame* frame, double start, AVRational base, Mix& mix,
                    const MakeRoom& make_room) {
  int ret = avcodec_send_packet(track.codec.get(), packet);
  // A damaged packet costs its own sound only.
  if (ret == AVERROR_INVALIDDATA) return {};
  if (ret < 0 && ret != AVERROR_EOF) return fail(av_error_text(ret));
  for (;;) {
    ret = avcodec_receive_frame(track.codec.get(), frame);
    if (ret == AVERROR(EAGAIN)) return {};
    if (ret == AVERROR_EOF) {
      VESTREL_TRY(mix_frame(track, nullptr, start, base, mix, make_room));
      track.finished = true;
      return {};
    }
    if (ret == AVERROR_INVALIDDATA) continue;
    if (ret < 0) return fail(av_error_text(ret));
    auto mixed = mix_frame(track, frame, start, base, mix, make_room);
    av_frame_unref(frame);
    if (!mixed) return mixed;
  }
}

}  // namespace

Result<ChunkPlan> plan_chunks(const Invocation& job, const MediaFile& media) {
  const double length = VESTREL_TRY(number(job.args[4], 10, 600));
  const auto limit = static_cast<std::int64_t>(VESTREL_TRY(number(job.args[5], 1, 288)));
  const auto count = static_cast<std::int64_t>(std::ceil(media.duration() / length));
  if (limit < count) return fail("Chunk limit exceeded");
  return ChunkPlan{length, count};
}

Result<Json> run_chunks(const Invocation& job, MediaFile& media, Json summary, const Fd& folder,
                        const ChunkPlan& plan) {
  const auto [length, count] = plan;
  const double duration = media.duration();

  AVFormatContext* context = media.context();
  std::vector<Track> tracks;
  std::vector<int> track_of(context->nb_streams, -1);
  for (unsigned i = 0; i < context->nb_streams; ++i) context->streams[i]->discard = AVDISCARD_ALL;
  for (const int index : media.audio()) {
    context->streams[index]->discard = AVDISCARD_DEFAULT;
    track_of[static_cast<std::size_t>(index)] = static_cast<int>(tracks.size());
    tracks.push_back(VESTREL_TRY(open_track(context, index)));
  }

  const auto sample_at = [&](double seconds) { return std::llround(seconds * kRate); };
  Mix mix(sample_at(duration), sample_at(length) + kSkew);
  const std::string folder_path = standardize(job.args[3]);
  Json chunks = Json::array();
  std::int64_t next = 0;
  const auto write_piece = [&]() -> Result<void> {
    const double start = length * static_cast<double>(next);
    const double end = std::min(start + length, duration);
    const std::string name = "audio-" + std::to_string(next) + ".wav";
    if (output_taken(folder, name)) return fail("Output exists");
    const std::string pcm = mix.take(sample_at(end));
    if (pcm.size() > kPieceLimit) return fail("Audio chunk exceeds 20MB");
    if (pcm.empty()) return fail("Audio reader incomplete");
    const std::string file = wave(pcm);
    VESTREL_TRY(write_output(folder, name, file));
    chunks.push_back(Json{{"index", next},
                          {"start", start},
                          {"end", end},
                          {"path", folder_path + "/" + name},
                          {"mime", "audio/wav"},
                          {"bytes", static_cast<std::int64_t>(file.size())},
                          {"sampleRate", kRate}});
    ++next;
    return {};
  };
  // Writes every piece that every track has got past (all of them at the end).
  const auto write_ready = [&](bool at_end) -> Result<void> {
    while (next < count) {
      const std::int64_t last = sample_at(std::min(length * static_cast<double>(next + 1), duration));
      const bool ready = at_end || std::ranges::all_of(tracks, [&](const Track& t) {
                           return t.finished || (t.position >= 0 && t.position >= last);
                         });
      if (!ready) return {};
      VESTREL_TRY(write_piece());
    }
    return {};
  };
  const MakeRoom make_room = [&](std::int64_t upto) -> Result<void> {
    while (next < count && std::min<std::int64_t>(upto, sample_at(duration)) > mix.reach()) VESTREL_TRY(write_piece());
    return {};
  };

  // Asking for the first file name before anything is decoded.
  if (output_taken(folder, "audio-0.wav")) return fail("Output exists");
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  const double start = media.start();
  for (;;) {
    const int ret = av_read_frame(context, packet.get());
    if (ret == AVERROR_EOF) break;
    if (ret < 0) return fail(av_error_text(ret));
    const int t = packet->stream_index < static_cast<int>(track_of.size())
                      ? track_of[static_cast<std::size_t>(packet->stream_index)]
                      : -1;
    if (t >= 0) {
      Track& track = tracks[static_cast<std::size_t>(t)];
      auto decoded = decode(track, packet.get(), frame.get(), start, context->streams[track.index]->time_base, mix, make_room);
      av_packet_unref(packet.get());
      if (!decoded) return std::unexpected(decoded.error());
      VESTREL_TRY(write_ready(false));
      if (next == count) break;
    } else {
      av_packet_unref(packet.get());
    }
  }
  for (Track& track : tracks) {
    if (!track.finished)
      VESTREL_TRY(decode(track, nullptr, frame.get(), start, context->streams[track.index]->time_base, mix, make_room));
  }
  VESTREL_TRY(write_ready(true));
  summary["chunks"] = std::move(chunks);
  return summary;
}

}  // namespace vestrel
