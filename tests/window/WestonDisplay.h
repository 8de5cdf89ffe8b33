// A private Wayland compositor for one test: Debian's weston with its
// headless backend and the pixman renderer (so its screenshooter works),
// a plain background and no panel, optionally with XWayland. The socket
// lives in a private runtime folder; WAYLAND_DISPLAY (and DISPLAY with
// XWayland) are set for the test, DISPLAY removed without it. The
// compositor ends with the object (or with the test process).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qel::test {

class WestonDisplay {
 public:
  WestonDisplay(const std::string& folder, bool xwayland) : folder_(folder) {
    mkdir(folder_.c_str(), 0700);
    chmod(folder_.c_str(), 0700);
    const std::string ini = folder_ + "/weston.ini";
    std::ofstream(ini) << "[core]\nidle-time=0\n[shell]\nbackground-color=0xff203040\npanel-position=none\n"
                          "locking=false\nanimation=none\nstartup-animation=none\n";
    log_ = folder_ + "/weston.log";
    socket_ = "wayland-qel-test";
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      const std::string config = "--config=" + ini, sock = "--socket=" + socket_;
      if (xwayland) {
        execlp("weston", "weston", "--backend=headless-backend.so", "--use-pixman", "--width=1024", "--height=768",
               "--debug", "--xwayland", config.c_str(), sock.c_str(), static_cast<char*>(nullptr));
      } else {
        execlp("weston", "weston", "--backend=headless-backend.so", "--use-pixman", "--width=1024", "--height=768",
               "--debug", config.c_str(), sock.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    // Ready when the socket is there (and XWayland's display is named).
    for (int i = 0; i < 200 && !ok_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      struct stat st {};
      const bool socket = stat((folder_ + "/" + socket_).c_str(), &st) == 0;
      if (socket && xwayland) display_ = XDisplayFromLog();
      ok_ = socket && (!xwayland || !display_.empty());
    }
    if (!ok_) return;
    setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    if (xwayland) {
      setenv("DISPLAY", display_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  ~WestonDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    unsetenv("WAYLAND_DISPLAY");
  }
  WestonDisplay(const WestonDisplay&) = delete;
  WestonDisplay& operator=(const WestonDisplay&) = delete;

  bool ok() const { return ok_; }
  const std::string& LogPath() const { return log_; }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The whole screen into `png` (weston's screenshooter); true on success.
  bool Screenshot(const std::string& png) const {
    const std::string cmd = "cd '" + folder_ + "' && rm -f wayland-screenshot-*.png && WAYLAND_DISPLAY=" + socket_ +
                            " timeout 20 weston-screenshooter >/dev/null 2>&1 && mv wayland-screenshot-*.png '" + png +
                            "'";
    return system(cmd.c_str()) == 0;
  }

 private:
  std::string XDisplayFromLog() const {
    const std::string log = Log();
    const std::string mark = "xserver listening on display ";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return {};
    const size_t end = log.find_first_of("\r\n", at);
    return log.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
  }

  std::string folder_;
  std::string log_;
  std::string socket_;
  std::string display_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qel::test
