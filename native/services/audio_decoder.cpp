#include "native/services/audio_decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

// What the decoder takes in: the demuxers of the containers the product accepts (WAV, MP3, MP4/M4A
// and QuickTime, ADTS AAC; never a playlist or any other demuxer that opens further files) and the
// audio parameters a resampler is built for.
struct AcceptedAudio {
  const char* demuxers = "wav,mp3,mov,aac";
  int min_rate = 1'000;
  int max_rate = 384'000;
  int max_channels = 64;
  int read_buffer_bytes = 32 * 1024;
};
constexpr AcceptedAudio kAccepted{};

bool accepted_rate(int rate) { return rate >= kAccepted.min_rate && rate <= kAccepted.max_rate; }
bool accepted_channels(int channels) { return channels >= 1 && channels <= kAccepted.max_channels; }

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

// The one file the caller named, read through a descriptor of our own: FFmpeg's protocols never see
// the path (a name like "concat:a|b" stays a file name), and a demuxer that asks to open anything
// else (a playlist's entry, a referenced movie) is refused by refuse_nested_open.
class FileInput {
 public:
  static std::unique_ptr<FileInput> open(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    std::unique_ptr<FileInput> input(new FileInput(fd));
    struct stat info {};
    // Only a regular file: a pipe or a device would block the decode or never end.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<std::size_t>(kAccepted.read_buffer_bytes)));
    if (buffer == nullptr) return nullptr;
    input->io_ = avio_alloc_context(buffer, kAccepted.read_buffer_bytes, 0, input.get(), &FileInput::read, nullptr,
                                    &FileInput::seek);
    if (input->io_ == nullptr) {
      av_free(buffer);
      return nullptr;
    }
    return input;
  }

  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  ~FileInput() {
    if (io_ != nullptr) av_freep(&io_->buffer);  // FFmpeg may have replaced the buffer it was given
    avio_context_free(&io_);
    ::close(fd_);
  }

  AVIOContext* io() const { return io_; }

 private:
  explicit FileInput(int fd) : fd_(fd) {}

  static int read(void* self, std::uint8_t* into, int size) {
    const int fd = static_cast<FileInput*>(self)->fd_;
    for (;;) {
      const ssize_t n = ::read(fd, into, static_cast<std::size_t>(size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      return static_cast<int>(n);
    }
  }

  static std::int64_t seek(void* self, std::int64_t offset, int whence) {
    const int fd = static_cast<FileInput*>(self)->fd_;
    if ((whence & AVSEEK_SIZE) != 0) {
      struct stat info {};
      if (::fstat(fd, &info) != 0) return AVERROR(errno);
      return info.st_size;
    }
    whence &= ~AVSEEK_FORCE;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
  }

  int fd_;
  AVIOContext* io_ = nullptr;
};

// Every further open a demuxer asks for (the segments of a playlist, the files of a concat list, the
// media a movie references) is refused: the decoder reads the given file and nothing else.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// An opened file that holds audio and no video (cover art does not count as video), with the index
// of its first audio stream, whose rate and channel count a resampler can be built for.
struct Examined {
  std::unique_ptr<FileInput> input;  // declared first: outlives the format context that reads it
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  int audio_stream = -1;
};

bool examine(const char* path, Deadline& deadline, Examined& out) {
  if (path == nullptr) return false;
  out.input = FileInput::open(path);
  if (!out.input) return false;
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return false;
  raw->interrupt_callback = {&Deadline::interrupted, &deadline};
  raw->pb = out.input->io();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = &refuse_nested_open;
  raw->format_whitelist = av_strdup(kAccepted.demuxers);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "enable_drefs", "0", 0);  // a movie's references to other files stay unread
  // The path only names the input for probing (its extension); the input itself is ours.
  const int opened = avformat_open_input(&raw, path, nullptr, &options);  // frees raw on failure
  av_dict_free(&options);                                                 // what the demuxer did not take
  if (opened < 0) return false;
  out.format.reset(raw);
  if (avformat_find_stream_info(raw, nullptr) < 0) return false;
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* s = raw->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
      return false;
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && out.audio_stream < 0) out.audio_stream = static_cast<int>(i);
  }
  if (out.audio_stream < 0) return false;
  const AVCodecParameters* audio = raw->streams[out.audio_stream]->codecpar;
  return accepted_rate(audio->sample_rate) && accepted_channels(audio->ch_layout.nb_channels);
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

