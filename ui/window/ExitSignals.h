// SIGTERM and SIGHUP as a request to close: the handler only writes the
// signal's number into a pipe; a watcher thread reads it and calls the
// callback (which posts the window's exit to its UI thread). One watcher at
// a time in the process; the earlier handlers come back when it stops.
#pragma once
#include <csignal>
#include <functional>
#include <thread>

class ExitSignals {
 public:
  ExitSignals() = default;
  ~ExitSignals();  // Stop()
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // Installs the handlers and starts the watcher; `onSignal` runs on the
  // watcher thread with the signal's number. False (and nothing installed)
  // when another watcher runs or the pipe cannot be made.
  bool Start(std::function<void(int)> onSignal);
  // Restores the earlier handlers and ends the watcher (joined).
  void Stop();

 private:
  void Watch();

  std::function<void(int)> onSignal_;
  int wakeFd_ = -1;  // eventfd that ends the watcher
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  bool started_ = false;
  std::thread watcher_;
};
