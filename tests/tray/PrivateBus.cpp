/*
 * Writes a bus configuration, starts dbus-daemon on it and polls until its socket accepts a
 * connection. Only then are the address and the success flag set, so a daemon that ends early or
 * never listens leaves the bus not running.
 */
#include "tests/tray/PrivateBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace tray_test {
namespace {

bool CanConnect(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& folder) {
  const std::string socketPath = folder + "/bus";
  const std::string config = folder + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                           "<listen>unix:path=" << socketPath << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "</policy></busconfig>\n";
  const std::string configArg = "--config-file=" + config;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nosyslog", configArg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return;
  // 500 rounds of 20 ms give the daemon about ten seconds. After that pid_ is kept, so the
  // destructor still ends it.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;  // ended before it listened
      return;
    }
    // Connecting proves that someone listens; a socket file left by a killed daemon would not.
    if (CanConnect(socketPath)) {
      // Connecting to a Unix socket needs write permission on it, which other users get here.
      chmod(socketPath.c_str(), 0777);
      address_ = "unix:path=" + socketPath;
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivateBus::~PrivateBus() { Kill(); }

void PrivateBus::Kill() {
  // The pid is cleared once reaped, so a second call, such as the destructor's, cannot signal an
  // unrelated process.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tray_test
