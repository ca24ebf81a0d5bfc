// Xlib connections of this layer and the window-manager questions asked over them.
//
// Xlib is not thread-safe per connection: each XDisplay is used by one thread at a time
// (the tap's reader owns its own; the desktop's questions share one behind a lock).
// Protocol errors of requests on these connections (a window that vanished between two
// requests) are counted for the calling thread instead of reaching Xlib's default
// handler, which would end the process; errors on other connections (a GUI toolkit's)
// still go to the handler that was installed before.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv_platform::x11 {

class XDisplay {
 public:
  // Opens $DISPLAY; nullptr when it is unset or cannot be opened.
  static std::unique_ptr<XDisplay> open();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay();

  ::Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  // The atom named `name`, interned once per connection.
  ::Atom atom(const char* name);

 private:
  explicit XDisplay(::Display* display) : display_(display) {}
  ::Display* display_;
  std::vector<std::pair<std::string, ::Atom>> atoms_;
};

// While alive, counts the protocol errors that requests on this layer's connections raise
// on this thread. Read failed() after a request with a reply or an XSync.
class ErrorTrap {
 public:
  ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed() const;

 private:
  unsigned long before_;
};

// A window's 32-bit property of type `type` as its items; nullopt when it is absent, of
// another type or format, or the window is gone.
std::optional<std::vector<unsigned long>> property_items(XDisplay& x, ::Window window,
                                                         const char* name, ::Atom type);
// A window's 8-bit text property (STRING or UTF8_STRING) as its bytes.
std::optional<std::string> property_text(XDisplay& x, ::Window window, const char* name);

// What the window manager and the window's client say about one top-level window.
struct ClientWindow {
  ::Window window = 0;
  std::int32_t pid = 0;  // _NET_WM_PID when it names a process of this machine, else 0
  std::optional<std::string> res_name;   // WM_CLASS instance
  std::optional<std::string> res_class;  // WM_CLASS class
  bool popup = false;  // found by client_at in an override-redirect window (a menu, a list)
};

// The title of a client window as UTF-8: EWMH's _NET_WM_NAME, else the ICCCM WM_NAME
// (Latin-1, UTF-8 or compound text); nullopt when it has none or is gone.
std::optional<std::string> window_title(XDisplay& x, ::Window window);

// The client window the window manager reports active (_NET_ACTIVE_WINDOW); nullopt
// without one (or without an EWMH window manager).
std::optional<ClientWindow> active_client(XDisplay& x);

// The top-level client window at root position (x, y), the topmost in stacking order;
// nullopt over the bare root window.
std::optional<ClientWindow> client_at(XDisplay& x, int root_x, int root_y);

}  // namespace qv_platform::x11
