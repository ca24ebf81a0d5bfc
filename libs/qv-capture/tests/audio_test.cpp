// Microphone audio to FLAC against the fake desktop's audio device: the file is checked
// byte by byte in its header, decoded back with libFLAC and handed to `flac -t` and
// `ffprobe`.
#include "qv_capture/platform/macos/audio.hpp"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "platform/macos/channels.hpp"
#include "qv_platform/child_process.hpp"
#include "qv_platform/testing/fake_desktop.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

namespace audio = qv_capture::platform::macos::audio;
using qv_capture::AudioStats;
using qv_capture::CaptureError;
using qv_platform::audio::InputConfig;
using qv_platform::audio::SampleFormat;
using qv_platform::testing::FakeAudioDevice;
using qv_platform::testing::FakeDesktop;

struct FixedClock final : qv_capture::Clock {
  std::uint64_t value = 0;
  std::uint64_t now_ms() const override { return value; }
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

struct Header {
  std::uint32_t min_block, max_block, min_frame, max_frame, sample_rate, channels, bits;
  std::uint64_t total;
  bool md5_zero;
};

Header parse_header(const std::vector<std::uint8_t>& b) {
  EXPECT_GE(b.size(), 42u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "fLaC");
  EXPECT_EQ(b[4], 0x80);
  EXPECT_EQ(be(b, 5, 3), 34u);
  const std::uint64_t packed = be(b, 18, 8);
  Header h{};
  h.min_block = static_cast<std::uint32_t>(be(b, 8, 2));
  h.max_block = static_cast<std::uint32_t>(be(b, 10, 2));
  h.min_frame = static_cast<std::uint32_t>(be(b, 12, 3));
  h.max_frame = static_cast<std::uint32_t>(be(b, 15, 3));
  h.sample_rate = static_cast<std::uint32_t>(packed >> 44);
  h.channels = static_cast<std::uint32_t>((packed >> 41) & 0x7) + 1;
  h.bits = static_cast<std::uint32_t>((packed >> 36) & 0x1F) + 1;
  h.total = packed & ((std::uint64_t{1} << 36) - 1);
  h.md5_zero = std::all_of(b.begin() + 26, b.begin() + 42, [](auto x) { return x == 0; });
  return h;
}

struct Decoded {
  std::vector<std::int32_t> samples;  // interleaved
  std::vector<std::uint32_t> block_sizes;
  std::vector<std::uint64_t> first_samples;  // each frame's first sample number
  int errors = 0;
  bool ok = false;
};

// Decodes with libFLAC, recording each frame's number and size.
Decoded decode(const std::filesystem::path& path) {
  Decoded out;
  std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> d(
      FLAC__stream_decoder_new(), FLAC__stream_decoder_delete);
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                  const FLAC__int32* const buffer[], void* client) {
    auto* o = static_cast<Decoded*>(client);
    o->block_sizes.push_back(frame->header.blocksize);
    o->first_samples.push_back(frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                                   ? frame->header.number.sample_number
                                   : std::uint64_t{frame->header.number.frame_number} * 4096);
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
      for (unsigned c = 0; c < frame->header.channels; ++c) o->samples.push_back(buffer[c][i]);
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    ++static_cast<Decoded*>(client)->errors;
  };
  if (FLAC__stream_decoder_init_file(d.get(), path.c_str(), write, nullptr, error, &out) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return out;
  }
  out.ok = FLAC__stream_decoder_process_until_end_of_stream(d.get());
  return out;
}

class CaptureAudioSource : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "audio.flac";
    desktop_->set_default_audio_input(device_);
    clock_->value = 1234;
  }

  // Starts, feeds `blocks` as I16 and stops.
  AudioStats record_i16(const std::vector<std::vector<std::int16_t>>& blocks) {
    audio::MacosAudioSource source(desktop_);
    EXPECT_TRUE(source.start(clock_, path_).has_value());
    for (const auto& block : blocks) {
      EXPECT_TRUE(device_->feed(std::span<const std::int16_t>(block)));
    }
    auto stats = source.stop();
    EXPECT_TRUE(stats.has_value()) << stats.error().to_string();
    return stats.value_or(AudioStats{});
  }

  qv_support::testing::TempDir tmp_{"qv-audio"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path path_;
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeAudioDevice> device_ =
      std::make_shared<FakeAudioDevice>(InputConfig{48000, 2, SampleFormat::kI16});
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
};

