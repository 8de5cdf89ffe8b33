#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/Resolver.h"
#include "tests/support/Sandbox.h"

namespace {

uint32_t A(const char* dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(qel::ParseIpv4(dotted, &a)) << dotted;
  return a;
}

const char kHosts[] =
    "# test hosts\n"
    "127.0.0.5   cdn.qel.test   alias.qel.test\n"
    "127.0.0.6\tCDN.QEL.TEST # same name, other case\n"
    "::1         cdn.qel.test\n"
    "127.0.0.5   cdn.qel.test\n"
    "not-an-ip   cdn.qel.test\n"
    "127.0.0.7\n"
    "127.0.0.9 other.qel.test\r\n";

TEST(LookupHostsText, Table) {
  const std::pair<const char*, std::vector<uint32_t>> cases[] = {
      {"cdn.qel.test", {A("127.0.0.5"), A("127.0.0.6")}},
      {"Cdn.Qel.Test", {A("127.0.0.5"), A("127.0.0.6")}},
      {"alias.qel.test", {A("127.0.0.5")}},
      {"other.qel.test", {A("127.0.0.9")}},
      {"qel.test", {}},
      {"test", {}},
      {"#", {}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(qel::LookupHostsText(kHosts, name), expected) << name;
}

class ResolveIPv4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::test::Sandbox::WriteFile(box_.Path("hosts"), kHosts);
    setenv("QEL_HOSTS", box_.Path("hosts").c_str(), 1);
  }
  void TearDown() override { unsetenv("QEL_HOSTS"); }
  qel::test::Sandbox box_;
};

TEST_F(ResolveIPv4Test, OverrideFileFirstThenSystem) {
  EXPECT_EQ(qel::ResolveIPv4("cdn.qel.test"), (std::vector<uint32_t>{A("127.0.0.5"), A("127.0.0.6")}));
  EXPECT_EQ(qel::ResolveIPv4("127.0.0.42"), std::vector<uint32_t>{A("127.0.0.42")});
  // Not in the file: the system resolver, whose /etc/hosts knows localhost.
  EXPECT_EQ(qel::ResolveIPv4("localhost"), std::vector<uint32_t>{A("127.0.0.1")});
  // A name the system resolver rejects without asking any server.
  EXPECT_TRUE(qel::ResolveIPv4("no-such-host!.invalid").empty());
  EXPECT_TRUE(qel::ResolveIPv4("").empty());
}

TEST_F(ResolveIPv4Test, FileReadAtEveryLookup) {
  EXPECT_EQ(qel::ResolveIPv4("other.qel.test"), std::vector<uint32_t>{A("127.0.0.9")});
  qel::test::Sandbox::WriteFile(box_.Path("hosts"), "127.0.0.10 other.qel.test\n");
  EXPECT_EQ(qel::ResolveIPv4("other.qel.test"), std::vector<uint32_t>{A("127.0.0.10")});
}

// A lookup that the system resolver would wait on for seconds (its name
// server never answers) ends soon after the stop check says so. The name
// server is a silent socket on loopback, named by a resolv.conf mounted in a
// mount namespace of the child process only.
TEST(ResolveIPv4Stop, AbandonsASlowLookup) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  qel::test::Sandbox box;
  const std::string conf = box.Path("resolv.conf");
  qel::test::Sandbox::WriteFile(conf, "nameserver 127.0.0.9\noptions timeout:5 attempts:2\n");
  EXPECT_EXIT(
      {
        unsetenv("QEL_HOSTS");
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
          _exit(3);
        }
        const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.0.9", &sin.sin_addr);
        if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) _exit(4);
        const auto t0 = std::chrono::steady_clock::now();
        auto stop = [&] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(300); };
        std::string error;
        const auto found = qel::ResolveIPv4("slow.qel.test", &error, nullptr, stop);
        const auto took = std::chrono::steady_clock::now() - t0;
        _exit(found.empty() && error == "stopped" && took < std::chrono::milliseconds(2000) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
