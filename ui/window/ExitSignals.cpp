/*
 * Carries a signal out of its handler, where very few calls are allowed, to an ordinary thread
 * that can run the callback. Start creates the descriptors, installs the handlers and then
 * launches Watch. Stop restores the old handlers first, then wakes and joins the thread, and only
 * then closes what it was polling.
 */
#include "ui/window/ExitSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/base/ThreadSignalStack.h"

namespace {

// The pipe the handler writes to; -1 while no watcher runs.
std::atomic<int> g_writeFd{-1};
int g_readFd = -1;
std::atomic<bool> g_taken{false};

void OnExitSignal(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const int fd = g_writeFd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!write(fd, &byte, 1);  // a full pipe already holds a request
  }
  errno = saved;
}

}  // namespace

ExitSignals::~ExitSignals() { Stop(); }

bool ExitSignals::Start(std::function<void(int)> onSignal) {
  // The exchange claims the one slot in the process; each failure below has to give it back.
  if (started_ || g_taken.exchange(true)) return false;
  int fds[2];
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and Watch's read loop stops
  // once the pipe is empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_taken = false;
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    close(fds[0]);
    close(fds[1]);
    g_taken = false;
    return false;
  }
  g_readFd = fds[0];
  g_writeFd = fds[1];
  onSignal_ = std::move(onSignal);
  struct sigaction sa {};
  sa.sa_handler = OnExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &oldTerm_);
  sigaction(SIGHUP, &sa, &oldHup_);
  started_ = true;
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void ExitSignals::Stop() {
  if (!started_) return;
  sigaction(SIGTERM, &oldTerm_, nullptr);
  sigaction(SIGHUP, &oldHup_, nullptr);
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  // Because of this join, Stop must not be called from onSignal, which runs on the watcher itself.
  if (watcher_.joinable()) watcher_.join();
  const int writeFd = g_writeFd.exchange(-1);
  close(writeFd);
  close(g_readFd);
  g_readFd = -1;
  close(wakeFd_);
  wakeFd_ = -1;
  started_ = false;
  g_taken = false;
}

void ExitSignals::Watch() {
  qel::SetUpThreadSignalStack();
  for (;;) {
    pollfd fds[2] = {{g_readFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the pipe, so a signal still unread when Stop wakes the thread is dropped.
    if (fds[1].revents) return;
    unsigned char byte = 0;
    while (read(g_readFd, &byte, 1) == 1) {
      if (onSignal_) onSignal_(byte);
    }
  }
}