// A deterministic, not too compressible signal.
std::vector<std::int16_t> signal(std::size_t n, int seed) {
  std::vector<std::int16_t> out(n);
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const double s = 12000.0 * std::sin(static_cast<double>(i) * 0.031 * (seed + 1));
    out[i] = static_cast<std::int16_t>(s + static_cast<std::int16_t>((x >> 16) % 2001) - 1000);
  }
  out.front() = std::numeric_limits<std::int16_t>::min();
  out.back() = std::numeric_limits<std::int16_t>::max();
  return out;
}

TEST(CaptureAudioConversion, DeviceSamplesBecomeSixteenBitValues) {
  EXPECT_EQ(audio::convert_sample(std::int16_t{-32768}), -32768);
  EXPECT_EQ(audio::convert_sample(std::int16_t{1234}), 1234);
  EXPECT_EQ(audio::convert_sample(std::uint16_t{0}), -32768);
  EXPECT_EQ(audio::convert_sample(std::uint16_t{65535}), 32767);
  EXPECT_EQ(audio::convert_sample(std::uint16_t{32768}), 0);
  EXPECT_EQ(audio::convert_sample(std::int32_t{-65536}), -1);
  EXPECT_EQ(audio::convert_sample(std::int32_t{-1}), -1);
  EXPECT_EQ(audio::convert_sample(std::numeric_limits<std::int32_t>::max()), 32767);
  EXPECT_EQ(audio::convert_sample(std::numeric_limits<std::int32_t>::min()), -32768);
  const struct {
    float in;
    std::int32_t out;
  } floats[] = {{1.5f, 32767},
                {1.0f, 32767},
                {-2.0f, -32767},
                {0.5f, 16384},
                {-0.5f, -16384},
                {0.0f, 0},
                {-1.0f, -32767},
                {std::numeric_limits<float>::quiet_NaN(), 0},
                {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : floats) EXPECT_EQ(audio::convert_sample(c.in), c.out) << c.in;
}

TEST(CaptureAudioConversion, OnlyTheFourAcceptedFormatsConvert) {
  const std::vector<double> f64 = {0.5};
  EXPECT_FALSE(audio::convert_block(std::span<const double>(f64)));
  const std::vector<std::uint16_t> u16 = {0, 65535};
  EXPECT_EQ(audio::convert_block(std::span<const std::uint16_t>(u16)),
            (std::vector<std::int32_t>{-32768, 32767}));
  for (auto f : {SampleFormat::kI16, SampleFormat::kI32, SampleFormat::kU16, SampleFormat::kF32}) {
    EXPECT_TRUE(audio::is_supported_format(f));
  }
  for (auto f : {SampleFormat::kI8, SampleFormat::kU8, SampleFormat::kF64, SampleFormat::kI64}) {
    EXPECT_FALSE(audio::is_supported_format(f));
  }
}

TEST(CaptureAudioHeader, ProvisionalHeaderBytes) {
  auto h = audio::streaminfo_header(48000, 2, 4096, 0, 0, 0);
  ASSERT_TRUE(h.has_value());
  const std::array<std::uint8_t, 42> expected = {
      'f',  'L',  'a',  'C',  0x80, 0x00, 0x00, 0x22, 0x10, 0x00, 0x10, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xB8, 0x02, 0xF0, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(*h, expected);
}

TEST(CaptureAudioHeader, FinalHeaderFieldsAndErrors) {
  auto h = audio::streaminfo_header(44100, 1, 1808, 1200, 9000, 10000);
  ASSERT_TRUE(h.has_value());
  std::vector<std::uint8_t> bytes(h->begin(), h->end());
  const Header parsed = parse_header(bytes);
  EXPECT_EQ(parsed.min_block, 1808u);
  EXPECT_EQ(parsed.max_block, 4096u);
  EXPECT_EQ(parsed.min_frame, 1200u);
  EXPECT_EQ(parsed.max_frame, 9000u);
  EXPECT_EQ(parsed.sample_rate, 44100u);
  EXPECT_EQ(parsed.channels, 1u);
  EXPECT_EQ(parsed.bits, 16u);
  EXPECT_EQ(parsed.total, 10000u);
  EXPECT_TRUE(parsed.md5_zero);
  // Zero channels are written as one.
  const auto mono = audio::streaminfo_header(8000, 0, 4096, 0, 0, 0);
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(parse_header(std::vector<std::uint8_t>(mono->begin(), mono->end())).channels, 1u);

  auto starts_with = [](const auto& r, std::string_view prefix) {
    return !r && r.error().kind() == CaptureError::Kind::kOther &&
           r.error().to_string().starts_with(prefix);
  };
  EXPECT_TRUE(
      starts_with(audio::streaminfo_header(0, 2, 4096, 0, 0, 0), "flac stream init failed: "));
  EXPECT_TRUE(
      starts_with(audio::streaminfo_header(48000, 9, 4096, 0, 0, 0), "flac stream init failed: "));
  EXPECT_TRUE(
      starts_with(audio::streaminfo_header(48000, 2, 0, 0, 0, 0), "flac block size invalid: "));
  EXPECT_TRUE(starts_with(audio::streaminfo_header(48000, 2, 4096, 1u << 24, 1u << 24, 0),
                          "flac frame size invalid: "));
}

TEST_F(CaptureAudioSource, KnownBlocksDecodeBackToTheSameSamples) {
  // 10000 samples per channel in stereo, in uneven blocks.
  const auto all = signal(20000, 1);
  std::vector<std::vector<std::int16_t>> blocks;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t n = std::min<std::size_t>(all.size() - at, 2 * 777);
    blocks.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  const AudioStats stats = record_i16(blocks);
  EXPECT_EQ(stats, (AudioStats{208, 1234, 48000, 2}));

  const auto bytes = read_bytes(path_);
  const Header h = parse_header(bytes);
  EXPECT_EQ(h.min_block, 1808u);
  EXPECT_EQ(h.max_block, 4096u);
  EXPECT_EQ(h.total, 10000u);
  EXPECT_EQ(h.sample_rate, 48000u);
  EXPECT_EQ(h.channels, 2u);
  EXPECT_EQ(h.bits, 16u);
  EXPECT_GT(h.min_frame, 0u);
  EXPECT_GE(h.max_frame, h.min_frame);
  EXPECT_TRUE(h.md5_zero);
  // Only our own header: the first frame's sync code follows at byte 42.
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes[42], 0xFF);
  EXPECT_EQ(bytes[43] & 0xFE, 0xF8);

  const Decoded d = decode(path_);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.block_sizes, (std::vector<std::uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(d.samples, std::vector<std::int32_t>(all.begin(), all.end()));
}

TEST_F(CaptureAudioSource, FramesAreNumberedFromZero) {
  const auto all = signal(2 * 4096 * 5, 2);
  record_i16({all});
  const Decoded d = decode(path_);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.block_sizes, (std::vector<std::uint32_t>(5, 4096)));
  // Frame numbers 0..4 (the decoder reports them as sample positions).
  EXPECT_EQ(d.first_samples, (std::vector<std::uint64_t>{0, 4096, 8192, 12288, 16384}));
  const Header h = parse_header(read_bytes(path_));
  EXPECT_EQ(h.min_block, 4096u);  // every frame full
  EXPECT_EQ(h.total, 4096u * 5);
}

TEST_F(CaptureAudioSource, LargeFrameNumbersKeepValidHeaders) {
  // Frame numbers from 128 on take several bytes in the frame header; each frame must
  // still carry its number and pass both checksums. Each pair crosses a length boundary
  // of the number's coding (the decoder fills gaps between frames, so pairs are adjacent).
  const std::uint64_t firsts[] = {127, 2047, 65535, 2097151, 67108863, 0x7FFFFFFE};
  for (const std::uint64_t first : firsts) {
    SCOPED_TRACE(first);
    auto header = audio::streaminfo_header(48000, 1, 4096, 0, 0, 0);
    ASSERT_TRUE(header.has_value());
    std::vector<std::uint8_t> bytes(header->begin(), header->end());
    std::vector<std::int32_t> expected;
    for (std::uint64_t number : {first, first + 1}) {
      const auto samples = signal(4096, static_cast<int>(number % 7));
      const std::vector<std::int32_t> block(samples.begin(), samples.end());
      auto frame = audio::encode_frame(block, 4096, 48000, 1, number);
      ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
      bytes.insert(bytes.end(), frame->begin(), frame->end());
      expected.insert(expected.end(), block.begin(), block.end());
    }
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const Decoded d = decode(path_);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.first_samples, (std::vector<std::uint64_t>{first * 4096, (first + 1) * 4096}));
    EXPECT_EQ(d.samples, expected);
  }
}

