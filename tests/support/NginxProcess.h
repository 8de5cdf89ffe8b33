// Runs Debian's nginx for one test: in the foreground with a configuration
// the test writes, its output sent to /dev/null, killed with the test even
// when the test dies of a signal, stopped (SIGTERM, then SIGKILL) when the
// object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

// A free TCP port on 127.0.0.1 at the time of the call, below the kernel's
// ephemeral range so that no port-0 bind elsewhere in the suite can take it.
uint16_t FreeLoopbackPort();

class NginxProcess {
 public:
  NginxProcess() = default;
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Writes `conf` to folder/nginx.conf, starts nginx with folder as its
  // prefix and waits (up to 20 s) until `address` accepts on every port of
  // `ports`. False, with *failure, when nginx exited (a port was taken, a
  // bad configuration) or never listened.
  bool Start(const std::string& folder, const std::string& conf, const std::string& address,
             const std::vector<uint16_t>& ports, std::string* failure);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace qel::test
