// A window manager just large enough for the desktop tests: it maps every window that asks
// to be mapped where it asked, gives it the input focus and names it in _NET_ACTIVE_WINDOW
// (EWMH), follows _NET_ACTIVE_WINDOW requests and keeps _NET_CLIENT_LIST. No frames, no
// decorations.
//
// With --background it returns once it manages the display, printing the pid of the
// process that goes on managing it (for the test script to stop).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool g_other_wm = false;

int on_error(Display*, XErrorEvent* e) {
  // A second window manager is refused with BadAccess; anything else is a window that
  // went away while being managed.
  if (e->error_code == BadAccess) g_other_wm = true;
  return 0;
}

struct Wm {
  Display* d = nullptr;
  Window root = 0;
  Atom active = 0;
  Atom client_list = 0;
  std::vector<Window> clients;

  void publish() {
    XChangeProperty(d, root, client_list, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(clients.data()),
                    static_cast<int>(clients.size()));
  }

  void activate(Window w) {
    if (w != None) {
      XRaiseWindow(d, w);
      XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    } else {
      XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    }
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&w), 1);
    XFlush(d);
  }

  void forget(Window w) {
    const auto it = std::find(clients.begin(), clients.end(), w);
    if (it == clients.end()) return;
    clients.erase(it);
    publish();
    activate(clients.empty() ? None : clients.back());
  }

  void run() {
    for (;;) {
      XEvent ev;
      XNextEvent(d, &ev);
      switch (ev.type) {
        case MapRequest: {
          const Window w = ev.xmaprequest.window;
          XMapWindow(d, w);
          if (std::find(clients.begin(), clients.end(), w) == clients.end()) clients.push_back(w);
          publish();
          activate(w);
          break;
        }
        case ConfigureRequest: {
          const auto& r = ev.xconfigurerequest;
          XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
          XConfigureWindow(d, r.window, static_cast<unsigned>(r.value_mask), &c);
          break;
        }
        case UnmapNotify:
          forget(ev.xunmap.window);
          break;
        case DestroyNotify:
          forget(ev.xdestroywindow.window);
          break;
        case ClientMessage:
          if (ev.xclient.message_type == active) activate(ev.xclient.window);
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool background = argc > 1 && std::strcmp(argv[1], "--background") == 0;
  Wm wm;
  wm.d = XOpenDisplay(nullptr);
  if (wm.d == nullptr) {
    std::fprintf(stderr, "test window manager: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(on_error);
  wm.root = DefaultRootWindow(wm.d);
  XSelectInput(wm.d, wm.root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(wm.d, False);
  if (g_other_wm) {
    std::fprintf(stderr, "test window manager: another window manager runs\n");
    return 1;
  }

  wm.active = XInternAtom(wm.d, "_NET_ACTIVE_WINDOW", False);
  wm.client_list = XInternAtom(wm.d, "_NET_CLIENT_LIST", False);
  const Atom check_atom = XInternAtom(wm.d, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom name_atom = XInternAtom(wm.d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(wm.d, "UTF8_STRING", False);
  const Atom supported_atom = XInternAtom(wm.d, "_NET_SUPPORTED", False);
  const Window check = XCreateSimpleWindow(wm.d, wm.root, -1, -1, 1, 1, 0, 0, 0);
  for (Window w : {wm.root, check}) {
    XChangeProperty(wm.d, w, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  }
  const char name[] = "qv-test-wm";
  XChangeProperty(wm.d, check, name_atom, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), sizeof name - 1);
  const Atom supported[] = {wm.active, wm.client_list, check_atom};
  XChangeProperty(wm.d, wm.root, supported_atom, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 3);
  wm.publish();
  wm.activate(None);
  XSync(wm.d, False);

  if (background) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      std::printf("%d\n", static_cast<int>(pid));
      std::fflush(stdout);
      _exit(0);  // the child owns the connection now
    }
    // Let the caller's command substitution end: nothing more goes to its pipe.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  }
  wm.run();
}