TEST_F(CaptureAudioSource, FramesTheEncoderRefusesAreSkippedWithALine) {
  // libFLAC's defaults refuse a rate that its frame headers cannot name: every frame
  // fails. A full frame is skipped with a line on standard error; a failing last frame
  // ends the recording with its error and leaves the provisional header.
  device_->set_config(InputConfig{100001, 1, SampleFormat::kI16});
  audio::MacosAudioSource source(desktop_);
  ASSERT_TRUE(source.start(clock_, path_).has_value());
  const auto block = signal(4096 + 10, 9);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(device_->feed(std::span<const std::int16_t>(block)));
  auto stopped = source.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), CaptureError::Kind::kOther);
  EXPECT_TRUE(stopped.error().to_string().starts_with("flac frame encode failed: "))
      << stopped.error().to_string();
  EXPECT_EQ(err,
            "audio block write failed (skipping block): " + stopped.error().to_string() + "\n");
  const auto bytes = read_bytes(path_);
  ASSERT_EQ(bytes.size(), 42u);
  const Header h = parse_header(bytes);
  EXPECT_EQ(h.sample_rate, 100001u);
  EXPECT_EQ(h.min_block, 4096u);
  EXPECT_EQ(h.total, 0u);
}

// Standard error sent to a file while this lives, so a test can count the lines written so far.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Waits until at least `n` lines are there, then a moment longer for any that should not
  // come; returns the count.
  long lines_after(long n) const {
    const auto count = [&] { return static_cast<long>(std::ranges::count(text(), '\n')); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return count();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST_F(CaptureAudioSource, AFailedFrameLeavesTheFramesBehindItForTheNextBlock) {
  device_->set_config(InputConfig{100001, 1, SampleFormat::kI16});  // every frame fails
  audio::MacosAudioSource source(desktop_);
  ASSERT_TRUE(source.start(clock_, path_).has_value());
  std::optional<std::expected<AudioStats, CaptureError>> stopped;
  long after_first = 0, after_second = 0, at_end = 0;
  {
    StderrToFile err(dir_ / "stderr.txt");
    // Three whole frames in one block: the first fails and the writer waits for more.
    const auto three = signal(3 * 4096 + 10, 10);
    ASSERT_TRUE(device_->feed(std::span<const std::int16_t>(three)));
    after_first = err.lines_after(1);
    // The next block, however small, brings the next frame's turn.
    const auto one = signal(1, 11);
    ASSERT_TRUE(device_->feed(std::span<const std::int16_t>(one)));
    after_second = err.lines_after(2);
    // At the end nothing more will come: the frame still whole is tried, then the rest.
    stopped = source.stop();
    at_end = err.lines_after(3);
  }
  EXPECT_EQ(after_first, 1);
  EXPECT_EQ(after_second, 2);
  EXPECT_EQ(at_end, 3);
  ASSERT_FALSE(stopped->has_value());
  EXPECT_TRUE(stopped->error().to_string().starts_with("flac frame encode failed: "))
      << stopped->error().to_string();
}

TEST_F(CaptureAudioSource, FileIsAcceptedByFlacAndFfprobe) {
  const mode_t mask = ::umask(022);
  record_i16({signal(2 * 10000, 3)});
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // private to the user, as every session file
  using qv_platform::run_collect;
  auto tested = run_collect("flac", {"-t", "-s", path_.string()}, std::chrono::seconds(30));
  ASSERT_TRUE(tested.has_value());
  EXPECT_EQ(tested->status, 0) << tested->err;
  auto probed = run_collect(
      "ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration_ts", "-of",
       "default=nw=1", path_.string()},
      std::chrono::seconds(30));
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->status, 0) << probed->err;
  EXPECT_NE(probed->out.find("codec_name=flac"), std::string::npos) << probed->out;
  EXPECT_NE(probed->out.find("sample_rate=48000"), std::string::npos) << probed->out;
  EXPECT_NE(probed->out.find("channels=2"), std::string::npos) << probed->out;
  EXPECT_NE(probed->out.find("duration_ts=10000"), std::string::npos) << probed->out;
}

