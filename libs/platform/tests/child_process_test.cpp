#include "qv_platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qv_platform {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 once the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// Waits (bounded) for a process signalled to die; true once it has.
bool eventually_ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The first line a child writes: the pid of whatever it started.
pid_t first_line_pid(ChildProcess& child) {
  return static_cast<pid_t>(std::stol(read_all(child.stdout_pipe().get())));
}

TEST(ChildProcess, RunCollectKeepsTheStreamsApartAndReportsTheExit) {
  auto run = run_collect("sh", {"-c", "printf out; printf err >&2; exit 3"}, 30s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_FALSE(run->timed_out);
  ASSERT_TRUE(run->status.has_value());
  EXPECT_TRUE(WIFEXITED(*run->status));
  EXPECT_EQ(WEXITSTATUS(*run->status), 3);

  // Arguments reach the program as they are, never through a shell.
  run = run_collect("printf", {"%s|", "$(id)", "a b", "'q'"}, 30s, Stdio::kNull);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "$(id)|a b|'q'|");
  EXPECT_EQ(run->err, "");

  EXPECT_EQ(run_collect("/nonexistent/helper", {}, 30s).error(), ENOENT);
  EXPECT_EQ(
      ChildProcess::spawn("no-such-helper-on-path", {}, Stdio::kNull, Stdio::kNull, Stdio::kNull)
          .error(),
      ENOENT);
}

TEST(ChildProcess, AHelperOverItsLimitIsKilledWithWhatItStarted) {
  // The background sleep holds the pipes open; only a kill of the whole group ends the run.
  auto run = run_collect("sh", {"-c", "echo started; sleep 30 & sleep 30"}, 1s);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->out, "started\n");
  ASSERT_TRUE(run->status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*run->status));
}

TEST(ChildProcess, OnlyAChildOfItsOwnGroupTakesWhatItStartedAlongWhenItEnds) {
  const char* script = "sleep 30 >/dev/null 2>&1 & echo $!";
  for (const auto group : {ProcessGroup::kOwn, ProcessGroup::kShared}) {
    auto child =
        ChildProcess::spawn("sh", {"-c", script}, Stdio::kNull, Stdio::kPipe, Stdio::kNull, group);
    ASSERT_TRUE(child.has_value());
    const pid_t started = first_line_pid(*child);
    ASSERT_TRUE(child->wait_for(30s));
    EXPECT_EQ(WEXITSTATUS(child->exit_status().value_or(-1)), 0);
    if (group == ProcessGroup::kOwn) {
      EXPECT_TRUE(eventually_ended(started));
    } else {
      EXPECT_FALSE(ended(started));  // a browser started by a URL handler lives on
      ::kill(started, SIGKILL);
    }
  }
}

TEST(ChildProcess, ADetachedChildOutlivesItsOwner) {
  pid_t pid = 0;
  {
    auto child =
        ChildProcess::spawn("sh", {"-c", "echo $$; exec sleep 30 >/dev/null"}, Stdio::kNull,
                            Stdio::kPipe, Stdio::kNull, ProcessGroup::kShared);
    ASSERT_TRUE(child.has_value());
    pid = first_line_pid(*child);
    child->detach();
    EXPECT_EQ(child->signal(SIGTERM), ESRCH);  // no longer ours to signal
  }
  EXPECT_FALSE(ended(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  // Without detach, the owner's end kills and reaps it.
  {
    auto child = ChildProcess::spawn("sh", {"-c", "echo $$; exec sleep 30 >/dev/null"},
                                     Stdio::kNull, Stdio::kPipe, Stdio::kNull);
    ASSERT_TRUE(child.has_value());
    pid = first_line_pid(*child);
  }
  EXPECT_EQ(process_state(pid), 0);
}

}  // namespace
}  // namespace qv_platform
