#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "net/CCustomizeSocket.h"
#include "platform/Resolver.h"
#include "tests/net/LoopbackServer.h"
#include "tests/net/NetFixture.h"

using namespace std::chrono_literals;
using qel::test::LoopbackAddress;
using qel::test::LoopbackServer;

namespace {

class SocketTest : public qel::test::NetFixture {
 protected:
  static auto Elapsed(std::chrono::steady_clock::time_point since) { return std::chrono::steady_clock::now() - since; }
};

constexpr size_t kSinkBytes = 4 << 20;

std::string Summary(const std::string& data) {
  uint32_t hash = 2166136261u;
  for (char c : data) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return std::to_string(data.size()) + ":" + std::to_string(hash) + ".";
}

// A peer that reads kSinkBytes (or until the client closes) and answers
// with their Summary.
void Sink(int fd, int) {
  std::string got;
  char buf[65536];
  for (ssize_t n; got.size() < kSinkBytes && (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  LoopbackServer::SendAll(fd, Summary(got));
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

TEST_F(SocketTest, ConnectSendReceiveClose) {
  LoopbackServer server(Sink);
  CCustomizeSocket s;
  ASSERT_TRUE(s.Connect(server.address(), server.port()));
  EXPECT_TRUE(s.IsConnected());
  EXPECT_FALSE(s.IsTls());
  EXPECT_EQ(s.PeerAddress(), LoopbackAddress("127.0.0.1"));
  EXPECT_EQ(s.Port(), server.port());

  // More than the socket buffers hold at once: Send must push all of it.
  // The peer answers with the count and a checksum of what it received.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(s.Send(data.data(), static_cast<int>(data.size())));
  char buf[64] = {};
  std::string reply;
  for (int n; reply.find('.') == std::string::npos && (n = s.Receive(buf, sizeof buf)) > 0;) reply.append(buf, n);
  EXPECT_EQ(reply, Summary(data));

  s.Close();
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.PeerAddress(), 0u);
  EXPECT_EQ(s.PeerAddressText(), "127.0.0.1");  // kept for the log after the close
  s.Close();                                    // harmless twice
  EXPECT_NE(Log().find("socket, connect ok, ip=[127.0.0.1]"), std::string::npos);
}

TEST_F(SocketTest, RefusedConnectionFailsAtOnceAndLeavesNoDescriptor) {
  qel::Settings::Mutable().timings.socketConnectMs = 25000;
  const uint16_t port = qel::test::RefusedPort();
  const int before = qel::test::OpenSocketCount();
  CCustomizeSocket s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(LoopbackAddress("127.0.0.1"), port));
  EXPECT_LT(Elapsed(start), 5s);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(qel::test::OpenSocketCount(), before);
  EXPECT_NE(Log().find("socket, connect failed! ip=[127.0.0.1], ret=[-1], err=[111]"), std::string::npos);
}

TEST_F(SocketTest, ConnectThatNeverCompletesEndsAtItsWait) {
  qel::Settings::Mutable().timings.socketConnectMs = 300;
  qel::test::FullBacklogListener listener;
  const int before = qel::test::OpenSocketCount();
  CCustomizeSocket s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(LoopbackAddress("127.0.0.1"), listener.port()));
  EXPECT_GE(Elapsed(start), 300ms);
  EXPECT_EQ(qel::test::OpenSocketCount(), before);
  EXPECT_NE(Log().find("socket, ip=[127.0.0.1], fd count 0, err=[110]"), std::string::npos);
}

TEST_F(SocketTest, SilentPeerTimesOutAndStaysConnected) {
  qel::Settings::Mutable().timings.socketReceiveMs = 200;
  LoopbackServer server([&](int fd, int) { server.HoldOpen(fd); });
  CCustomizeSocket s;
  ASSERT_TRUE(s.Connect(server.address(), server.port()));
  char buf[16];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
  EXPECT_GE(Elapsed(start), 200ms);
  EXPECT_TRUE(s.IsConnected());
  EXPECT_NE(Log().find("socket, receive failed! select ret=[0], err=[110]."), std::string::npos);
}

TEST_F(SocketTest, PeerCloseGivesZeroThenNotConnected) {
  LoopbackServer server([](int fd, int) { LoopbackServer::SendAll(fd, "bye"); });
  CCustomizeSocket s;
  ASSERT_TRUE(s.Connect(server.address(), server.port()));
  char buf[16];
  std::string got;
  int n;
  while ((n = s.Receive(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "bye");
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
  EXPECT_FALSE(s.Send("x", 1));
  const std::string log = Log();
  EXPECT_NE(log.find("socket, receive failed! size=[0]."), std::string::npos);
  EXPECT_NE(log.find("socket, receive failed! no connected."), std::string::npos);
}

// Writing to a peer that has gone must fail, not raise SIGPIPE.
TEST_F(SocketTest, SendToAPeerThatLeftFailsWithoutSignal) {
  LoopbackServer server([](int, int) {});  // closes at once
  CCustomizeSocket s;
  ASSERT_TRUE(s.Connect(server.address(), server.port()));
  const std::string chunk(64 << 10, 'x');
  bool failed = false;
  for (int i = 0; i < 500 && !failed; ++i) {
    failed = !s.SendText(chunk);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(failed);
}

TEST_F(SocketTest, BadArgumentsSendAndReceiveNothing) {
  LoopbackServer server(Sink);
  CCustomizeSocket s;
  char buf[4];
  EXPECT_FALSE(s.Send("x", 1));  // not connected
  ASSERT_TRUE(s.Connect(server.address(), server.port()));
  EXPECT_FALSE(s.Send(nullptr, 1));
  EXPECT_FALSE(s.Send("x", 0));
  EXPECT_FALSE(s.Send("x", -1));
  EXPECT_FALSE(s.SendText(""));
  EXPECT_EQ(s.Receive(nullptr, 4), -1);
  EXPECT_EQ(s.Receive(buf, -1), -1);
  EXPECT_TRUE(s.IsConnected());
}

TEST_F(SocketTest, ConnectHostUsesTheResolver) {
  LoopbackServer server(Sink, "127.0.0.7");
  WriteHosts("127.0.0.7 multi.qel.test\n127.0.0.8 multi.qel.test\n");
  CCustomizeSocket s;
  ASSERT_TRUE(s.ConnectHost("multi.qel.test", server.port()));
  EXPECT_EQ(s.PeerAddressText(), "127.0.0.7");

  EXPECT_FALSE(s.ConnectHost("no-such-host!.invalid", server.port()));
  EXPECT_FALSE(s.ConnectHost("", server.port()));
  const std::string log = Log();
  EXPECT_NE(log.find("socket, no find host."), std::string::npos);
  EXPECT_NE(log.find("socket, host is empty."), std::string::npos);
}

// Abort from another thread wakes a Receive that would otherwise wait 30 s;
// whether it lands before or during the wait, the Receive fails promptly,
// and the socket stays unusable until the owner clears the abort.
TEST_F(SocketTest, AbortWakesAWaitingReceive) {
  qel::Settings::Mutable().timings.socketReceiveMs = 30000;
  LoopbackServer server([&](int fd, int) { server.HoldOpen(fd); });
  CCustomizeSocket s;
  ASSERT_TRUE(s.Connect(server.address(), server.port()));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    s.Abort();
  });
  char buf[16];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
  stopper.join();
  EXPECT_LT(Elapsed(start), 10s);
  EXPECT_NE(Log().find("socket, receive aborted."), std::string::npos);

  EXPECT_FALSE(s.Connect(server.address(), server.port()));
  s.ClearAbort();
  EXPECT_TRUE(s.Connect(server.address(), server.port()));
}

TEST_F(SocketTest, AbortWakesAWaitingConnect) {
  qel::Settings::Mutable().timings.socketConnectMs = 30000;
  qel::test::FullBacklogListener listener;
  const int before = qel::test::OpenSocketCount();
  CCustomizeSocket s;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    s.Abort();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Connect(LoopbackAddress("127.0.0.1"), listener.port()));
  stopper.join();
  EXPECT_LT(Elapsed(start), 10s);
  EXPECT_EQ(qel::test::OpenSocketCount(), before);
}

}  // namespace