TEST_F(CaptureAudioSource, ShortAndEmptyRecordings) {
  // Shorter than one frame: one frame of the whole recording.
  record_i16({signal(2 * 10, 4)});
  Decoded d = decode(path_);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.block_sizes, (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(parse_header(read_bytes(path_)).min_block, 10u);

  // An unpaired sample at the end of a stereo recording is dropped.
  const auto odd = signal(5, 5);
  const AudioStats stats = record_i16({odd});
  EXPECT_EQ(parse_header(read_bytes(path_)).total, 2u);
  d = decode(path_);
  EXPECT_EQ(d.samples, std::vector<std::int32_t>(odd.begin(), odd.begin() + 4));
  EXPECT_EQ(stats.duration_ms, 0u);

  // Nothing at all: the header alone, frame sizes and totals 0.
  EXPECT_EQ(record_i16({}), (AudioStats{0, 1234, 48000, 2}));
  const auto bytes = read_bytes(path_);
  ASSERT_EQ(bytes.size(), 42u);
  const Header h = parse_header(bytes);
  EXPECT_EQ(h.min_block, 4096u);
  EXPECT_EQ(h.min_frame, 0u);
  EXPECT_EQ(h.max_frame, 0u);
  EXPECT_EQ(h.total, 0u);
}

TEST_F(CaptureAudioSource, FloatDeviceIsConvertedBeforeEncoding) {
  device_->set_config(InputConfig{16000, 1, SampleFormat::kF32});
  audio::MacosAudioSource source(desktop_);
  ASSERT_TRUE(source.start(clock_, path_).has_value());
  const std::vector<float> block = {1.5f, 0.5f, -0.5f, -2.0f, 0.0f};
  ASSERT_TRUE(device_->feed(std::span<const float>(block)));
  const std::vector<float> empty;
  device_->feed(std::span<const float>(empty));  // ignored
  auto stats = source.stop();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (AudioStats{0, 1234, 16000, 1}));
  EXPECT_EQ(decode(path_).samples, (std::vector<std::int32_t>{32767, 16384, -16384, -32767, 0}));
}

