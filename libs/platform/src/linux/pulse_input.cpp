#include "pulse_input.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv_support/try.hpp"

namespace qv_platform::pulse {
namespace {

using namespace std::chrono_literals;

constexpr auto kServerTimeout = 3000ms;
// Small fragments: a stop loses at most this much of the tail, and blocks arrive steadily.
constexpr pa_usec_t kFragmentUsec = 20'000;
constexpr const char* kClientName = "Quen-lo";

void signal_loop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// A threaded main loop with a context connected to the server.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return std::unexpected("cannot create the sound server main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), kClientName);
    if (c->context_ == nullptr) return std::unexpected("cannot create a sound server context");
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* loop) { signal_loop(loop); }, c->loop_);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(c->error_text());
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return std::unexpected("cannot start the sound server main loop");
    }
    c->running_ = true;
    bool settled = false;
    {
      Lock lock(*c);
      settled = c->wait([&c] {
        const auto s = pa_context_get_state(c->context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      });
    }
    // Returned (and on failure destroyed) only outside the lock: stopping the loop
    // thread while holding it would never end.
    if (!settled) return std::unexpected("the sound server did not answer");
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
      return std::unexpected(c->error_text());
    }
    return c;
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (running_) {
      {
        Lock lock(*this);
        pa_context_disconnect(context_);
      }
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_ != nullptr) pa_context_unref(context_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // Under the Lock: waits until `done()` holds or the server time-out passes; false then.
  bool wait(const std::function<bool()>& done) {
    if (done()) return true;
    bool expired = false;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool* expired;
    } timer{loop_, &expired};
    pa_time_event* event = pa_context_rttime_new(
        context_,
        pa_rtclock_now() +
            std::chrono::duration_cast<std::chrono::microseconds>(kServerTimeout).count(),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* t = static_cast<Timer*>(data);
          *t->expired = true;
          signal_loop(t->loop);
        },
        &timer);
    while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
    if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // Under the Lock: waits for `op` to finish; false when it did not in time (it is then
  // cancelled, so its callback never runs).
  bool finish(pa_operation* op) {
    if (op == nullptr) return false;
    const bool done = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

audio::SampleFormat format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return audio::SampleFormat::kI16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return audio::SampleFormat::kI32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return audio::SampleFormat::kF32;
    default:
      // 8-bit and companded sources: the server converts, 16 bits hold all of them.
      return audio::SampleFormat::kI16;
  }
}

