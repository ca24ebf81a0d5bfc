#include "qv_platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "qv_support/try.hpp"

extern char** environ;

namespace qv_platform {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> chunk{};
  for (;;) {
    const auto n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// RAII for the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ok = false, attr_ok = false;
  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::expected<std::array<UniqueFd, 2>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::expected<ChildProcess, int> ChildProcess::spawn(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, Stdio in,
                                                     Stdio out, Stdio err, ProcessGroup group) {
  ignore_sigpipe();
  SpawnSetup setup;
  if (!setup.actions_ok || !setup.attr_ok) return std::unexpected(ENOMEM);

  // Parent ends kept by the ChildProcess; child ends closed here after the spawn.
  ChildProcess child;
  std::vector<UniqueFd> child_ends;
  const Stdio modes[3] = {in, out, err};
  UniqueFd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    if (modes[target] == Stdio::kInherit) {
      continue;
    } else if (modes[target] == Stdio::kNull) {
      rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      QV_TRY_ASSIGN(auto pipe, make_pipe());
      auto& [read_end, write_end] = pipe;
      UniqueFd& theirs = target == 0 ? read_end : write_end;
      UniqueFd& ours = target == 0 ? write_end : read_end;
      // dup2 clears close-on-exec on the target descriptor only.
      rc = posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
      *parent_ends[target] = std::move(ours);
      child_ends.push_back(std::move(theirs));
    }
    if (rc != 0) return std::unexpected(rc);
  }

  // Own process group unless shared (kills reach what the helper starts); default
  // dispositions and an empty mask, whatever this process ignores or blocks.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGQUIT);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  const bool own_group = group == ProcessGroup::kOwn;
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags));

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, storage.front().c_str(), &setup.actions, &setup.attr,
                              argv.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  child.pid_ = pid;
  child.running_ = true;
  child.own_group_ = own_group;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      running_(std::exchange(other.running_, false)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running_) kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    running_ = std::exchange(other.running_, false);
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running_) kill_and_reap();
}

void ChildProcess::close_pipes() {
  in_.reset();
  out_.reset();
  err_.reset();
}

std::expected<bool, int> ChildProcess::try_wait() {
  if (!running_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, so the process group id cannot be reused while
  // the group is swept.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return false;
    return std::unexpected(errno);
  }
  if (info.si_pid == 0) return false;
  // Leftovers of a helper that would hold its pipes open.
  if (own_group_) ::kill(-pid_, SIGKILL);
  reap_blocking();
  return true;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = try_wait();
    if (!ended || *ended) return ended.value_or(true);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

int ChildProcess::signal(int sig) {
  if (!running_) return ESRCH;
  return ::kill(pid_, sig) == 0 ? 0 : errno;
}

void ChildProcess::kill_and_reap() {
  if (!running_) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the group could not be reached
  reap_blocking();
}

void ChildProcess::detach() {
  running_ = false;
  close_pipes();
}

void ChildProcess::reap_blocking() {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // ECHILD: somebody else reaped it
  }
  running_ = false;
}

std::expected<RunOutput, int> run_collect(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit, Stdio err) {
  QV_TRY_ASSIGN(ChildProcess child,
                ChildProcess::spawn(program, args, Stdio::kNull, Stdio::kPipe, err));
  RunOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string* sinks[2] = {&result.out, &result.err};
  UniqueFd* fds[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
  std::array<char, 4096> chunk{};
  while (fds[0]->valid() || fds[1]->valid()) {
    // Rounded up: the child is never given less than its limit.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      pfds[count] = pollfd{fds[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    const int ready = ::poll(pfds, count, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < count && ready > 0; ++k) {
      if (pfds[k].revents == 0) continue;
      const auto n = ::read(pfds[k].fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[which[k]]->reset();
      } else {
        sinks[which[k]]->append(chunk.data(), static_cast<std::size_t>(n));
      }
    }
  }
  if (result.timed_out) {
    child.kill_and_reap();
  } else if (!child.wait_for(std::chrono::ceil<std::chrono::milliseconds>(
                 std::max(deadline - std::chrono::steady_clock::now(),
                          std::chrono::steady_clock::duration::zero())))) {
    result.timed_out = true;
    child.kill_and_reap();
  }
  result.status = child.exit_status();
  return result;
}

}  // namespace qv_platform
