// The application's top-level window as the window manager lists it, for the end-to-end tests
// and benchmarks that look at or act on it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <vector>

namespace qv_e2e {

// The top-level window of process `pid` on `display` (by _NET_CLIENT_LIST and _NET_WM_PID),
// or 0.
inline Window app_window(Display* display, pid_t pid) {
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  auto cardinals = [&](Window w, Atom property, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, property, 0, 1024, False, type, &actual, &format, &count,
                           &left, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* items = reinterpret_cast<unsigned long*>(data);
      values.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  };
  for (unsigned long w : cardinals(DefaultRootWindow(display), client_list, XA_WINDOW)) {
    const auto owner = cardinals(w, wm_pid, XA_CARDINAL);
    if (!owner.empty() && static_cast<pid_t>(owner[0]) == pid) return w;
  }
  return 0;
}

}  // namespace qv_e2e