std::optional<pa_sample_format_t> server_format(audio::SampleFormat format) {
  switch (format) {
    case audio::SampleFormat::kI16:
      return PA_SAMPLE_S16NE;
    case audio::SampleFormat::kI32:
      return PA_SAMPLE_S32NE;
    case audio::SampleFormat::kF32:
      return PA_SAMPLE_FLOAT32NE;
    case audio::SampleFormat::kU8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

class PulseStream final : public audio::InputStream {
 public:
  static std::expected<std::unique_ptr<audio::InputStream>, std::string> build(
      const std::string& source, const audio::InputConfig& config, audio::DataCallback on_data,
      audio::ErrorCallback on_error) {
    const auto format = server_format(config.sample_format);
    if (!format) {
      return std::unexpected(std::string("sample format ") +
                             std::string(audio::sample_format_name(config.sample_format)) +
                             " is not offered by the sound server");
    }
    const pa_sample_spec spec{*format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return std::unexpected("invalid audio input configuration");
    }
    QV_TRY_ASSIGN(auto connection, Connection::open());

    std::unique_ptr<PulseStream> s(new PulseStream(std::move(connection), config.sample_format,
                                                   spec, std::move(on_data), std::move(on_error)));
    if (auto failed = s->connect(source, spec)) return std::unexpected(std::move(*failed));
    return std::unique_ptr<audio::InputStream>(s.release());
  }

  // Connects the record stream (corked); the failure's text, if any.
  std::optional<std::string> connect(const std::string& source, const pa_sample_spec& spec) {
    Connection::Lock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), "Microphone", &spec, nullptr);
    if (stream_ == nullptr) return connection_->error_text();
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return connection_->error_text();
    }
    const bool settled = connection_->wait([this] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return "the sound server did not open the input stream";
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return connection_->error_text();
    return std::nullopt;
  }

  ~PulseStream() override {
    {
      Connection::Lock lock(*connection_);
      if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();  // ends the main-loop thread; no callback runs after this
  }

  std::expected<void, std::string> play() override {
    Connection::Lock lock(*connection_);
    struct Result {
      pa_threaded_mainloop* loop;
      bool success = false;
    } result{connection_->loop()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* data) {
          auto* r = static_cast<Result*>(data);
          r->success = success != 0;
          signal_loop(r->loop);
        },
        &result);
    if (!connection_->finish(op)) {
      return std::unexpected("the sound server did not start the input stream");
    }
    if (!result.success) return std::unexpected(connection_->error_text());
    started_ = true;
    return {};
  }

 private:
  PulseStream(std::unique_ptr<Connection> connection, audio::SampleFormat format,
              pa_sample_spec spec, audio::DataCallback on_data, audio::ErrorCallback on_error)
      : connection_(std::move(connection)),
        format_(format),
        frame_bytes_(pa_frame_size(&spec)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // Main-loop thread, loop lock held.
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    signal_loop(self->connection_->loop());
    const auto state = pa_stream_get_state(stream);
    if (self->started_ && !PA_STREAM_IS_GOOD(state) && !self->reported_) {
      self->reported_ = true;
      if (self->on_error_) self->on_error_(self->connection_->error_text());
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(stream, &bytes, &n) < 0 || n == 0) return;
      if (bytes != nullptr) self->take(static_cast<const unsigned char*>(bytes), n);
      pa_stream_drop(stream);  // a hole (no bytes) is skipped
    }
  }

  // Delivers whole frames; a fragment's partial frame waits for the next one.
  void take(const unsigned char* bytes, std::size_t n) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    const std::size_t whole = pending_.size() / frame_bytes_ * frame_bytes_;
    if (whole == 0) return;
    switch (format_) {
      case audio::SampleFormat::kI16:
        emit<std::int16_t>(whole);
        break;
      case audio::SampleFormat::kI32:
        emit<std::int32_t>(whole);
        break;
      case audio::SampleFormat::kF32:
        emit<float>(whole);
        break;
      case audio::SampleFormat::kU8:
        emit<std::uint8_t>(whole);
        break;
      default:
        break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  template <class T>
  void emit(std::size_t bytes) {
    std::vector<T> samples(bytes / sizeof(T));
    std::memcpy(samples.data(), pending_.data(), bytes);
    if (on_data_) on_data_(audio::InputBlock(std::span<const T>(samples)));
  }

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  const audio::SampleFormat format_;
  const std::size_t frame_bytes_;
  std::vector<unsigned char> pending_;
  bool started_ = false;
  bool reported_ = false;
  audio::DataCallback on_data_;
  audio::ErrorCallback on_error_;
};

class PulseDevice final : public audio::InputDevice {
 public:
  PulseDevice(std::string source, std::string description, audio::InputConfig config)
      : source_(std::move(source)), description_(std::move(description)), config_(config) {}

  std::string name() const override { return description_.empty() ? source_ : description_; }

  std::expected<audio::InputConfig, std::string> default_input_config() override { return config_; }

  std::expected<std::unique_ptr<audio::InputStream>, std::string> build_input_stream(
      const audio::InputConfig& config, audio::DataCallback on_data,
      audio::ErrorCallback on_error) override {
    return PulseStream::build(source_, config, std::move(on_data), std::move(on_error));
  }

 private:
  const std::string source_;
  const std::string description_;
  const audio::InputConfig config_;
};

}  // namespace

std::shared_ptr<audio::InputDevice> default_input_device() {
  auto connection = Connection::open();
  if (!connection) return nullptr;
  Connection& c = **connection;
  Connection::Lock lock(c);

  struct Query {
    pa_threaded_mainloop* loop = nullptr;
    std::string default_source;
    bool found = false;
    std::string name;
    std::string description;
    pa_sample_spec spec{};
  } query;
  query.loop = c.loop();

  const bool asked = c.finish(pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info != nullptr && info->default_source_name != nullptr) {
          q->default_source = info->default_source_name;
        }
        signal_loop(q->loop);
      },
      &query));
  if (!asked || query.default_source.empty()) return nullptr;

  const bool described = c.finish(pa_context_get_source_info_by_name(
      c.context(), query.default_source.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        if (eol == 0 && info != nullptr && !q->found) {
          q->found = true;
          q->name = info->name != nullptr ? info->name : "";
          q->description = info->description != nullptr ? info->description : "";
          q->spec = info->sample_spec;
        }
        signal_loop(q->loop);
      },
      &query));
  if (!described || !query.found || query.name.empty()) return nullptr;

  const audio::InputConfig config{query.spec.rate, query.spec.channels,
                                  format_of(query.spec.format)};
  return std::make_shared<PulseDevice>(query.name, query.description, config);
}

}  // namespace qv_platform::pulse
