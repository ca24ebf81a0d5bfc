// What the end-to-end test and the recording benchmark share: the programs they start, the
// page's controls found in the application's accessibility tree. Needs QV_E2E_BROWSER_DIR.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qv_platform/desktop.hpp"

extern char** environ;

namespace qv_e2e {

namespace fs = std::filesystem;
namespace ax = qv_platform::ax;
using namespace std::chrono_literals;

// Long enough for a loaded two-core machine; each wait ends as soon as its condition holds.
inline constexpr auto kStartLimit = 60s;
inline constexpr auto kStepLimit = 60s;

inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& condition,
                       std::chrono::milliseconds poll = 200ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A program started with its standard output and error in files; ended (SIGTERM, then
// SIGKILL) and reaped when destroyed.
class Process {
 public:
  static std::optional<Process> start(const std::string& program,
                                      const std::vector<std::string>& args, const fs::path& out,
                                      const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err == out) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::nullopt;
    return Process(pid);
  }

  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Process& operator=(Process&&) = delete;
  ~Process() {
    if (pid_ > 0) stop(10s);
  }

  pid_t pid() const { return pid_; }

  // The wait status once the process ended within `limit`; nullopt while it runs on.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    int status = 0;
    if (!eventually(
            limit, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 50ms)) {
      return std::nullopt;
    }
    pid_ = -1;
    return status;
  }

  // SIGTERM, then SIGKILL after `grace`; the wait status.
  int stop(std::chrono::milliseconds grace) {
    ::kill(pid_, SIGTERM);
    if (auto status = wait_for(grace)) return *status;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// The first line a stand-in prints: its base address.
inline std::optional<std::string> first_line(const fs::path& path) {
  std::string line;
  if (!eventually(kStartLimit, [&] {
        const std::string text = read_file(path);
        const auto nl = text.find('\n');
        if (nl == std::string::npos) return false;
        line = text.substr(0, nl);
        return true;
      })) {
    return std::nullopt;
  }
  return line;
}

// One element of the page found in the accessibility tree, with its screen rectangle.
struct Found {
  ax::AxElementRef element;
  std::string role;
  std::string title;
  double x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return static_cast<int>(x + width / 2); }
  int center_y() const { return static_cast<int>(y + height / 2); }
};

// utime + stime of a process (or one of its threads), in clock ticks; nullopt once it is gone.
inline std::optional<long long> cpu_ticks(pid_t pid, std::optional<pid_t> thread = std::nullopt) {
  std::ifstream in("/proc/" + std::to_string(pid) +
                   (thread ? "/task/" + std::to_string(*thread) : std::string()) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The fields after the command name, which may hold spaces, start after its ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      return utime + stime;
    }
  }
  return std::nullopt;
}

// The first process below `root` (at any depth) running the program file `name`.
inline std::optional<pid_t> descendant(pid_t root, std::string_view name) {
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t child = 0;
      while (children >> child) {
        const auto exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
        if (!ec && exe.filename() == name) return child;
        queue.push_back(child);
      }
    }
  }
  return std::nullopt;
}

// Points the application started next at the stand-ins: the issuer, the upload backend, and
// the stand-in browser beside the issuer, which follows its redirect back to the application.
inline void point_at_standins(const std::string& issuer_url, const std::string& backend_url) {
  const std::string path = std::string(QV_E2E_BROWSER_DIR) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("QV_OLVARN_ISSUER", issuer_url.c_str(), 1);
  ::setenv("QV_STANDIN_ISSUER", issuer_url.c_str(), 1);
  ::setenv("QV_BACKEND_URL", backend_url.c_str(), 1);
  ::setenv("QV_LOG", "debug", 1);
}

// The issuer and backend stand-ins, started with their output in `dir`, and the application
// started next pointed at them; nullopt (with a line on stderr) when one did not start.
struct Standins {
  Process issuer;
  Process backend;
};
inline std::optional<Standins> start_standins(const fs::path& dir) {
  auto issuer = Process::start(QV_E2E_ISSUER, {}, dir / "issuer.out", dir / "issuer.err");
  auto backend = Process::start(QV_E2E_BACKEND, {}, dir / "backend.out", dir / "backend.err");
  const auto issuer_url = issuer ? first_line(dir / "issuer.out") : std::nullopt;
  const auto backend_url = backend ? first_line(dir / "backend.out") : std::nullopt;
  if (!issuer_url || !backend_url) {
    std::fprintf(stderr, "a stand-in did not start (%s)\n", dir.c_str());
    return std::nullopt;
  }
  point_at_standins(*issuer_url, *backend_url);
  return Standins{std::move(*issuer), std::move(*backend)};
}

