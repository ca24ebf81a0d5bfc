// One running application per data directory. A start first claims the directory, before it
// opens or settles anything in it; a second start while the first runs hands over to it (the
// first raises its window) and ends without touching the database or a recording. The claim
// is an exclusive lock that the kernel drops when its process ends however it ends, so the
// next start after a crash or a kill claims the directory and settles what was left.
//
// Called on the main thread at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qv_shell/app.hpp"

namespace quen_lo_app_lib {

inline constexpr std::string_view kInstanceLockFileName = "quen-lo.lock";
inline constexpr std::string_view kHandoverSocketName = "quen-lo.sock";

enum class InstanceClaim {
  kClaimed,     // this process is the one instance; the lock is held until it ends
  kHandedOver,  // another instance runs on the directory and took over; end this start
};

// Creates `data_dir` when missing and claims it. An error text naming the path when the
// directory cannot be created or locked, or when another instance holds it but did not answer
// the hand-over.
[[nodiscard]] std::expected<InstanceClaim, std::string> claim_data_dir(
    const std::filesystem::path& data_dir);

// For the process that claimed its data directory: takes hand-over requests from later starts
// and raises `app`'s main window for each. Does nothing when no claim is held. A listener that
// cannot start is logged; the application runs on without it.
void listen_for_handover(qv_shell::App& app);

}  // namespace quen_lo_app_lib
