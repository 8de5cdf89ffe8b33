#include "tests/tray/PrivateBus.h"

#include <sys/socket.h>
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
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                           "<listen>unix:path=" << socketPath << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "</policy></busconfig>\n";
  if (qel::StartProgram("dbus-daemon", {"--nofork", "--nosyslog", "--config-file=" + config}, {}, &daemon_) != 0) {
    return;
  }
  for (int i = 0; i < 500 && daemon_.IsRunning(); ++i) {
    if (CanConnect(socketPath)) {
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
  if (daemon_.Valid() && daemon_.IsRunning()) {
    daemon_.Kill();
    daemon_.Wait();
  }
}

}  // namespace tray_test
