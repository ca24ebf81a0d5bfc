// Several threads and other processes claim from one database file while jobs are being
// enqueued: every job is claimed exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "claim_loop.hpp"
#include "qv_store/store.hpp"
#include "test_support.hpp"

extern char** environ;

namespace qv_store {
namespace {

using testing::db_path;
using testing::RawDb;
using testing::TempDir;

// The claim helper as a child process whose standard output is read to its end.
class Claimer {
 public:
  Claimer(const std::filesystem::path& db, const std::string& session, std::size_t total) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string helper = QV_STORE_CLAIM_HELPER;
    const std::string db_arg = db.string();
    const std::string total_arg = std::to_string(total);
    std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>(db_arg.c_str()),
                            const_cast<char*>(session.c_str()),
                            const_cast<char*>(total_arg.c_str()), nullptr};
    if (posix_spawn(&pid_, helper.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  Claimer(const Claimer&) = delete;
  Claimer& operator=(const Claimer&) = delete;
  ~Claimer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }

  // Waits for the child's first line, "ready".
  bool wait_ready() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return line == "ready";
      line.push_back(c);
    }
    return false;
  }

  // Reads everything the child prints, then reaps it; returns its exit status.
  int finish() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<std::int64_t> ids() const {
    std::vector<std::int64_t> out;
    std::istringstream in(output_);
    for (std::int64_t id; in >> id;) out.push_back(id);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(StoreConcurrency, ThreadsAndProcessesNeverClaimAJobTwiceNorLoseOne) {
  constexpr std::size_t kJobs = 400;
  constexpr int kThreads = 3;
  constexpr int kProcesses = 2;
  const std::string session = "s";
  TempDir dir;
  ASSERT_TRUE(Store::open(db_path(dir)));

  std::vector<std::vector<std::int64_t>> thread_ids(kThreads);
  std::vector<std::string> thread_errors(kThreads);
  std::vector<std::int64_t> enqueued;
  std::string producer_error;

  std::vector<std::unique_ptr<Claimer>> processes;
  for (int i = 0; i < kProcesses; ++i) {
    processes.push_back(std::make_unique<Claimer>(db_path(dir), session, kJobs));
    ASSERT_TRUE(processes.back()->started());
  }
  // Jobs start arriving only once every process can claim them.
  for (auto& process : processes) ASSERT_TRUE(process->wait_ready());
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      auto store = Store::open(db_path(dir));
      if (!store) {
        producer_error = store.error().to_string();
        return;
      }
      for (std::size_t i = 0; i < kJobs; ++i) {
        const std::string file = "file-" + std::to_string(i);
        const NewUpload upload{session, file, "k/" + file, "/p/" + file, 10, 5};
        auto id = store->enqueue_upload(upload, 1);
        while (!id && testing::is_busy(id.error())) id = store->enqueue_upload(upload, 1);
        if (!id) {
          producer_error = id.error().to_string();
          return;
        }
        enqueued.push_back(*id);
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto store = Store::open(db_path(dir));
        if (!store) {
          thread_errors[t] = store.error().to_string();
          return;
        }
        thread_errors[t] = testing::claim_until_done(
            *store, session, kJobs, [&](std::int64_t id) { thread_ids[t].push_back(id); });
      });
    }
  }
  ASSERT_EQ(producer_error, "");
  for (const auto& error : thread_errors) EXPECT_EQ(error, "");

  std::vector<std::int64_t> claimed;
  std::size_t by_processes = 0;
  for (auto& process : processes) {
    EXPECT_EQ(process->finish(), 0);
    const auto ids = process->ids();
    by_processes += ids.size();
    claimed.insert(claimed.end(), ids.begin(), ids.end());
  }
  for (const auto& ids : thread_ids) claimed.insert(claimed.end(), ids.begin(), ids.end());

  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end())
      << "a job was claimed twice";
  std::sort(enqueued.begin(), enqueued.end());
  EXPECT_EQ(claimed, enqueued);
  EXPECT_EQ(claimed.size(), kJobs);
  // The other processes took part: with hundreds of jobs arriving over time, a ready
  // process that never claims points at a locking fault.
  EXPECT_GT(by_processes, 0u);

  RawDb db(db_path(dir));
  EXPECT_EQ(db.integer("SELECT count(*) FROM upload_jobs WHERE status = 'done'"),
            static_cast<std::int64_t>(kJobs));
}

}  // namespace
}  // namespace qv_store
