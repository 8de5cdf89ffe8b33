// A sandboxed machine for the .NET check tests: the process log open inside
// it, PATH narrowed to the sandbox's bin/ folder (where a test puts its fake
// runtimes and programs), an empty work folder and helpers for scripts and
// machine-wide registry keys.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app/log/CSimpleLog.h"
#include "platform/Registry.h"
#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"

namespace qel::test {

// Create-or-open of a machine-wide key.
inline RegKey Machine(const std::string& path, RegView view = RegView::Default) {
  return RegKey::Create(RegHive::LocalMachine, path, view);
}

class NetFxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CSimpleLog::Open("netfx_test.log");
    const char* path = std::getenv("PATH");
    path_ = path ? path : "";
    bin_ = box_.Path("bin");
    work_ = box_.Path("work/");
    MakeFolders(bin_, 0755);
    MakeFolders(work_, 0755);
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    CSimpleLog::Close();
  }

  // An executable shell script. The body runs with PATH narrowed: name
  // programs other than builtins by their full path.
  static void Script(const std::string& file, const std::string& body, mode_t mode = 0755) {
    Sandbox::WriteFile(file, "#!/bin/sh\n" + body + "\n");
    chmod(file.c_str(), mode);
  }
  // A program found on PATH (a fake dotnet or mono).
  void OnPath(const std::string& name, const std::string& body) const { Script(bin_ + "/" + name, body); }

  std::string MachineFile() const { return box_.Path("var/lib/qel/registry.db"); }
  std::string Log() const { return Sandbox::ReadFile(CSimpleLog::Path()); }

  Sandbox box_;
  std::string path_;
  std::string bin_;
  std::string work_;  // ends with "/"
};

}  // namespace qel::test
