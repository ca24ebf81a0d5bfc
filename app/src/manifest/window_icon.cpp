#include "icon_art.hpp"
#include "quen_lo_app_lib/manifest.hpp"

namespace quen_lo_app_lib::manifest {
namespace {

// Painted by the compiler: the pixels are part of the executable's read-only data.
constexpr auto kWindowIcon = art::make_icon<kWindowIconSize>();
static_assert(kWindowIcon.size() == 4096);

}  // namespace

std::span<const std::uint8_t, kWindowIconSize * kWindowIconSize * 4> default_window_icon_rgba() {
  return kWindowIcon;
}

}  // namespace quen_lo_app_lib::manifest
