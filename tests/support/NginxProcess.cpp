/*
 * Runs a private nginx for a test and finds ports for it. Start writes the configuration, forks
 * nginx and returns once every given port accepts a connection; the destructor stops the process
 * again. The configuration must keep nginx in the foreground, because Start takes the exit of the
 * process it forked as a failure.
 */
#include "tests/support/NginxProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "tests/support/Sandbox.h"

extern char** environ;

namespace qel::test {
namespace {

bool CanConnect(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin {};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
  sin.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The port is only found free, not reserved: the probing socket is closed before the return. 0
// means that 500 draws found none.
uint16_t FreeLoopbackPort() {
  // A port the kernel hands out for port 0 (to the simulator, to loopback
  // servers, to outgoing connections) can be taken between this check and
  // nginx's bind, and the readiness probe would then reach the wrong server.
  // So the port is drawn below the ephemeral range, where nothing in the
  // suite binds except through this function.
  static std::atomic<uint32_t> draw{static_cast<uint32_t>(getpid()) * 2654435761u};
  constexpr uint16_t kLow = 20000, kHigh = 32767;
  for (int tries = 0; tries < 500; ++tries) {
    // The counter steps by 7919, which shares no factor with the 12768 ports of the range, so
    // successive draws differ: counter values 0, 7919 and 15838 give 20000, 27919 and 23070.
    const uint16_t candidate = static_cast<uint16_t>(kLow + draw.fetch_add(7919) % (kHigh - kLow + 1));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(candidate);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return candidate;
  }
  return 0;
}

bool NginxProcess::Start(const std::string& folder, const std::string& conf, const std::string& address,
                         const std::vector<uint16_t>& ports, std::string* failure) {
  const std::string confPath = folder + "/nginx.conf";
  Sandbox::WriteFile(confPath, conf);
  const std::string prefix = folder + "/";
  const std::string errorLog = folder + "/error.log";
  const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errorLog.c_str(), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // id shows that case.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve("/usr/sbin/nginx", const_cast<char**>(argv), environ);
    _exit(127);
  }
  if (pid < 0) {
    *failure = "nginx cannot be started";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // An early exit, say over a bad configuration, is reported at once with the error log instead
    // of after the 20 seconds.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *failure = "nginx exited: " + Sandbox::ReadFile(errorLog);
      return false;
    }
    bool up = true;
    for (uint16_t port : ports) up = up && CanConnect(address, port);
    if (up) {
      pid_ = pid;
      return true;
    }
    usleep(10000);
  }
  // pid_ is not set on this path, so the destructor would not stop the process; it is killed and
  // reaped here.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  *failure = "nginx did not listen: " + Sandbox::ReadFile(errorLog);
  return false;
}

NginxProcess::~NginxProcess() {
  if (pid_ <= 0) return;
  // nginx gets about 5 seconds (500 waits of 10 ms) to end by itself before it is killed.
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

}  // namespace qel::test
