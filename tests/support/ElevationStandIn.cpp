/*
 * Serves elevation requests on a Unix socket from one background thread, one connection at a time.
 * The constructor binds the socket and starts the thread; each connection is read, recorded,
 * answered according to the current setting and closed. The answer is atomic and the record is
 * guarded by a mutex, so a test may change the one and read the other while the thread runs. The
 * destructor wakes the thread through an eventfd and joins it.
 */
#include "tests/support/ElevationStandIn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace qel::test {

namespace {

constexpr size_t kMaxRequest = 256 * 1024;

}  // namespace

// Any failure before listenFd_ is set leaves it at -1, so ok() is false and no thread runs. Both
// descriptors are set before the thread starts, because it reads them without a lock.
ElevationStandIn::ElevationStandIn(const std::string& socketPath) : path_(socketPath) {
  sockaddr_un addr{};
  if (path_.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // A socket file left at this path would make bind fail.
  unlink(path_.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      chmod(path_.c_str(), 0777) != 0) {
    close(fd);
    return;
  }
  listenFd_ = fd;
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

ElevationStandIn::~ElevationStandIn() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) != sizeof one) { /* the thread then ends with the socket */ }
    // The descriptors are closed only after the join, since the thread still polls them; a child
    // being served is waited for first.
    thread_.join();
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
  unlink(path_.c_str());
}

std::vector<ElevationStandIn::Request> ElevationStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ElevationStandIn::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    close(fd);
  }
}

// One request: the arguments (NUL-separated) with the client's standard
// descriptors, answered with the exit status (an int).
void ElevationStandIn::Handle(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  std::string payload(kMaxRequest, '\0');
  iovec iov{payload.data(), payload.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return;
  payload.resize(static_cast<size_t>(n));
  int stdio[3] = {-1, -1, -1};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(3 * sizeof(int))) {
      std::memcpy(stdio, CMSG_DATA(c), sizeof stdio);
    }
  }
  Request request;
  request.uid = cred.uid;
  // An argument counts only with its closing NUL: "a\0b\0" gives a and b, while "a\0b" gives a
  // alone.
  for (size_t at = 0; at < payload.size();) {
    const size_t end = payload.find('\0', at);
    if (end == std::string::npos) break;
    request.args.push_back(payload.substr(at, end - at));
    at = end + 1;
  }
  {
    // The request is recorded before it is answered, so a client that has its status is already in
    // Requests().
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }

  // 127 stands for a denial, and also for a run request without arguments or without the three
  // descriptors.
  int status = 127;
  const Answer answer = answer_.load();
  if (answer == Answer::kDismiss) status = 126;
  if (answer == Answer::kRun && !request.args.empty() && stdio[2] >= 0) {
    // Everything the child needs, made before the fork.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                    "PKEXEC_UID=" + std::to_string(cred.uid)};
    // These pointers lead into `env` and `request.args`, which must not change before execve.
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : request.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 3; ++i) dup2(stdio[i], i);  // dup2 clears close-on-exec
      chdir("/");
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
      // A child ended by a signal is reported as a shell does it: signal 9 gives 137.
      status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
  }
  // An open copy kept here would stop a reader of the client's pipe from seeing its end.
  for (int s : stdio) {
    if (s >= 0) close(s);
  }
  if (send(fd, &status, sizeof status, MSG_NOSIGNAL) != sizeof status) { /* the client reports 127 */ }
}

}  // namespace qel::test
