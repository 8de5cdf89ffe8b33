// Fixture of the transport and HTTP tests: a sandbox, the process log
// inside it, a QEL_HOSTS file, and waits short enough for tests but long
// enough that a loaded machine does not trip them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "tests/support/Sandbox.h"

namespace qel::test {

class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment first: the log's thread reads it (localtime_r).
    setenv("QEL_HOSTS", box_.Path("hosts").c_str(), 1);
    CSimpleLog::Open("net.log");
    Timings& t = Settings::Mutable().timings;
    t.socketConnectMs = 10000;
    t.socketSendMs = 10000;
    t.socketReceiveMs = 10000;
    t.curlConnectMs = 10000;
    t.curlTotalMs = 10000;
    t.maxRedirects = 16;
    WriteHosts("");
  }
  void TearDown() override {
    CSimpleLog::Close();  // joins the log's thread before the environment changes
    unsetenv("QEL_HOSTS");
  }
  void WriteHosts(const std::string& text) { Sandbox::WriteFile(box_.Path("hosts"), text); }
  static std::string Log() { return Sandbox::ReadFile(CSimpleLog::Path()); }
  static std::string CaFile(const std::string& name) { return BuildPath("testca/" + name); }

  Sandbox box_;
};

}  // namespace qel::test
