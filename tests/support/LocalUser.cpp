/*
 * Creates a throwaway system account, runs commands under its ids and deletes it at the end. The
 * ids looked up in the constructor serve all later calls, so Valid() has to hold before the others
 * are used.
 */
#include "tests/support/LocalUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"

namespace qel::test {

// A quote inside closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

LocalUser::LocalUser(const std::string& home) : home_(home) {
  // The process id keeps parallel test programs apart and the serial keeps accounts within one
  // apart: process 1234 makes qelu1234x0, then qelu1234x1.
  static int serial = 0;
  name_ = "qelu" + std::to_string(getpid()) + "x" + std::to_string(serial++);
  // Other tests add and remove accounts at the same time: useradd may find
  // the account files locked for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int rc = RunShell("useradd -M -U -s /usr/sbin/nologin -d " + ShellQuote(home) + " " + name_ + " 2>&1");
    if (rc == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The lookup decides, not useradd's status; without an account uid_ stays 0 and Valid() is
  // false.
  struct passwd* pw = getpwnam(name_.c_str());
  if (!pw) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  MakeFolders(home, 0755);
  chmod(home.c_str(), 0755);
  Own(home);
}

LocalUser::~LocalUser() {
  if (name_.empty() || !Valid()) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // An account that is already gone ends the retries even when userdel reports an error.
    if (RunShell("userdel -f " + name_ + " 2>/dev/null") == 0 || !getpwnam(name_.c_str())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int LocalUser::Run(const std::string& command, std::string* output) const {
  // The user may have no access to the test's current folder, hence the change to / first.
  return RunShell("cd / && setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
                      " --clear-groups /bin/sh -c " + ShellQuote(command),
                  output);
}

void LocalUser::ActFor() const {
  setenv("PKEXEC_UID", std::to_string(uid_).c_str(), 1);
  unsetenv("SUDO_UID");
}

bool LocalUser::Own(const std::string& path) const { return lchown(path.c_str(), uid_, gid_) == 0; }

}  // namespace qel::test
