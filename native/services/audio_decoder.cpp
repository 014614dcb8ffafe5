#include "native/services/audio_decoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "native/qv.h"

namespace quorvel::native {
namespace {

constexpr int kRate = 16000;

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

struct Deadline {
  std::chrono::steady_clock::time_point at;
  static int interrupted(void* self) {
    return std::chrono::steady_clock::now() > static_cast<Deadline*>(self)->at ? 1 : 0;
  }
};

// An opened file that holds audio and no video (cover art does not count as video), with the index
// of its first audio stream.
struct Examined {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  int audio_stream = -1;
};

bool examine(const char* path, Deadline& deadline, Examined& out) {
  if (path == nullptr) return false;
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return false;
  raw->interrupt_callback = {&Deadline::interrupted, &deadline};
  if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) return false;  // frees raw on failure
  out.format.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return false;
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* s = raw->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
      return false;
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && out.audio_stream < 0) out.audio_stream = static_cast<int>(i);
  }
  return out.audio_stream >= 0;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The number of samples (at the stream's own rate) that an MP4 container declares for its audio
// after its edit list: the AAC encoder pads the last frame, and the demuxer trims only the priming
// samples at the start, so the decoder keeps the padding unless it stops here. (MP3 needs nothing:
// libavcodec already applies the start and end padding of the encoder's header.) None for other
// containers, or when the duration was only estimated.
std::optional<std::int64_t> declared_samples(const AVFormatContext* format, const AVStream* stream) {
  if (format->iformat == nullptr || std::strstr(format->iformat->name, "mp4") == nullptr) return std::nullopt;
  if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
  const int rate = stream->codecpar->sample_rate;
  if (rate <= 0 || stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return std::nullopt;
  return av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
}

class Decoder {
 public:
  Decoder(int fd, std::uint64_t limit, std::optional<std::int64_t> keep_samples)
      : fd_(fd), limit_(limit), keep_samples_(keep_samples) {}

  bool open(const AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) return false;
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream->codecpar) < 0) return false;
    codec_->thread_count = 1;
    codec_->pkt_timebase = stream->time_base;
    if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return false;
    frame_.reset(av_frame_alloc());
    return frame_ != nullptr;
  }

  // Sends one packet (null flushes) and writes every frame it gives; a result other than kDecoded stops.
  DecodeResult feed(const AVPacket* packet) {
    const int sent = avcodec_send_packet(codec_.get(), packet);
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) return packet ? kDecoded : kDecodeFailed;
    for (;;) {
      const int got = avcodec_receive_frame(codec_.get(), frame_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) return kDecoded;  // a damaged frame is skipped, as players do
      const DecodeResult r = convert(frame_.get());
      av_frame_unref(frame_.get());
      if (r != kDecoded) return r;
    }
    return packet ? kDecoded : flush();
  }

  std::uint64_t written() const { return written_; }

 private:
  bool ensure_resampler(const AVFrame* frame) {
    if (swr_) return true;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout in_layout{};
    if (frame->ch_layout.nb_channels > 0 && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_copy(&in_layout, &frame->ch_layout);
    else
      av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
    SwrContext* raw = nullptr;
    const int r = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kRate, &in_layout,
                                      static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (r < 0 || raw == nullptr) return false;
    swr_.reset(raw);
    return swr_init(raw) >= 0;
  }

  DecodeResult emit(const std::uint8_t** in, int in_samples) {
    const int capacity = swr_get_out_samples(swr_.get(), in_samples);
    if (capacity < 0) return kDecodeFailed;
    if (capacity == 0) return kDecoded;
    buffer_.resize(static_cast<std::size_t>(capacity));
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const int n = swr_convert(swr_.get(), &out, capacity, in, in_samples);
    if (n < 0) return kDecodeFailed;
    const auto bytes = static_cast<std::uint64_t>(n) * 2;
    if (bytes == 0) return kDecoded;
    if (written_ + bytes > limit_) return kDecodeTooLong;
    if (!write_all(fd_, out, bytes)) return kDecodeFailed;
    written_ += bytes;
    return kDecoded;
  }

  DecodeResult convert(const AVFrame* frame) {
    int samples = frame->nb_samples;
    if (keep_samples_) {
      const std::int64_t left = std::max<std::int64_t>(0, *keep_samples_ - consumed_);
      samples = static_cast<int>(std::min<std::int64_t>(samples, left));
    }
    if (samples <= 0) return kDecoded;
    consumed_ += samples;
    if (!ensure_resampler(frame)) return kDecodeFailed;
    return emit(const_cast<const std::uint8_t**>(frame->extended_data), samples);
  }

  DecodeResult flush() { return swr_ ? emit(nullptr, 0) : kDecoded; }

  int fd_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  std::optional<std::int64_t> keep_samples_;
  std::int64_t consumed_ = 0;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  std::vector<std::int16_t> buffer_;
};

