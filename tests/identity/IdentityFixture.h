// A sandboxed machine (system root, home, XDG folders) with the process log
// open inside it, for the registry and identity tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/log/CSimpleLog.h"
#include "platform/base/Paths.h"
#include "tests/support/Sandbox.h"

namespace qel::test {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { CSimpleLog::Open("identity_test.log"); }
  void TearDown() override { CSimpleLog::Close(); }

  std::string MachineFile() const { return box_.Path("var/lib/qel/registry.db"); }
  std::string UserFile() const { return box_.Path("home/.config/qel/registry.db"); }

  // Log lines that contain the text.
  int LogLines(const std::string& text) const {
    std::istringstream in(Sandbox::ReadFile(CSimpleLog::Path()));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  Sandbox box_;
};

}  // namespace qel::test
