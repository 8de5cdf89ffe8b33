// The authorisation side of pkexec for tests: a root peer that runs what a
// user's elevation request names. QEL's setting "elevation_program" names
// the client (tests/app/elevation_client), which a user's qel starts as
// pkexec would be started; the client hands its arguments and its standard
// input, output and error over a Unix socket to this peer (a thread of the
// root test process), which, as pkexec does, runs the program as root with a
// clean environment (PATH, HOME=/root, USER, LOGNAME, PKEXEC_UID = the
// caller's uid from SO_PEERCRED) and returns its exit status, or refuses
// with 126 (prompt dismissed) or 127 (not authorised, no agent).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class ElevationStandIn {
 public:
  enum class Answer { kRun, kDismiss, kDeny };

  // Listens on `socketPath` (in a folder the calling user can reach; the
  // socket is made 0777 so the user's client may connect).
  explicit ElevationStandIn(const std::string& socketPath);
  ~ElevationStandIn();
  ElevationStandIn(const ElevationStandIn&) = delete;
  ElevationStandIn& operator=(const ElevationStandIn&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  void SetAnswer(Answer answer) { answer_.store(answer); }

  // One request as it arrived.
  struct Request {
    uid_t uid = 0;
    std::vector<std::string> args;  // the client's arguments (program first)
  };
  std::vector<Request> Requests() const;

  // The environment variable the client reads the socket path from.
  static constexpr const char* kSocketVariable = "QEL_TEST_ELEVATION_SOCKET";

 private:
  void Serve();
  void Handle(int fd);

  std::string path_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd: wakes the serving thread
  std::atomic<Answer> answer_{Answer::kRun};
  mutable std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace qel::test
