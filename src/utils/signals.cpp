#include "utils/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.h"
#include "logger/logger.h"

namespace spacetally::utils {
namespace {

// The handler may run on any thread, so it only writes the signal number into
// a pipe (async-signal-safe); the watcher reads it on its own thread. The
// pipe holds the queue: only the first signal is ever read.
std::atomic<int> g_signal_pipe{-1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
  }
  return "unknown signal";
}

}  // namespace

void HandleSignals(const std::function<void()>& exit, const std::function<void()>& subscribed) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger::Errorf("signal watcher: pipe: {}", ErrnoText(errno));
    if (subscribed) subscribed();  // nothing to wait for: let serving start
    return;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The reading end blocks; the writing end stays non-blocking so a burst of
  // signals can never stall the handler.
  ::fcntl(read_end.get(), F_SETFL, 0);
  g_signal_pipe.store(write_end.get(), std::memory_order_relaxed);

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (subscribed) subscribed();

  unsigned char sig = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &sig, 1);
  } while (n < 0 && errno == EINTR);

  if (n == 1) {
    logger::Infof("service received signal: {}", SignalName(sig));
    exit();
  }

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  g_signal_pipe.store(-1, std::memory_order_relaxed);
}

}  // namespace spacetally::utils