TEST_F(CaptureAudioSource, StartFailuresAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioDevice&, FakeDesktop&)> setup;
    std::string text;
    CaptureError::Kind kind;
  } cases[] = {
      {"no device", [](FakeAudioDevice&, FakeDesktop& d) { d.set_default_audio_input(nullptr); },
       "capture source unavailable: no default audio input device",
       CaptureError::Kind::kUnavailable},
      {"no config", [](FakeAudioDevice& a, FakeDesktop&) { a.fail_config("device busy"); },
       "capture source unavailable: no default input config: device busy",
       CaptureError::Kind::kUnavailable},
      {"f64",
       [](FakeAudioDevice& a, FakeDesktop&) {
         a.set_config(InputConfig{48000, 2, SampleFormat::kF64});
       },
       "capture source unavailable: unsupported audio sample format: F64",
       CaptureError::Kind::kUnavailable},
      {"build", [](FakeAudioDevice& a, FakeDesktop&) { a.fail_build("access refused"); },
       "permission not granted: Microphone", CaptureError::Kind::kPermissionDenied},
      {"play", [](FakeAudioDevice& a, FakeDesktop&) { a.fail_play("hardware gone"); },
       "capture source unavailable: failed to start audio stream: hardware gone",
       CaptureError::Kind::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<FakeDesktop>();
    auto device = std::make_shared<FakeAudioDevice>(InputConfig{48000, 2, SampleFormat::kI16});
    desktop->set_default_audio_input(device);
    c.setup(*device, *desktop);
    audio::MacosAudioSource source(desktop);
    ::testing::internal::CaptureStderr();
    auto started = source.start(clock_, path_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), c.kind);
    EXPECT_EQ(started.error().to_string(), c.text);
    EXPECT_EQ(err, std::string(c.name) == "build"
                       ? "audio build_input_stream failed: access refused\n"
                       : "");
    EXPECT_EQ(device->live_streams(), 0u);
    // Idle afterwards.
    EXPECT_EQ(source.stop().error().to_string(),
              "capture source unavailable: audio stop() called without a prior start()");
  }
}

TEST_F(CaptureAudioSource, AStreamTheBackendBreaksIsReportedAndStopKeepsWhatCameBefore) {
  audio::MacosAudioSource source(desktop_);
  EXPECT_EQ(source.ended(), std::nullopt);  // idle
  ASSERT_TRUE(source.start(clock_, path_).has_value());
  const auto block = signal(2 * 4096, 3);
  ASSERT_TRUE(device_->feed(std::span<const std::int16_t>(block)));
  EXPECT_EQ(source.ended(), std::nullopt);
  ASSERT_TRUE(device_->break_stream("Connection terminated"));
  ASSERT_TRUE(source.ended().has_value());
  EXPECT_EQ(source.ended()->to_string(),
            "capture source unavailable: audio stream ended: Connection terminated");
  auto stats = source.stop();
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->duration_ms, 85u);  // 4096 samples at 48 kHz
  EXPECT_EQ(source.ended(), std::nullopt);
}

