// A second local account for tests that replay what a local user can do to
// root: created with useradd (so getpwuid finds it) under a name unique to
// the test process, with its home in a folder the test chooses, and removed
// again with userdel. The user acts through setpriv with its own ids.
#pragma once

#include <sys/types.h>

#include <string>

namespace qel::test {

class LocalUser {
 public:
  // Creates the account and its home (0755, owned by it). Valid() tells
  // whether that worked (the tests need root).
  explicit LocalUser(const std::string& home);
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool Valid() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }

  // Runs a shell command as this user (setpriv, no supplementary groups);
  // its exit status.
  int Run(const std::string& command, std::string* output = nullptr) const;
  // From now on root acts on this user's behalf (PKEXEC_UID).
  void ActFor() const;
  // Gives a path to this user (chown, links not followed).
  bool Own(const std::string& path) const;

 private:
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A shell word in single quotes.
std::string ShellQuote(const std::string& text);

}  // namespace qel::test
