#include "quen_lo_app_lib/setup.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "quen_lo_app_lib/auth/refresh.hpp"
#include "quen_lo_app_lib/auth/token_store.hpp"
#include "quen_lo_app_lib/commands/recording.hpp"
#include "quen_lo_app_lib/config.hpp"
#include "quen_lo_app_lib/manifest.hpp"
#include "quen_lo_app_lib/recording_watch.hpp"
#include "quen_lo_app_lib/sidecar.hpp"
#include "quen_lo_app_lib/token_cell.hpp"
#include "quen_lo_app_lib/upload.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_capture/platform/macos/audio.hpp"
#include "qv_capture/platform/macos/display.hpp"
#include "qv_capture/platform/macos/html.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_capture/platform/macos/video.hpp"
#include "qv_platform/child_process.hpp"
#include "qv_session/settle.hpp"
#include "qv_support/log.hpp"
#include "qv_support/try.hpp"
#include "qv_support/watch.hpp"
#include "qv_upload/worker.hpp"

namespace quen_lo_app_lib {

namespace {

// The refresh thread runs unowned until shutdown; its handle would join on destruction, so it
// is kept here for the life of the process instead of blocking anyone.
template <typename Thread>
void keep_for_process(Thread thread) {
  static std::mutex mutex;
  static auto* threads = new std::vector<Thread>();
  std::lock_guard lock(mutex);
  threads->push_back(std::move(thread));
}

}  // namespace

SetupEnvironment SetupEnvironment::system() {
  return SetupEnvironment{qv_platform::system_desktop(), [] { return auth::load_tokens(); },
                          config::env_text("QV_BACKEND_URL"), config::env_text("QV_OLVARN_ISSUER"),
                          config::env_text("QV_BACKEND_TOKEN")};
}

AuthSeed seed_auth(const std::optional<qv_auth::TokenSet>& stored, const qv_store::Store& store,
                   const std::optional<std::string>& backend_token) {
  if (!stored) return AuthSeed{SignedOut{}, backend_token};
  auto profile = store.user_profile();
  if (profile && *profile) return AuthSeed{SignedIn{**profile}, stored->access_token};
  return AuthSeed{SignedOut{}, stored->access_token};
}

std::expected<void, std::string> setup(qv_shell::App& app) {
  // Without it the sign-in could be neither kept nor read: say so rather than show the sign-in
  // screen as if nobody had ever signed in.
  if (auto reason = auth::token_store_unavailable()) {
    return std::unexpected(fmt::format(
        "The Secret Service, where {} keeps your sign-in, cannot be reached: {}. Start your "
        "desktop's keyring (such as GNOME Keyring) and open {} again.",
        manifest::kProductName, *reason, manifest::kProductName));
  }
  return setup_with(app, SetupEnvironment::system());
}

std::expected<void, std::string> setup_with(qv_shell::App& app, SetupEnvironment env) {
  namespace macos = qv_capture::platform::macos;
  auto log = qv_support::log::get("quen_lo_app_lib");
  if (env.desktop == nullptr) env.desktop = qv_platform::system_desktop();

  QV_TRY_ASSIGN(auto data_dir, app.app_data_dir());
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("The data folder {} cannot be created: {}", data_dir.string(), ec.message()));
  }

  // These texts are what the user is shown: the cause and the file to look at. A database that
  // cannot be read whole is left exactly as it is (nothing below would write to it first).
  auto db_path = data_dir / kDatabaseFileName;
  auto store = qv_store::Store::open(db_path);
  if (!store) {
    return std::unexpected(fmt::format("The database {} cannot be opened: {}", db_path.string(),
                                       store.error().to_string()));
  }
  if (auto sound = store->check_integrity(); !sound) {
    return std::unexpected(
        fmt::format("The database {} is damaged: {}", db_path.string(), sound.error().to_string()));
  }
  auto sessions_dir = data_dir / kSessionsDirName;  // the recorder creates it when it starts

  const auto display = macos::display::main_screen(*env.desktop);
  auto ffmpeg = resolve_sidecar("ffmpeg");
  auto ffprobe = resolve_sidecar("ffprobe");
  // Recordings are private to the user; folders of earlier versions were not.
  (void)qv_session::make_sessions_private(sessions_dir);
  // A previous run that ended without its shutdown left its recording saying Recording.
  (void)qv_session::settle_interrupted_sessions(
      *store, sessions_dir,
      [&ffprobe](const std::filesystem::path& video) -> std::optional<qv_session::ProbedVideo> {
        auto ran =
            qv_platform::run_collect(ffprobe, macos::video::probe_args(video),
                                     macos::video::kHelperRunLimit, qv_platform::Stdio::kNull);
        if (!ran || ran->timed_out) return std::nullopt;
        auto probed = macos::video::parse_probe_output(ran->out);
        if (!probed) return std::nullopt;
        return qv_session::ProbedVideo{probed->width, probed->height, probed->duration_ms};
      });
  auto video = std::make_unique<macos::video::MacosVideoSource>(
      macos::video::MacosVideoSource(kRecordingFps, kRecordingMode)
          .with_binaries(std::move(ffmpeg), std::move(ffprobe)));
  auto input = std::make_unique<macos::input::MacosInputSource>(
      macos::input::MacosInputSource(display.width, display.height, env.desktop)
          .with_element_probe(std::make_shared<macos::a11y::MacosElementProbe>(env.desktop)));

  const auto stored = env.load_tokens ? env.load_tokens() : std::nullopt;
  auto seed = seed_auth(stored, *store, env.backend_token);
  // What was recorded but never sent (settled above, or a stop whose submit failed) is submitted
  // as a stop would have, under the user a submit now would resolve.
  {
    std::optional<std::string> cached_user;
    if (const auto* signed_in = std::get_if<SignedIn>(&seed.cache)) {
      cached_user = signed_in->profile.id;
    }
    std::optional<std::string> stored_user;
    if (auto profile = store->user_profile(); profile && *profile) stored_user = (*profile)->id;
    auto user = resolve_upload_user(cached_user, stored_user, seed.token.has_value());
    (void)upload::submit_left_sessions(*store, sessions_dir,
                                       user ? std::optional<std::string>(*user) : std::nullopt,
                                       qv_upload::worker::now_ms());
  }

  auto recorder =
      qv_session::Recorder(sessions_dir, std::move(*store), std::move(video), std::move(input))
          .with_a11y(std::make_unique<macos::a11y::MacosA11ySource>(env.desktop))
          .with_html(std::make_unique<macos::html::MacosHtmlSource>(env.desktop))
          .with_audio(std::make_unique<macos::audio::MacosAudioSource>(env.desktop));

  auto cell = make_access_token_cell(std::move(seed.token));
  auto [shutdown, worker_shutdown] = qv_support::make_watch(false);

  std::optional<upload::WorkerHandle> worker;
  auto spawned = upload::spawn_worker(db_path, config::pick(env.backend_url, kDefaultBackendUrl),
                                      make_token_provider(cell), std::move(worker_shutdown));
  if (spawned) {
    worker.emplace(std::move(*spawned));
  } else {
    log->error("failed to spawn upload worker thread error={}", spawned.error());
  }

  auto refresh =
      auth::spawn_refresh(config::pick(env.issuer, kDefaultIssuer), cell, shutdown.subscribe());
  if (refresh) {
    keep_for_process(std::move(*refresh));
  } else {
    log->error("failed to spawn token-refresh thread error={}", refresh.error());
  }

  auto watch_shutdown = shutdown.subscribe();
  auto state =
      std::make_shared<AppState>(std::move(sessions_dir), std::move(db_path), std::move(shutdown),
                                 std::move(seed.cache), std::move(cell), display);
  // Nothing else can hold these locks yet: the state is not registered.
  if (auto guard = state->recorder.lock()) (*guard)->emplace(std::move(recorder));
  if (auto guard = state->upload_worker.lock(); guard && worker) {
    (*guard)->emplace(std::move(*worker));
  }
  if (auto watch = spawn_recording_watch(state, std::move(watch_shutdown))) {
    keep_for_process(std::move(*watch));
  } else {
    log->error("failed to spawn recording watch thread error={}", watch.error());
  }
  app.manage(std::move(state));
  return {};
}

}  // namespace quen_lo_app_lib
