// Tests that replay what a local user can do to QEL running as root on the
// user's behalf: a second account made for the test plants links, hard
// links, FIFOs and folders in its own home while the code under test runs as
// root for it (PKEXEC_UID). Root's own files the attacks aim at live in
// "secret/" of the sandbox; each test checks that they are untouched.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "app/log/CSimpleLog.h"
#include "platform/base/Paths.h"
#include "tests/support/LocalUser.h"
#include "tests/support/Sandbox.h"

namespace security_test {

using qel::test::LocalUser;
using qel::test::Sandbox;
using qel::test::ShellQuote;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names in a folder ("." and ".." left out); empty when it cannot be read.
inline std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

inline uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class LocalUserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The user must be able to reach its home inside the sandbox; root's
    // folders stay root's and writable by root alone.
    chmod(box_.root().c_str(), 0755);
    qel::MakeFolders(box_.Path("users"), 0755);
    user_ = std::make_unique<LocalUser>(box_.Path("users/u"));
    ASSERT_TRUE(user_->Valid()) << "useradd failed";
    qel::MakeFolders(Secret(), 0755);
    Sandbox::WriteFile(Secret("target"), kRootData);
    chmod(Secret("target").c_str(), 0644);
    qel::CSimpleLog::Open("zxQEL.log");  // root's log in the sandbox's temporary folder
    user_->ActFor();
  }
  void TearDown() override {
    qel::CSimpleLog::Close();
    unsetenv("PKEXEC_UID");
  }

  static constexpr const char* kRootData = "root's own data\n";

  std::string Secret(const std::string& name = "") const { return box_.Path("secret") + (name.empty() ? "" : "/" + name); }
  std::string Home(const std::string& rel = "") const { return user_->home() + (rel.empty() ? "" : "/" + rel); }
  // Runs a shell command as the user; the test fails when it fails.
  void AsUser(const std::string& command) {
    std::string out;
    ASSERT_EQ(user_->Run(command + " 2>&1", &out), 0) << command << ": " << out;
  }
  // Root's secret folder as it was set up: only "target", with its data.
  void ExpectSecretUntouched(const std::set<std::string>& names = {"target"}) {
    EXPECT_EQ(Listing(Secret()), names);
    EXPECT_EQ(Sandbox::ReadFile(Secret("target")), kRootData);
  }
  std::string LogText() const { return Sandbox::ReadFile(qel::CSimpleLog::Path()); }

  Sandbox box_;
  std::unique_ptr<LocalUser> user_;
};

}  // namespace security_test
