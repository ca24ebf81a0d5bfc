// What both stand-ins share: serving until told to stop.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace qv_standins {

// Blocks SIGINT and SIGTERM in this thread, so the server threads started after it inherit the
// mask and only wait_for_stop() receives them.
inline sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

inline void wait_for_stop(const sigset_t& stop) {
  int signal = 0;
  sigwait(&stop, &signal);
}

}  // namespace qv_standins
