#include "qv_platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "qv_support/fd.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"

namespace qv_platform {

namespace {

constexpr std::string_view kRequest = "raise\n";
constexpr std::string_view kAnswer = "ok\n";
// How long the holder waits for a request's bytes once a peer connected.
constexpr int kRequestWaitMs = 2000;

std::string failure(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + qv_support::os_error_text(err);
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    return std::unexpected("socket path too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::expected<std::optional<InstanceLock>, std::string> InstanceLock::acquire(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(failure("cannot open the lock file", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(failure("cannot lock", path, err));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

struct HandoverListener::Impl {
  std::filesystem::path path;
  std::function<void()> on_request;
  qv_support::UniqueFd listener;
  qv_support::UniqueFd wake;
  std::thread thread;

  void serve(int conn) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      qv_support::log::get("qv_platform")->warn("refused a hand-over from another user");
      return;
    }
    std::string got;
    char buffer[16];
    while (got.size() < kRequest.size() && wait_readable(conn, kRequestWaitMs)) {
      const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got != kRequest) return;
    on_request();
    (void)::send(conn, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
  }

  void run() {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      qv_support::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      try {
        serve(conn.get());
      } catch (...) {
        qv_support::log::get("qv_platform")->error("hand-over request failed");
      }
    }
  }
};

HandoverListener::HandoverListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<HandoverListener>, std::string> HandoverListener::listen(
    const std::filesystem::path& path, std::function<void()> on_request) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->on_request = std::move(on_request);
  impl->listener = qv_support::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.get() < 0) return std::unexpected(failure("cannot listen on", path, errno));
  // Only the lock holder gets here, so a socket file already there is a dead holder's.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(failure("cannot listen on", path, errno));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(impl->listener.get(), 4) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(failure("cannot listen on", path, err));
  }
  impl->wake = qv_support::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (impl->wake.get() < 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(failure("cannot listen on", path, err));
  }
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    ::unlink(path.c_str());
    return std::unexpected("cannot start the hand-over thread: " + std::string(e.what()));
  }
  return std::unique_ptr<HandoverListener>(new HandoverListener(std::move(impl)));
}

HandoverListener::~HandoverListener() {
  const std::uint64_t one = 1;
  (void)::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->path.c_str());
}

std::expected<void, std::string> request_handover(const std::filesystem::path& path,
                                                  std::chrono::milliseconds limit) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  };
  int last_error = 0;
  for (;;) {
    qv_support::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (conn.get() < 0) return std::unexpected(failure("cannot reach", path, errno));
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (::send(conn.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kRequest.size())) {
        return std::unexpected(failure("cannot reach", path, errno));
      }
      std::string got;
      char buffer[16];
      while (got.size() < kAnswer.size() && wait_readable(conn.get(), left_ms())) {
        const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      if (got == kAnswer) return {};
      return std::unexpected("the running instance did not answer on " + path.string());
    }
    last_error = errno;
    // Not there yet, or a dead holder's file: the new holder may still be starting.
    if ((last_error != ENOENT && last_error != ECONNREFUSED) || left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(failure("no running instance answered on", path, last_error));
}

}  // namespace qv_platform
