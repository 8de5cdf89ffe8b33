// A private session bus for the tray tests: a dbus-daemon of the test,
// listening in a folder the test chooses, that admits connections from
// every user (the tray helper may run as a second account while the test
// plays the desktop as root). Its output is discarded.
#pragma once

#include <sys/types.h>

#include <string>

namespace tray_test {

class PrivateBus {
 public:
  // The bus socket is `folder`/bus; connections from every user are admitted.
  explicit PrivateBus(const std::string& folder);
  ~PrivateBus();
  bool Running() const { return ok_; }
  const std::string& Address() const { return address_; }
  // Ends the daemon (every connection on it closes).
  void Kill();

 private:
  pid_t pid_ = -1;  // the daemon; it also ends when the test process does
  std::string address_;
  bool ok_ = false;
};

}  // namespace tray_test
