#include "quen_lo_app_lib/instance.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "quen_lo_app_lib/manifest.hpp"
#include "qv_platform/single_instance.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"

namespace quen_lo_app_lib {

namespace {

using namespace std::chrono_literals;

// A starting holder may not listen yet; a hung one gets no longer than this.
constexpr auto kHandoverLimit = 10s;

// Held for the life of the process (never released: the process ends without clean-up).
struct Claim {
  std::filesystem::path data_dir;
  qv_platform::InstanceLock lock;
  std::unique_ptr<qv_platform::HandoverListener> listener;
};
Claim* held_claim = nullptr;

}  // namespace

std::expected<InstanceClaim, std::string> claim_data_dir(const std::filesystem::path& data_dir) {
  auto log = qv_support::log::get("quen_lo_app_lib");
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("The data folder {} cannot be created: {}", data_dir.string(), ec.message()));
  }
  auto lock = qv_platform::InstanceLock::acquire(data_dir / kInstanceLockFileName);
  if (!lock) {
    return std::unexpected(
        fmt::format("The data folder {} cannot be used: {}", data_dir.string(), lock.error()));
  }
  if (*lock) {
    // A folder that lets the lock file be opened may still refuse new files (the database's
    // journal, a session's folder): found out now, not in the middle of a recording.
    if (::access(data_dir.c_str(), W_OK | X_OK) != 0) {
      return std::unexpected(fmt::format("The data folder {} is not writable: {}",
                                         data_dir.string(), qv_support::os_error_text(errno)));
    }
    held_claim = new Claim{data_dir, std::move(**lock), nullptr};
    return InstanceClaim::kClaimed;
  }
  log->info("another instance runs on the data folder; handing over dir={}", data_dir.string());
  if (auto handed = qv_platform::request_handover(data_dir / kHandoverSocketName, kHandoverLimit);
      !handed) {
    return std::unexpected(
        fmt::format("{} is already running on the data folder {}, but it did not answer: {}",
                    manifest::kProductName, data_dir.string(), handed.error()));
  }
  return InstanceClaim::kHandedOver;
}

void listen_for_handover(qv_shell::App& app) {
  if (held_claim == nullptr || held_claim->listener != nullptr) return;
  auto listener =
      qv_platform::HandoverListener::listen(held_claim->data_dir / kHandoverSocketName, [&app] {
        qv_support::log::get("quen_lo_app_lib")
            ->info("a second start handed over; raising the window");
        if (auto window = app.window("main")) {
          (void)window->unminimize();
          (void)window->set_focus();
        }
      });
  if (!listener) {
    qv_support::log::get("quen_lo_app_lib")
        ->warn("cannot take hand-overs from later starts error={}", listener.error());
    return;
  }
  held_claim->listener = std::move(*listener);
}

}  // namespace quen_lo_app_lib
