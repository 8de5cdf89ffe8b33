/*
 * Checks that a named lock has one holder at a time, both between processes and between objects in
 * one process. The fixture starts a helper program that either tries a name once and reports by
 * its exit code, or keeps the lock and writes to a ready file in the sandbox. The tests wait for
 * that file before they compete for the name, then release, destroy or kill the holder and try
 * again.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/InstanceLock.h"
#include "platform/Process.h"
#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"

using namespace std::chrono_literals;
using qel::InstanceLock;
using qel::test::Sandbox;
using Result = InstanceLock::Result;

namespace {

class InstanceLockTest : public testing::Test {
 protected:
  // The helper inherits this variable and learns from it where to write its ready text.
  void SetUp() override { setenv("QEL_CHILD_OUT", ready_.c_str(), 1); }

  // Runs lock_holder NAME try and returns its exit code (0 acquired,
  // 1 already exists).
  int TryInOtherProcess(const std::string& name) {
    qel::Process p;
    EXPECT_EQ(qel::StartProgram(holder_, {name, "try"}, {}, &p), 0);
    return p.WaitFor(10s).value_or(-1);
  }

  // Starts a holder that keeps `name` and waits until it says so; returns
  // the text after "ready".
  std::string StartHolder(const std::string& name, const std::string& mode, qel::Process* p) {
    std::vector<std::string> args = {name, mode};
    if (mode == "hold-child") args.push_back(qel::test::BuildPath("tests/process/proc_child"));
    EXPECT_EQ(qel::StartProgram(holder_, args, {}, p), 0);
    // Waits up to about 10 s, but stops early when the holder has ended and can no longer become
    // ready.
    for (int i = 0; i < 1000 && p->IsRunning(); ++i) {
      std::string text = Sandbox::ReadFile(ready_);
      if (text.starts_with("ready")) return text.substr(5);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "holder not ready";
    return "";
  }

  // Must stay ahead of ready_, whose initializer already uses the sandbox; members are built in
  // the order they are declared.
  Sandbox box_;
  const std::string holder_ = qel::test::BuildPath("tests/process/lock_holder");
  const std::string ready_ = box_.Path("ready");
};

TEST_F(InstanceLockTest, OneHolderPerName) {
  InstanceLock lock;
  ASSERT_EQ(lock.Acquire("Product_qel"), Result::kAcquired);
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(TryInOtherProcess("Product_qel"), 1) << "another process sees it";
  InstanceLock second;
  EXPECT_EQ(second.Acquire("Product_qel"), Result::kAlreadyExists) << "a second object in this process too";
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(TryInOtherProcess("Product_qel_fork"), 0) << "the fork child's name does not collide";
  lock.Release();
  EXPECT_EQ(TryInOtherProcess("Product_qel"), 0);
  {
    InstanceLock scoped;
    EXPECT_EQ(scoped.Acquire("Product_qel"), Result::kAcquired);
  }
  EXPECT_EQ(second.Acquire("Product_qel"), Result::kAcquired) << "released on destruction";
}

TEST_F(InstanceLockTest, NamesStayInsideTheRuntimeFolder) {
  const std::string folder = qel::RuntimeFolder();
  ASSERT_EQ(folder, box_.Path("run/qel/"));
  // The first three would share a file if the slash were simply replaced by an underscore or by
  // %2F. The dotted names would lead out of the folder or name a folder.
  const std::string names[] = {"a/b", "a%2Fb", "a_b", "../escape", "..", ".", "a b", "ünï\n"};
  std::set<std::string> files;
  std::vector<std::unique_ptr<InstanceLock>> locks;
  for (const std::string& name : names) {
    std::string path = InstanceLock::FilePath(name);
    EXPECT_EQ(path.rfind(folder, 0), 0u) << name;
    EXPECT_EQ(path.find('/', folder.size()), std::string::npos) << name << " -> " << path;
    files.insert(path);
    // All locks stay held until the end of the test; if each were freed at once, two names sharing
    // a file would go unnoticed.
    locks.push_back(std::make_unique<InstanceLock>());
    EXPECT_EQ(locks.back()->Acquire(name), Result::kAcquired) << name << " collides with an earlier name";
    EXPECT_TRUE(Sandbox::Exists(path));
  }
  EXPECT_EQ(files.size(), std::size(names));
  // This is where "../escape" would land, seen from run/qel/, if it were used as it stands.
  EXPECT_FALSE(Sandbox::Exists(box_.Path("run/escape.lock")));
  EXPECT_EQ(InstanceLock().Acquire(""), Result::kFailed);
}

TEST_F(InstanceLockTest, FreeAgainAfterTheHolderIsKilled) {
  qel::Process holder;
  StartHolder("Product_qel", "hold", &holder);
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire("Product_qel"), Result::kAlreadyExists);
  ASSERT_TRUE(holder.Kill());
  // The wait makes sure that the holder is really gone before the next try. A killed holder runs
  // no cleanup of its own, so the lock has to come free with the process.
  EXPECT_EQ(holder.WaitFor(10s), std::optional<int>(255));
  EXPECT_EQ(lock.Acquire("Product_qel"), Result::kAcquired);
}

// A child the holder started survives the holder and does not keep the lock.
TEST_F(InstanceLockTest, ChildOfTheHolderDoesNotHoldIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan comes to us
  qel::Process holder;
  // The text after "ready" is the child's pid. If the holder never got ready this gives 0, and the
  // check below stops the test before kill could signal its own process group.
  pid_t grandchild = std::atoi(StartHolder("Product_qel", "hold-child", &holder).c_str());
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(holder.Kill());
  holder.Wait();
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(kill(grandchild, 0), 0) << "the holder's child still runs";
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire("Product_qel"), Result::kAcquired);
  kill(grandchild, SIGKILL);
  // Works only because of the subreaper setting above: the orphan has become this process's child.
  waitpid(grandchild, nullptr, 0);
}

}  // namespace
