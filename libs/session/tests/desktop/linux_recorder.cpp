#include "desktop/linux_recorder.hpp"

#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_capture/platform/macos/audio.hpp"
#include "qv_capture/platform/macos/display.hpp"
#include "qv_capture/platform/macos/html.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_capture/platform/macos/video.hpp"

namespace qv_session::testing {

namespace macos = qv_capture::platform::macos;
using qv_schema::metadata::ResolutionMode;

Recorder linux_recorder(const std::filesystem::path& root, qv_store::Store store,
                        const std::shared_ptr<qv_platform::Desktop>& desktop, bool every_source) {
  const auto screen = macos::display::main_screen(*desktop);
  auto video = std::make_unique<macos::video::MacosVideoSource>(
      macos::video::MacosVideoSource(30, ResolutionMode::P1080)
          .with_binaries(QV_FFMPEG_STANDIN, QV_FFPROBE_STANDIN));
  auto input = [&] {
    macos::input::MacosInputSource plain(screen.width, screen.height, desktop);
    if (!every_source) return plain;
    return std::move(plain).with_element_probe(
        std::make_shared<macos::a11y::MacosElementProbe>(desktop));
  }();
  Recorder recorder(root, std::move(store), std::move(video),
                    std::make_unique<macos::input::MacosInputSource>(std::move(input)));
  if (!every_source) return recorder;
  return std::move(recorder)
      .with_a11y(std::make_unique<macos::a11y::MacosA11ySource>(desktop))
      .with_html(std::make_unique<macos::html::MacosHtmlSource>(desktop))
      .with_audio(std::make_unique<macos::audio::MacosAudioSource>(desktop));
}

SessionConfig linux_session(std::string name, const qv_schema::metadata::ScreenResolution& screen,
                            bool every_source) {
  SessionConfig config;
  config.name = std::move(name);
  config.video = qv_schema::metadata::VideoInfo::for_target(screen, ResolutionMode::P1080, 30);
  config.screen = screen;
  config.with_audio = every_source;
  config.with_a11y = every_source;
  config.with_html = every_source;
  config.os = qv_schema::metadata::Os::Linux;
  return config;
}

}  // namespace qv_session::testing
