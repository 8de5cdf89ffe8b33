#include <gtest/gtest.h>
#include <unistd.h>

#include "net/CCustomizeSocket.h"
#include "tests/net/LoopbackServer.h"
#include "tests/net/NetFixture.h"

using qel::test::LoopbackAddress;

namespace {

class TlsTest : public qel::test::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    nginx_ = std::make_unique<qel::test::NginxServer>(box_.Path("nginx"));
    ASSERT_TRUE(nginx_->ok()) << nginx_->failure;
    qel::Settings::Mutable().deployment.caBundle = CaFile("ca.pem");
  }
  void TearDown() override {
    nginx_.reset();
    NetFixture::TearDown();
  }
  // One GET over an established connection; the response text.
  static std::string Get(CCustomizeSocket& s, const std::string& host, const std::string& path) {
    EXPECT_TRUE(s.SendText("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    std::string response;
    char buf[4096];
    for (int n; (n = s.Receive(buf, sizeof buf)) > 0;) response.append(buf, static_cast<size_t>(n));
    return response;
  }
  std::unique_ptr<qel::test::NginxServer> nginx_;
};

struct TlsCase {
  const char* address;   // where the connection goes (the address picked from a pool)
  const char* tlsHost;   // the URL's host name, verified against the certificate
  bool systemStore;      // trust the system store instead of the test CA
  bool ok;
  const char* error;     // part of the logged reason when refused
};

// nginx serves the test CA's server certificate on 127.0.0.1 and 127.0.0.3
// and a certificate for another name on 127.0.0.4.
TEST_F(TlsTest, CertificateAndHostNameAreVerified) {
  const TlsCase cases[] = {
      {"127.0.0.1", "localhost", false, true, ""},
      {"127.0.0.3", "cdn.qel.test", false, true, ""},  // picked address, name from the URL
      {"127.0.0.1", "127.0.0.1", false, true, ""},     // IP literal: matched against the IP names
      {"127.0.0.4", "cdn.qel.test", false, false, "hostname mismatch"},
      {"127.0.0.1", "evil.example", false, false, "hostname mismatch"},
      {"127.0.0.1", "127.0.0.30", false, false, "IP address mismatch"},
      {"127.0.0.1", "a.b.qel.test", false, false, "hostname mismatch"},  // a wildcard covers one label
      {"127.0.0.1", "localhost", true, false, "unable to get local issuer certificate"},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " as " + c.tlsHost);
    qel::Settings::Mutable().deployment.caBundle = c.systemStore ? "" : CaFile("ca.pem");
    CCustomizeSocket s;
    ASSERT_EQ(s.Connect(LoopbackAddress(c.address), nginx_->httpsPort, c.tlsHost), c.ok);
    if (c.ok) {
      EXPECT_TRUE(s.IsTls());
      EXPECT_EQ(s.PeerAddressText(), c.address);
      std::string response = Get(s, c.tlsHost, "/index.html");
      EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(response.substr(response.size() - 5), "hello");
      EXPECT_FALSE(s.IsConnected());  // the server's close_notify ended it
    } else {
      EXPECT_FALSE(s.IsConnected());
      std::string log = Log();
      EXPECT_NE(log.find(std::string("socket, tls handshake failed! ip=[") + c.address + "], host=[" + c.tlsHost),
                std::string::npos);
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
  }
}

TEST_F(TlsTest, ConnectHostWithTlsVerifiesTheHostName) {
  WriteHosts("127.0.0.3 www.qel.test\n127.0.0.4 wrong.qel.test\n");
  CCustomizeSocket s;
  ASSERT_TRUE(s.ConnectHost("www.qel.test", nginx_->httpsPort, true));
  EXPECT_EQ(Get(s, "www.qel.test", "/crlf.txt").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_FALSE(s.ConnectHost("wrong.qel.test", nginx_->httpsPort, true));
}

// Without a TLS host name the connection stays plain HTTP.
TEST_F(TlsTest, PlainConnectSpeaksNoTls) {
  CCustomizeSocket s;
  ASSERT_TRUE(s.Connect(LoopbackAddress("127.0.0.1"), nginx_->httpPort));
  EXPECT_FALSE(s.IsTls());
  EXPECT_EQ(Get(s, "localhost", "/index.html").substr(0, 15), "HTTP/1.1 200 OK");
}

// After nginx has answered and closed, further TLS writes fail instead of
// raising SIGPIPE.
TEST_F(TlsTest, SendAfterThePeerLeftFailsWithoutSignal) {
  CCustomizeSocket s;
  ASSERT_TRUE(s.Connect(LoopbackAddress("127.0.0.1"), nginx_->httpsPort, "localhost"));
  ASSERT_TRUE(s.SendText("GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string response;
  char buf[4096];
  while (response.find("hello") == std::string::npos) {
    int n = s.Receive(buf, sizeof buf);
    ASSERT_GT(n, 0);
    response.append(buf, static_cast<size_t>(n));
  }
  const std::string chunk(64 << 10, 'x');
  bool failed = false;
  for (int i = 0; i < 500 && !failed; ++i) {
    failed = !s.SendText(chunk);
    usleep(1000);
  }
  EXPECT_TRUE(failed);
}

TEST_F(TlsTest, MissingCaBundleRefusesEveryConnection) {
  qel::Settings::Mutable().deployment.caBundle = box_.Path("missing.pem");
  CCustomizeSocket s;
  EXPECT_FALSE(s.Connect(LoopbackAddress("127.0.0.1"), nginx_->httpsPort, "localhost"));
  EXPECT_NE(Log().find("socket, tls ca bundle failed!"), std::string::npos);
}

// A peer that accepts TCP and never speaks TLS: the handshake ends at the
// connect wait instead of hanging.
TEST_F(TlsTest, SilentPeerHandshakeEndsAtTheConnectWait) {
  qel::Settings::Mutable().timings.socketConnectMs = 300;
  qel::test::LoopbackServer server([&](int fd, int) { server.HoldOpen(fd); });
  CCustomizeSocket s;
  EXPECT_FALSE(s.Connect(server.address(), server.port(), "localhost"));
  EXPECT_NE(Log().find("err=[time-out]"), std::string::npos);
}

// A second connection to the same host and port resumes the session of
// the first (no full handshake); one to another name never gets it.
TEST_F(TlsTest, SessionsResumeForTheSameHostOnly) {
  const struct {
    const char* address;
    const char* tlsHost;
    bool reused;
  } steps[] = {
      {"127.0.0.1", "localhost", false},     // the first: a full handshake
      {"127.0.0.1", "localhost", true},      // resumed
      {"127.0.0.3", "localhost", true},      // another address of the same name: the server knows the ticket
      {"127.0.0.1", "127.0.0.1", false},     // another name on the same server
      {"127.0.0.3", "cdn.qel.test", false},
      // The ticket of cdn.qel.test offered to a server with another
      // certificate: no resumption there, and its certificate is refused.
      {"127.0.0.4", "cdn.qel.test", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.address) + " as " + step.tlsHost);
    CCustomizeSocket s;
    const bool ok = std::string(step.address) != "127.0.0.4";
    ASSERT_EQ(s.Connect(LoopbackAddress(step.address), nginx_->httpsPort, step.tlsHost), ok);
    if (!ok) continue;
    EXPECT_EQ(s.SessionReused(), step.reused);
    // The ticket comes after the handshake: read an answer.
    EXPECT_EQ(Get(s, step.tlsHost, "/index.html").substr(0, 15), "HTTP/1.1 200 OK");
  }
}

}  // namespace
