// A worker in a process of its own, for the test that kills one mid-part:
//   qv_upload_worker_child <db path> <base url> <token>
// Runs until killed.
#include <unistd.h>

#include <cstdio>

#include "qv_upload/worker.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: qv_upload_worker_child <db> <base url> <token>\n", stderr);
    return 2;
  }
  auto [sender, receiver] = qv_support::make_watch(false);
  qv_upload::worker::WorkerConfig config{argv[1],
                                         argv[2],
                                         [token = std::string(argv[3])] {
                                           return std::optional<std::string>(token); },
                                         receiver,
                                         {},
                                         {}};
  config.timings.poll_interval = std::chrono::milliseconds(20);
  qv_upload::worker::run_worker_thread(std::move(config));
  return 0;
}