inline std::string text_attr(ax::AxElement& e, std::string_view attribute) {
  auto v = e.copy_attribute_value(attribute);
  return v && v->kind == ax::AxValue::Kind::kString ? v->text : std::string();
}

inline std::optional<Found> describe(const ax::AxElementRef& e) {
  auto position = e->copy_attribute_value("AXPosition");
  auto size = e->copy_attribute_value("AXSize");
  if (!position || !size) return std::nullopt;
  return Found{e,
               text_attr(*e, "AXRole"),
               text_attr(*e, "AXTitle"),
               position->x,
               position->y,
               size->width,
               size->height};
}

// The application's accessibility tree, read afresh on every call: the page's elements come
// and go with its screens.
class Page {
 public:
  explicit Page(pid_t pid) : pid_(pid) {}

  bool attach() {
    auto desktop = qv_platform::linux_desktop();
    return eventually(kStartLimit, [&] {
      app_ = desktop->create_application_element(pid_);
      return app_ != nullptr;
    });
  }

  // The first element, breadth first, whose role is `role` and whose title satisfies `title`.
  std::optional<Found> find(std::string_view role,
                            const std::function<bool(const std::string&)>& title) const {
    constexpr int kMaxDepth = 24;
    constexpr std::size_t kMaxVisited = 600;
    std::deque<std::pair<ax::AxElementRef, int>> queue{{app_, 0}};
    std::size_t visited = 0;
    while (!queue.empty() && visited++ < kMaxVisited) {
      auto [e, depth] = std::move(queue.front());
      queue.pop_front();
      if (text_attr(*e, "AXRole") == role && title(text_attr(*e, "AXTitle"))) {
        if (auto found = describe(e); found && found->width > 0 && found->height > 0) {
          return found;
        }
      }
      if (depth >= kMaxDepth) continue;
      auto children = e->copy_attribute_value("AXChildren");
      if (!children) continue;
      for (auto& c : children->items) {
        if (c.element) queue.emplace_back(std::move(c.element), depth + 1);
      }
    }
    return std::nullopt;
  }

  std::optional<Found> find(std::string_view role, std::string_view title) const {
    return find(role, [title](const std::string& t) { return t == title; });
  }

  // Waits for the element and for its rectangle to hold still (the window follows the card,
  // so a new screen may still be moving), so a click lands where it is shown.
  std::optional<Found> wait_for(std::string_view role,
                                const std::function<bool(const std::string&)>& title,
                                std::chrono::milliseconds limit = kStepLimit) const {
    std::optional<Found> found;
    std::optional<Found> before;
    eventually(
        limit,
        [&] {
          found = find(role, title);
          const bool still = found && before && found->x == before->x && found->y == before->y &&
                             found->width == before->width && found->height == before->height;
          before = found;
          return still;
        },
        300ms);
    return found && before ? found : std::nullopt;
  }

  std::optional<Found> wait_for(std::string_view role, std::string_view title,
                                std::chrono::milliseconds limit = kStepLimit) const {
    return wait_for(
        role, [title](const std::string& t) { return t == title; }, limit);
  }

  // The size of the application's window, which the page sizes to its card.
  std::optional<std::pair<double, double>> window_size() const {
    auto window = app_->copy_attribute_value("AXMainWindow");
    if (!window || !window->element) return std::nullopt;
    auto size = window->element->copy_attribute_value("AXSize");
    if (!size) return std::nullopt;
    return std::pair{size->width, size->height};
  }

  bool wait_for_window_width(double width) const {
    return eventually(kStepLimit, [&] {
      auto size = window_size();
      return size && size->first == width;
    });
  }

 private:
  pid_t pid_;
  ax::AxElementRef app_;
};

}  // namespace qv_e2e