bool stop_asked(DecodeCancelled cancelled, void* context) { return cancelled != nullptr && cancelled(context); }

// The input side of a resampler: what a frame must match to go through it.
struct InputShape {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int rate = 0;
  AVChannelLayout layout{};

  InputShape() = default;
  explicit InputShape(const AVFrame* frame)
      : format(static_cast<AVSampleFormat>(frame->format)), rate(frame->sample_rate) {
    if (frame->ch_layout.nb_channels > 0 && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_copy(&layout, &frame->ch_layout);
    else av_channel_layout_default(&layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
  }
  InputShape(const InputShape&) = delete;
  InputShape& operator=(InputShape&& other) noexcept {
    av_channel_layout_uninit(&layout);
    format = other.format;
    rate = other.rate;
    layout = other.layout;  // takes over the other's allocation, if any
    other.layout = AVChannelLayout{};
    return *this;
  }
  ~InputShape() { av_channel_layout_uninit(&layout); }

  bool operator==(const InputShape& other) const {
    return format == other.format && rate == other.rate && av_channel_layout_compare(&layout, &other.layout) == 0;
  }
};

class Decoder {
 public:
  Decoder(int fd, std::uint64_t limit, std::optional<std::int64_t> keep_samples, DecodeCancelled cancelled,
          void* context)
      : fd_(fd), limit_(limit), keep_samples_(keep_samples), cancelled_(cancelled), context_(context) {}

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

  // Sends one packet (null flushes) and writes every frame it gives, asking the caller before each
  // frame whether to stop; a result other than kDecoded stops.
  DecodeResult feed(const AVPacket* packet) {
    const int sent = avcodec_send_packet(codec_.get(), packet);
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) return packet ? kDecoded : kDecodeFailed;
    for (;;) {
      if (stop_asked(cancelled_, context_)) return kDecodeCancelled;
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
  // A resampler for the frame's shape. A frame of another shape than the one before (a stream that
  // changes its channels or rate midway) first drains the old resampler, then gets its own.
  DecodeResult ensure_resampler(const AVFrame* frame) {
    InputShape shape(frame);
    if (swr_ && shape == shape_) return kDecoded;
    if (swr_) {
      const DecodeResult drained = flush();
      if (drained != kDecoded) return drained;
      swr_.reset();
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    const int r =
        swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kRate, &shape.layout, shape.format, shape.rate, 0, nullptr);
    if (r < 0 || raw == nullptr) return kDecodeFailed;
    swr_.reset(raw);
    if (swr_init(raw) < 0) return kDecodeFailed;
    shape_ = std::move(shape);
    return kDecoded;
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
    // The decoder's own output may differ from what the container declared.
    if (!accepted_rate(frame->sample_rate) || !accepted_channels(frame->ch_layout.nb_channels)) return kDecodeFailed;
    int samples = frame->nb_samples;
    if (keep_samples_) {
      const std::int64_t left = std::max<std::int64_t>(0, *keep_samples_ - consumed_);
      samples = static_cast<int>(std::min<std::int64_t>(samples, left));
    }
    if (samples <= 0) return kDecoded;
    consumed_ += samples;
    if (const DecodeResult ready = ensure_resampler(frame); ready != kDecoded) return ready;
    return emit(const_cast<const std::uint8_t**>(frame->extended_data), samples);
  }

  DecodeResult flush() { return swr_ ? emit(nullptr, 0) : kDecoded; }

  int fd_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  std::optional<std::int64_t> keep_samples_;
  std::int64_t consumed_ = 0;
  DecodeCancelled cancelled_;
  void* context_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  InputShape shape_;
  std::vector<std::int16_t> buffer_;
};

DecodeResult run_decode(Examined& file, int fd, DecodeCancelled cancelled, void* context, std::uint64_t limit) {
  const AVStream* stream = file.format->streams[file.audio_stream];
  Decoder decoder(fd, limit, declared_samples(file.format.get(), stream), cancelled, context);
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