TEST_F(CaptureAudioSource, StopWithoutStartAndTwice) {
  audio::MacosAudioSource source(desktop_);
  const std::string text =
      "capture source unavailable: audio stop() called without a prior start()";
  EXPECT_EQ(source.stop().error().to_string(), text);
  ASSERT_TRUE(source.start(clock_, path_).has_value());
  EXPECT_TRUE(source.stop().has_value());
  EXPECT_EQ(source.stop().error().to_string(), text);
}

TEST_F(CaptureAudioSource, StartWhileRecordingFinalisesTheRunningFile) {
  audio::MacosAudioSource source(desktop_);
  ASSERT_TRUE(source.start(clock_, path_).has_value());
  const auto first = signal(2 * 5000, 6);
  ASSERT_TRUE(device_->feed(std::span<const std::int16_t>(first)));
  const auto second_path = dir_ / "second.flac";
  ASSERT_TRUE(source.start(clock_, second_path).has_value());
  EXPECT_EQ(device_->live_streams(), 1u);
  EXPECT_EQ(parse_header(read_bytes(path_)).total, 5000u);
  EXPECT_EQ(decode(path_).samples, std::vector<std::int32_t>(first.begin(), first.end()));
  EXPECT_TRUE(source.stop().has_value());
  EXPECT_EQ(device_->live_streams(), 0u);
}

TEST_F(CaptureAudioSource, WriterFailuresReachStop) {
  // The file cannot be created: blocks are dropped and stop reports the I/O error.
  {
    audio::MacosAudioSource source(desktop_);
    ASSERT_TRUE(source.start(clock_, dir_ / "missing" / "audio.flac").has_value());
    const auto block = signal(2 * 100, 7);
    device_->feed(std::span<const std::int16_t>(block));
    auto stopped = source.stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), CaptureError::Io(ENOENT));
  }
  // The disk is full: even the header cannot be written.
  if (std::filesystem::exists("/dev/full")) {
    audio::MacosAudioSource source(desktop_);
    ASSERT_TRUE(source.start(clock_, "/dev/full").has_value());
    auto stopped = source.stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), CaptureError::Io(ENOSPC));
  }
}

TEST(CaptureAudioSampleChannel, FullOrAbandonedChannelRefusesWithoutWaiting) {
  using Channel = qv_capture::platform::macos::detail::BoundedChannel<std::vector<std::int32_t>>;
  auto ch = std::make_shared<Channel>(audio::kSampleChannelBlocks);
  auto receiver = std::make_unique<Channel::Receiver>(ch);
  std::optional<Channel::Sender> sender(std::in_place, ch);
  for (std::size_t i = 0; i < audio::kSampleChannelBlocks; ++i) {
    ASSERT_TRUE(sender->try_send({static_cast<std::int32_t>(i)}));
  }
  EXPECT_FALSE(sender->try_send({-1}));  // full: dropped
  EXPECT_EQ(receiver->recv(), (std::vector<std::int32_t>{0}));
  EXPECT_TRUE(sender->try_send({256}));  // room again
  // Every sender gone: the receiver drains what is queued, then sees the end.
  sender.reset();
  std::size_t drained = 0;
  while (receiver->recv()) ++drained;
  EXPECT_EQ(drained, audio::kSampleChannelBlocks);
  // The receiver gone (a writer that ended early): offers are refused.
  Channel::Sender late(ch);
  receiver.reset();
  EXPECT_FALSE(late.try_send({1}));
}

TEST_F(CaptureAudioSource, DestructionStopsTheStream) {
  {
    audio::MacosAudioSource source(desktop_);
    ASSERT_TRUE(source.start(clock_, path_).has_value());
    const auto block = signal(2 * 300, 8);
    device_->feed(std::span<const std::int16_t>(block));
  }
  EXPECT_EQ(device_->live_streams(), 0u);
  EXPECT_EQ(parse_header(read_bytes(path_)).total, 300u);
}

}  // namespace