bool stop_asked(DecodeCancelled cancelled, void* context) { return cancelled != nullptr && cancelled(context); }

DecodeResult run_decode(Examined& file, int fd, DecodeCancelled cancelled, void* context, std::uint64_t limit) {
  const AVStream* stream = file.format->streams[file.audio_stream];
  Decoder decoder(fd, limit, declared_samples(file.format.get(), stream));
  if (!decoder.open(stream)) return kDecodeFailed;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return kDecodeFailed;
  for (;;) {
    if (stop_asked(cancelled, context)) return kDecodeCancelled;
    const int r = av_read_frame(file.format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return kDecodeFailed;
    DecodeResult result = kDecoded;
    if (packet->stream_index == file.audio_stream) result = decoder.feed(packet.get());
    av_packet_unref(packet.get());
    if (result != kDecoded) return result;
  }
  const DecodeResult flushed = decoder.feed(nullptr);
  if (flushed != kDecoded) return flushed;
  return decoder.written() > 0 ? kDecoded : kDecodeFailed;
}

}  // namespace

DecodeResult decode_audio_file(const char* input, const char* output, DecodeCancelled cancelled, void* context,
                               const DecodeLimits& limits) {
  if (stop_asked(cancelled, context)) return kDecodeCancelled;
  if (output == nullptr) return kDecodeFailed;
  Deadline deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.examine_timeout_ms)};
  Examined file;
  if (!examine(input, deadline, file)) return kDecodeFailed;
  // Reading after the examination is not bounded by its deadline.
  deadline.at = std::chrono::steady_clock::time_point::max();
  const int fd = ::open(output, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kDecodeFailed;
  DecodeResult result = run_decode(file, fd, cancelled, context, limits.max_output_bytes);
  if (::close(fd) != 0 && result == kDecoded) result = kDecodeFailed;
  if (result != kDecoded) ::unlink(output);
  return result;
}

std::int64_t audio_duration_ms(const char* path, const DecodeLimits& limits) {
  Deadline deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.examine_timeout_ms)};
  Examined file;
  if (!examine(path, deadline, file)) return -1;
  std::int64_t micros = file.format->duration;
  if (micros == AV_NOPTS_VALUE || micros <= 0) {
    const AVStream* s = file.format->streams[file.audio_stream];
    if (s->duration == AV_NOPTS_VALUE || s->duration <= 0) return -1;
    micros = av_rescale_q(s->duration, s->time_base, AVRational{1, 1'000'000});
  }
  if (micros <= 0) return -1;
  return (micros + 999) / 1000;
}

}  // namespace quorvel::native

extern "C" uint8_t qv_decode_audio(const char* input, const char* output, qv_decode_cancelled cancelled,
                                   void* context) {
  return quorvel::native::decode_audio_file(input, output, cancelled, context);
}

extern "C" int64_t qv_audio_duration(const char* path) { return quorvel::native::audio_duration_ms(path); }
