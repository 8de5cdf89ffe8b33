#include <gtest/gtest.h>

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

}  // namespace
