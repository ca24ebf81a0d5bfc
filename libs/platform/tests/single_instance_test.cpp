// The one-instance lock and the hand-over socket, with real files, sockets and processes.
#include "qv_platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qv_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-instance.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  struct stat st_ {};
};

TEST_F(SingleInstance, LockIsExclusiveAndGoesWithItsHolderEvenWhenKilled) {
  const auto path = dir_ / "app.lock";
  auto first = InstanceLock::acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((::stat(path.c_str(), &st_), st_.st_mode & 0777), 0600u);
  auto second = InstanceLock::acquire(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  first->reset();

  // A holder that is killed outright leaves no lock behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = InstanceLock::acquire(path);
    const char byte = held && *held ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  auto while_held = InstanceLock::acquire(path);
  ASSERT_TRUE(while_held.has_value());
  EXPECT_FALSE(while_held->has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto after = InstanceLock::acquire(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->has_value());
}

TEST_F(SingleInstance, LockFileThatCannotBeOpenedIsAnErrorNamingIt) {
  auto got = InstanceLock::acquire(dir_ / "missing-dir" / "app.lock");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find((dir_ / "missing-dir" / "app.lock").string()), std::string::npos);
}

TEST_F(SingleInstance, RequestReachesTheHolderWhichAnswersIt) {
  const auto path = dir_ / "app.sock";
  std::atomic<int> requests{0};
  {
    // A dead holder's socket file, which nobody listens on any more, is replaced.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_FALSE(request_handover(path, 100ms).has_value());
  }
  auto listener = HandoverListener::listen(path, [&] { ++requests; });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_EQ((::stat(path.c_str(), &st_), st_.st_mode & 0777), 0600u);
  ASSERT_TRUE(request_handover(path, 10s).has_value());
  ASSERT_TRUE(request_handover(path, 10s).has_value());
  EXPECT_EQ(requests.load(), 2);

  listener->reset();
  EXPECT_FALSE(fs::exists(path));
  auto nobody = request_handover(path, 200ms);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_NE(nobody.error().find(path.string()), std::string::npos);
}

}  // namespace
}  // namespace qv_platform
