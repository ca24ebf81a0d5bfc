// The default audio input device and its input stream.
//
// A device is shared (std::shared_ptr) and thread-safe. A stream belongs to the thread
// that built it; its data callback runs on a thread of the audio backend, never on the
// caller's. Errors are the backend's own displayable texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qv_platform::audio {

enum class SampleFormat { kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

// "I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::kF32;
};

// One block of interleaved samples in the stream's format; valid only during the call.
using InputBlock = std::variant<std::span<const std::int8_t>, std::span<const std::int16_t>,
                                std::span<const std::int32_t>, std::span<const std::int64_t>,
                                std::span<const std::uint8_t>, std::span<const std::uint16_t>,
                                std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                                std::span<const float>, std::span<const double>>;

using DataCallback = std::function<void(const InputBlock& block)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
 public:
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  // Stops delivery; when the destructor returns no callback is running or will run,
  // and both callbacks (with what they captured) have been released.
  virtual ~InputStream() = default;

  // Starts delivering blocks. Fails with the backend's text.
  [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
 public:
  InputDevice() = default;
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;
  virtual ~InputDevice() = default;

  virtual std::string name() const = 0;

  // The device's default input configuration, or the backend's error text.
  [[nodiscard]] virtual std::expected<InputConfig, std::string> default_input_config() = 0;

  // Builds a stream with `config` and the backend's default buffer size; blocks arrive
  // in `config.sample_format`. Fails with the backend's text (for example when access
  // to the microphone is refused).
  [[nodiscard]] virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

}  // namespace qv_platform::audio
