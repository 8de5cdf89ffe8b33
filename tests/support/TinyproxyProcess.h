// Runs Debian's tinyproxy for one test, as the real HTTP proxy between QEL
// and the simulator: in the foreground on 127.0.0.1 with a configuration of
// its own and its own log, which is the witness of what went through it
// (every request line it took: "GET http://..." and "CONNECT host:port").
// Killed with the test even when the test dies of a signal; stopped
// (SIGTERM, then SIGKILL) when the object goes away.
//
// With a hosts file (root only) the proxy runs in a private mount namespace
// whose /etc/hosts is that file, so it resolves the simulator's names the
// way QEL_HOSTS does for QEL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

class TinyproxyProcess {
 public:
  struct Options {
    std::string user, password;  // BasicAuth: the proxy then wants these credentials
    std::string hostsFile;       // when set: the proxy's /etc/hosts (root only)
  };

  TinyproxyProcess() = default;
  ~TinyproxyProcess();
  TinyproxyProcess(const TinyproxyProcess&) = delete;
  TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;

  // Writes folder/tinyproxy.conf, starts the proxy on a free loopback port
  // and waits (up to 20 s) until it accepts. False, with *failure, when it
  // exited or never listened.
  bool Start(const std::string& folder, const Options& options, std::string* failure);
  bool running() const { return pid_ > 0; }
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" (with "user:password@" when asked): a value for
  // http_proxy / https_proxy.
  std::string ProxyUrl(const std::string& user = "", const std::string& password = "") const;

  // The request lines the proxy took, in order: "GET http://h:p/path",
  // "CONNECT h:p" (the version left off).
  std::vector<std::string> Requests() const;
  // The whole log.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_;
};

}  // namespace qel::test
