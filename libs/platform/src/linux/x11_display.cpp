#include "x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

namespace qv_platform::x11 {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<::Display*> ours;
  XErrorHandler previous = nullptr;
};

// Never destroyed: displays held by other statics close after it would have been.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

thread_local unsigned long t_errors = 0;

int on_error(::Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.ours.begin(), r.ours.end(), display) != r.ours.end()) {
      ++t_errors;
      return 0;
    }
    previous = r.previous;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

std::optional<std::string> hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

// Host names compare by their first label: one side may be fully qualified.
bool same_host(std::string_view a, std::string_view b) {
  return a.substr(0, a.find('.')) == b.substr(0, b.find('.'));
}

ClientWindow describe(XDisplay& x, ::Window window) {
  ClientWindow c;
  c.window = window;
  if (auto pid = property_items(x, window, "_NET_WM_PID", XA_CARDINAL); pid && !pid->empty()) {
    // A process id only means something on the machine the client runs on.
    const auto machine = property_text(x, window, "WM_CLIENT_MACHINE");
    const auto here = hostname();
    if (!machine || (here && same_host(*machine, *here))) {
      c.pid = static_cast<std::int32_t>(pid->front());
    }
  }
  if (auto cls = property_text(x, window, "WM_CLASS")) {
    // Two NUL-terminated strings: instance, then class.
    const auto nul = cls->find('\0');
    std::string instance = cls->substr(0, nul);
    std::string klass = nul == std::string::npos ? std::string() : cls->substr(nul + 1);
    if (const auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    if (!instance.empty()) c.res_name = std::move(instance);
    if (!klass.empty()) c.res_class = std::move(klass);
  }
  return c;
}

bool is_client(XDisplay& x, ::Window window) {
  return property_items(x, window, "WM_STATE", x.atom("WM_STATE")).has_value() ||
         property_items(x, window, "_NET_WM_PID", XA_CARDINAL).has_value();
}

// A reparenting window manager puts the client inside its frame; look a few levels down.
std::optional<::Window> find_client(XDisplay& x, ::Window window, int depth) {
  if (is_client(x, window)) return window;
  if (depth == 0) return std::nullopt;
  ::Window root_return = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  ErrorTrap trap;
  if (XQueryTree(x.get(), window, &root_return, &parent, &children, &n) == 0) return std::nullopt;
  std::unique_ptr<::Window, XFreeDeleter> owned(children);
  for (unsigned int i = n; i-- > 0;) {  // topmost first
    if (auto found = find_client(x, children[i], depth - 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::open() {
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  static std::once_flag installed;
  std::call_once(installed, [&r] { r.previous = XSetErrorHandler(on_error); });
  r.ours.push_back(display);
  return std::unique_ptr<XDisplay>(new XDisplay(display));
}

XDisplay::~XDisplay() {
  XCloseDisplay(display_);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.ours, display_);
}

::Atom XDisplay::atom(const char* name) {
  for (const auto& [n, a] : atoms_) {
    if (n == name) return a;
  }
  const ::Atom a = XInternAtom(display_, name, False);
  atoms_.emplace_back(name, a);
  return a;
}

ErrorTrap::ErrorTrap() : before_(t_errors) {}
bool ErrorTrap::failed() const { return t_errors != before_; }

namespace {

// One property as the server holds it; nullopt when it cannot be read.
struct Property {
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

std::optional<Property> read_property(XDisplay& x, ::Window window, const char* name, long length,
                                      ::Atom type) {
  ErrorTrap trap;
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(x.get(), window, x.atom(name), 0, length, False, type,
                                        &p.type, &p.format, &p.count, &after, &data);
  p.data.reset(data);
  if (status != Success || trap.failed()) return std::nullopt;
  return p;
}

std::string text_of(const Property& p) {
  return std::string(reinterpret_cast<const char*>(p.data.get()), p.count);
}

}  // namespace

std::optional<std::vector<unsigned long>> property_items(XDisplay& x, ::Window window,
                                                         const char* name, ::Atom type) {
  auto p = read_property(x, window, name, 1024, type);
  if (!p || p->type != type || p->format != 32) return std::nullopt;
  // Xlib hands 32-bit items out as longs.
  const auto* items = reinterpret_cast<const unsigned long*>(p->data.get());
  return std::vector<unsigned long>(items, items + p->count);
}

std::optional<std::string> property_text(XDisplay& x, ::Window window, const char* name) {
  auto p = read_property(x, window, name, 4096, AnyPropertyType);
  if (!p || p->format != 8 || (p->type != XA_STRING && p->type != x.atom("UTF8_STRING"))) {
    return std::nullopt;
  }
  return text_of(*p);
}

std::optional<std::string> window_title(XDisplay& x, ::Window window) {
  const ::Atom utf8 = x.atom("UTF8_STRING");
  if (auto p = read_property(x, window, "_NET_WM_NAME", 4096, utf8);
      p && p->type == utf8 && p->format == 8 && p->count > 0) {
    return text_of(*p);
  }
  ErrorTrap trap;
  XTextProperty name{};
  if (XGetWMName(x.get(), window, &name) == 0 || trap.failed() || name.value == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, XFreeDeleter> owned(name.value);
  if (name.format != 8 || name.nitems == 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.value);
  if (name.encoding == x.atom("UTF8_STRING")) {
    return std::string(reinterpret_cast<const char*>(bytes), name.nitems);
  }
  if (name.encoding == XA_STRING) {
    std::string out;  // Latin-1 into UTF-8
    for (unsigned long i = 0; i < name.nitems; ++i) {
      const unsigned char c = bytes[i];
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(x.get(), &name, &list, &n) < Success || list == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (n > 0 && list[0] != nullptr) out = std::string(list[0]);
  XFreeStringList(list);
  return out;
}

std::optional<ClientWindow> active_client(XDisplay& x) {
  auto active = property_items(x, x.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || active->empty() || active->front() == 0) return std::nullopt;
  return describe(x, static_cast<::Window>(active->front()));
}

std::optional<ClientWindow> client_at(XDisplay& x, int root_x, int root_y) {
  ErrorTrap trap;
  int dest_x = 0;
  int dest_y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(x.get(), x.root(), x.root(), root_x, root_y, &dest_x, &dest_y,
                             &child) ||
      trap.failed() || child == 0) {
    return std::nullopt;
  }
  auto client = find_client(x, child, 3);
  if (!client) return std::nullopt;
  auto described = describe(x, *client);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x.get(), child, &attributes) != 0 && !trap.failed()) {
    described.popup = attributes.override_redirect != 0;
  }
  return described;
}

}  // namespace qv_platform::x11
