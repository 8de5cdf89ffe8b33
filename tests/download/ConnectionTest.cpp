// One download connection against the simulated CDN: the exact request of a
// ranged GET, the answers a segment accepts and refuses (a 200 to a ranged
// request, an error page, a larger file, a redirect loop), status lines
// without a reason phrase, and the information request with its range
// probe. The written file is compared byte for byte with the source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include "download/CDownloadHttp.h"
#include "download/PartialFile.h"
#include "tests/download/DownloadFixture.h"
#include "tests/net/LoopbackServer.h"

namespace qel::test {
namespace {

constexpr int64_t kSize = 3000000;

// The segmented download's part, kept to what a test looks at.
class TestOwner : public IDownloadOwner {
 public:
  void OnConnectionNotify(std::unique_ptr<ns_ZOR::NotifyRecord> record) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(*record);
  }
  void OnConnectionProgress(int, int64_t, int64_t written) override {
    std::lock_guard<std::mutex> lock(mu_);
    written_ += written;
  }
  void OnWorkerEnded(int) override {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool WaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ended_; });
  }
  std::vector<ns_ZOR::NotifyRecord> Of(int type) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ns_ZOR::NotifyRecord> out;
    for (const auto& r : records_) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ns_ZOR::NotifyRecord> records_;
  int64_t written_ = 0;
  bool ended_ = false;
};

class ConnectionTest : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    Settings::Mutable().timings.connectionAttempts = 2;
    Settings::Mutable().timings.maxRedirects = 3;
  }
  static std::string Scenario(const std::string& behaviour) {
    return R"({"files": {"/pkg/setup.bin": {"size": 3000000, "seed": 7}},
               "cdn": {"addresses": [{"address": "127.0.0.2")" +
           (behaviour.empty() ? "" : ", " + behaviour) + R"(}],
                       "rules": [{"path": "/loop", "redirect": "/loop"},
                                 {"path": "/old/setup.bin", "redirect": "../pkg/setup.bin"}]}})";
  }
};

constexpr const char* kSimDate = "Mon, 01 Jan 2024 00:00:00 GMT";  // the simulator's Last-Modified

struct SegmentCase {
  const char* name;
  const char* behaviour;
  int64_t start, length, downloaded;
  bool wholeFile;
  int64_t expectedSize;
  bool finished;
  int64_t writtenFrom;  // the file holds the source from here to start + length; zeros elsewhere
  const char* logLine;
  // The bytes before start + downloaded are zeros instead of the source
  // (a table that claims more than was written).
  bool zerosBefore = false;
  const char* ifRange = kSimDate;  // the validator the partial file was made with
};

TEST_F(ConnectionTest, SegmentAnswers) {
  const SegmentCase cases[] = {
      {"206 with the range asked", "", 1000000, 1000000, 5000, false, kSize, true, 1005000, "download result=[1]"},
      {"status line without a reason phrase", R"("reason": "")", 1000000, 1000000, 5000, false, kSize, true,
       1005000, "download result=[1]"},
      {"200 to a ranged request is refused", R"("ranges": false)", 1000000, 1000000, 5000, false, kSize, false, -1,
       "http download, range not served, response code=[200]"},
      {"200 for the single connection: the whole file from byte 0", R"("ranges": false)", 0, kSize, 5000, true,
       kSize, true, 0, "whole file answered, restart at byte 0."},
      {"an error page", R"("content_type": "text/error-page")", 0, 1000, 0, false, kSize, false, -1,
       "http download, parse response, is error."},
      {"a larger file than the table was made for", "", 0, 1000, 0, false, kSize - 1, false, -1,
       "differs from the expected size=[2999999]"},
      {"a short 206 with its true range: the rest is asked for", R"("range_cap": 300000)", 1000000, 1000000, 5000,
       false, kSize, true, 1000000, "shorter than bytes=[1000904-1999999]"},
      {"written bytes before the resume point that differ from the server's", "", 1000000, 1000000, 5000, false,
       kSize, false, -1, "differs from the partial file before [1005000]", true},
      {"a resumed range whose file is another one at the server now", R"("etag": "\"new\"")", 1000000, 1000000, 5000,
       false, kSize, false, -1, "the server's file differs from the partial file (If-Range=[\"old\"])", false,
       "\"old\""},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    VendorSim sim(Scenario(c.behaviour));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    const std::string partial = box_.Path("setup.bin.~P2S");
    int error = 0;
    ASSERT_EQ(CreatePartialFile(partial, kSize, &error), 0);
    const std::string source = Sandbox::ReadFile(sim.LocalFile("/pkg/setup.bin"));
    std::string expected(static_cast<size_t>(kSize), '\0');
    if (!c.zerosBefore && c.downloaded > 0) {
      // What an earlier attempt wrote.
      const size_t at = static_cast<size_t>(c.start), n = static_cast<size_t>(c.downloaded);
      expected.replace(at, n, source.substr(at, n));
      int fd = open(partial.c_str(), O_WRONLY);
      ASSERT_EQ(pwrite(fd, expected.data() + at, n, c.start), static_cast<ssize_t>(n));
      close(fd);
    }
    TestOwner owner;
    {
      CDownloadHttp conn;
      conn.SetIndex(1);
      conn.SetOwner(&owner);
      ASSERT_TRUE(conn.SetUrl(sim.Url("/pkg/setup.bin")));
      conn.SetSavePath(partial);
      conn.SetExpectedSize(c.expectedSize);
      conn.SetWholeFileAllowed(c.wholeFile);
      conn.SetIfRange(c.ifRange);
      ASSERT_TRUE(conn.StartDownload(c.start, c.length, c.downloaded));
      ASSERT_TRUE(owner.WaitEnded());
      conn.Join();
      EXPECT_EQ(conn.Finished(), c.finished);
      EXPECT_EQ(conn.Stale(), c.zerosBefore);
    }
    const std::string got = Sandbox::ReadFile(partial);
    ASSERT_EQ(got.size(), static_cast<size_t>(kSize));
    if (c.writtenFrom >= 0) {
      const size_t from = static_cast<size_t>(c.writtenFrom), to = static_cast<size_t>(c.start + c.length);
      expected.replace(from, to - from, source.substr(from, to - from));
    }
    EXPECT_TRUE(got == expected) << "the partial file holds other bytes than expected";
    EXPECT_TRUE(LogHas(c.logLine)) << c.logLine;
    if (std::string(c.name) == "206 with the range asked") {
      const auto requests = sim.Requests(1);
      ASSERT_EQ(requests.size(), 1u);
      const std::string port = std::to_string(sim.Port());
      EXPECT_EQ(requests[0].head,
                "GET /pkg/setup.bin HTTP/1.1\r\n"
                "Accept: */*\r\n"
                "Referer: http://cdn.qel.test:" + port + "/pkg\r\n"
                "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)\r\n"
                "Host: cdn.qel.test:" + port + "\r\n"
                "Range: bytes=1000904-1999999\r\n"
                "If-Range: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                "\r\n");
      ASSERT_FALSE(owner.Of(ns_ZOR::kNotifySegmentLength).empty());
      EXPECT_EQ(owner.Of(ns_ZOR::kNotifySegmentLength)[0].a, 1000000);
      ASSERT_FALSE(owner.Of(ns_ZOR::kNotifyServerAddress).empty());
      EXPECT_EQ(owner.Of(ns_ZOR::kNotifyServerAddress)[0].text, "127.0.0.2");
    }
    CSimpleLog::Close();
    CSimpleLog::Open("download.log");
  }
}

TEST_F(ConnectionTest, RedirectsAreBounded) {
  VendorSim sim(Scenario(""));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  CDownloadHttp info;
  ASSERT_TRUE(info.SetUrl(sim.Url("/loop")));
  EXPECT_FALSE(info.QuerySiteInfo());
  EXPECT_EQ(sim.Requests(4).size(), 4u);  // the first request and three redirects
  EXPECT_TRUE(LogHas("http download, too many redirects."));
}

TEST_F(ConnectionTest, SiteInformation) {
  const struct {
    const char* name;
    const char* behaviour;
    const char* path;
    bool resume;
    size_t requests;
    const char* redirect;
  } cases[] = {
      {"ranges served: one request", "", "/pkg/setup.bin", true, 1, ""},
      {"no ranges: the 0-1 probe follows", R"("ranges": false)", "/pkg/setup.bin", false, 2, ""},
      {"a relative redirect names the final file", "", "/old/setup.bin", true, 2, "/pkg/setup.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VendorSim sim(Scenario(c.behaviour));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    TestOwner owner;
    CDownloadHttp info;
    info.SetOwner(&owner);
    ASSERT_TRUE(info.SetUrl(sim.Url(c.path)));
    ASSERT_TRUE(info.QuerySiteInfo());
    EXPECT_EQ(info.RemoteSize(), kSize);
    EXPECT_EQ(info.ResumeSupported(), c.resume);
    EXPECT_EQ(info.UrlFileName(), "setup.bin");
    EXPECT_EQ(info.RedirectUrl(), *c.redirect ? sim.Url(c.redirect) : "");
    const auto requests = sim.Requests(c.requests);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=0-");
    if (!c.resume) {
      EXPECT_EQ(requests[1].Header("Range"), "bytes=0-1");
    }
    ASSERT_EQ(owner.Of(ns_ZOR::kNotifyFileSize).size(), 1u);
    EXPECT_EQ(owner.Of(ns_ZOR::kNotifyFileSize)[0].a, kSize);
    EXPECT_EQ(owner.Of(ns_ZOR::kNotifyFileName)[0].text, "setup.bin");
  }
}

// A ranged file server on loopback that keeps its connections alive, or
// misbehaves between two ranges of one connection as `mode` says. Reads
// pipelined requests one after the other. Records every answer.
class RangeServer {
 public:
  enum class Mode {
    kKeepsAlive,        // answers every request on the connection
    kClosesSilently,    // closes after the second answer of a connection without saying so
    kSaysClose,         // "Connection: close" on every answer, then closes
    kWholeFileSecond,   // the second request of a connection gets 200 and the whole file
  };
  struct Answer {
    int connection = 0;
    int status = 0;
    int64_t first = 0, last = -1;  // the range served (206)
    std::string request;
    std::chrono::steady_clock::time_point at;  // when the request had come
  };
  RangeServer(std::string content, Mode mode)
      : content_(std::move(content)), mode_(mode), server_([this](int fd, int index) { Serve(fd, index); }) {}
  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  std::vector<Answer> Answers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }

 private:
  static bool Has(std::string text, std::string part) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find(part) != std::string::npos;
  }
  void Serve(int fd, int connection) {
    std::string buffer;
    char chunk[16384];
    for (int order = 0;; ++order) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      Answer answer;
      answer.at = std::chrono::steady_clock::now();
      answer.connection = connection;
      answer.request = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const size_t at = answer.request.find("Range: bytes=");
      if (at == std::string::npos) return;
      answer.first = std::strtoll(answer.request.c_str() + at + 13, nullptr, 10);
      const size_t dash = answer.request.find('-', at + 13);
      answer.last = std::strtoll(answer.request.c_str() + dash + 1, nullptr, 10);
      const int64_t size = static_cast<int64_t>(content_.size());
      std::string reply;
      if (mode_ == Mode::kWholeFileSecond && order == 1) {
        answer.status = 200;
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + content_;
      } else {
        answer.status = 206;
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(answer.first) + "-" +
                std::to_string(answer.last) + "/" + std::to_string(size) +
                "\r\nContent-Length: " + std::to_string(answer.last - answer.first + 1) +
                (mode_ == Mode::kSaysClose ? "\r\nConnection: close" : "") + "\r\n\r\n" +
                content_.substr(static_cast<size_t>(answer.first),
                                static_cast<size_t>(answer.last - answer.first + 1));
      }
      const bool closes = Has(answer.request, "\r\nConnection: Close\r\n") || mode_ == Mode::kSaysClose ||
                          (mode_ == Mode::kClosesSilently && order == 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        answers_.push_back(answer);
      }
      LoopbackServer::SendAll(fd, reply);
      if (closes) {
        shutdown(fd, SHUT_WR);
        server_.HoldOpen(fd);  // reads what the client still sends until it closes
        return;
      }
    }
  }

  const std::string content_;
  const Mode mode_;
  mutable std::mutex mu_;
  std::vector<Answer> answers_;  // guarded by mu_
  LoopbackServer server_;        // last: stopped before the members above go
};

// One segment fetched range by range from servers that keep connections
// alive or break them in the ways servers do: whatever happens between two
// ranges, the ranges served with 206 cover the segment exactly once (no
// byte lost, none fetched twice) and the file is the server's.
TEST_F(ConnectionTest, RangesOnKeptAliveConnections) {
  using Mode = RangeServer::Mode;
  // Two ranges of kRequestChunk (the second asked before the rate of the
  // first is known), then more of at least kMinRange each.
  Settings::Mutable().timings.rangeTargetMs = 1;
  Settings::Mutable().timings.connectionAttempts = 1;  // every mend happens within one attempt
  constexpr int64_t kStart = 100000;
  constexpr int64_t kLength = 5 * 1048576 + 77;
  std::string content(static_cast<size_t>(kStart + kLength + 5000), '\0');
  std::mt19937 random(11);
  for (char& c : content) c = static_cast<char>(random());
  const struct {
    const char* name;
    Mode mode;
  } cases[] = {
      {"kept alive: one connection, each range asked before the one before it ends", Mode::kKeepsAlive},
      {"closed without a word after two ranges", Mode::kClosesSilently},
      {"keep-alive ignored: Connection: close on every answer", Mode::kSaysClose},
      {"the second range of a connection answered with the whole file", Mode::kWholeFileSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeServer server(content, c.mode);
    const std::string partial = box_.Path("ka.bin.~P2S");
    int error = 0;
    ASSERT_EQ(CreatePartialFile(partial, static_cast<int64_t>(content.size()), &error), 0);
    TestOwner owner;
    {
      CDownloadHttp conn;
      conn.SetIndex(2);
      conn.SetOwner(&owner);
      ASSERT_TRUE(conn.SetUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/ka.bin"));
      conn.SetSavePath(partial);
      conn.SetExpectedSize(static_cast<int64_t>(content.size()));
      ASSERT_TRUE(conn.StartDownload(kStart, kLength, 0));
      ASSERT_TRUE(owner.WaitEnded());
      conn.Join();
      EXPECT_TRUE(conn.Finished());
    }
    const std::string got = Sandbox::ReadFile(partial);
    ASSERT_EQ(got.size(), content.size());
    EXPECT_TRUE(got.compare(kStart, kLength, content, kStart, kLength) == 0) << "the segment differs";
    EXPECT_EQ(got.find_first_not_of('\0', kStart + kLength), std::string::npos) << "written past the segment";

    std::vector<RangeServer::Answer> ranges;
    const auto answers = server.Answers();
    for (const auto& a : answers) {
      if (a.status == 206) ranges.push_back(a);
    }
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    int64_t next = kStart;
    for (const auto& r : ranges) {
      EXPECT_EQ(r.first, next) << "a gap or an overlap before byte " << r.first;
      next = r.last + 1;
    }
    EXPECT_EQ(next, kStart + kLength);
    EXPECT_GE(ranges.size(), 3u);
    switch (c.mode) {
      case Mode::kKeepsAlive:
        // Not even the last range closes: the connection may take over
        // part of another segment next.
        EXPECT_EQ(server.connections(), 1);
        for (const auto& a : answers) EXPECT_EQ(a.request.find("Connection: Close"), std::string::npos) << a.request;
        break;
      case Mode::kClosesSilently:
        EXPECT_GT(server.connections(), 1);
        EXPECT_TRUE(LogHas("no answer on the kept-alive connection"));
        break;
      case Mode::kSaysClose:
        EXPECT_EQ(server.connections(), static_cast<int>(answers.size()));
        break;
      case Mode::kWholeFileSecond: {
        EXPECT_TRUE(LogHas("the whole file answered a range on a kept-alive connection"));
        // From then on every range goes on a connection of its own.
        int wholes = 0;
        for (const auto& a : answers) wholes += a.status == 200;
        EXPECT_EQ(wholes, 1);
        break;
      }
    }
    CSimpleLog::Close();
    CSimpleLog::Open("download.log");
  }
}

// The pause before a connection's first request stays whole: the
// connection is made meanwhile and the request goes out on it when the
// pause has passed.
TEST_F(ConnectionTest, StartPauseIsKeptWhileConnected) {
  Settings::Mutable().timings.connectionStartDelayMs = 300;
  const std::string content(400000, 'k');
  RangeServer server(content, RangeServer::Mode::kKeepsAlive);
  const std::string partial = box_.Path("pause.bin.~P2S");
  int error = 0;
  ASSERT_EQ(CreatePartialFile(partial, static_cast<int64_t>(content.size()), &error), 0);
  TestOwner owner;
  CDownloadHttp conn;
  conn.SetIndex(0);
  conn.SetOwner(&owner);
  ASSERT_TRUE(conn.SetUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/pause.bin"));
  conn.SetSavePath(partial);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.StartDownload(0, static_cast<int64_t>(content.size()), 0));
  ASSERT_TRUE(owner.WaitEnded());
  conn.Join();
  EXPECT_TRUE(conn.Finished());
  const auto answers = server.Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_GE(answers[0].at - start, std::chrono::milliseconds(300));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(Sandbox::ReadFile(partial), content);
}

TEST(ConnectionText, FileNameOfTheUrl) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"http://h/pkg/setup.exe", "setup.exe"},
      {"http://h/pkg/setup.exe?v=2&x=y", "setup.exe"},
      {"http://h/pkg/my setup+x.exe", "my setup+x.exe"},
      {"http://h/pkg/archive.tar.gz", "archive.tar.gz"},
      {"http://h/pkg/noext", "noext"},
      {"http://h/dl?file=a.b", "dl?file=a.b"},
      // decoded once: what was escaped twice stays escaped once
      {"http://h/pkg/q%3Fmark.bin", "q?mark.bin"},
      {"http://h/cbs/%252e%252e%252ftool", "%2e%2e%2ftool"},
  };
  for (const auto& c : cases) {
    CDownloadHttp conn;
    ASSERT_TRUE(conn.SetUrl(c.url));
    EXPECT_EQ(conn.UrlFileName(), c.name) << c.url;
  }
}

TEST(ConnectionText, RequestLines) {
  CDownloadHttp conn;
  ASSERT_TRUE(conn.SetUrl("https://cdn.qel.test/a/b.bin?x=1"));
  EXPECT_EQ(conn.ComposeGet(0, -1),
            "GET /a/b.bin?x=1 HTTP/1.1\r\nAccept: */*\r\nReferer: https://cdn.qel.test/a\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)\r\n"
            "Host: cdn.qel.test\r\nConnection: Close\r\nRange: bytes=0-\r\n\r\n");
  CDownloadHttp plain;
  ASSERT_TRUE(plain.SetUrl("http://cdn.qel.test:8080/b"));
  const std::string text = plain.ComposeGet(20, 35);
  EXPECT_NE(text.find("\r\nHost: cdn.qel.test:8080\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nRange: bytes=20-35\r\n\r\n"), std::string::npos);
  // If-Range goes only with a resumed range (see SegmentAnswers).
  plain.SetIfRange("\"abc\"");
  plain.SetIndex(2);
  EXPECT_EQ(plain.ComposeGet(20, 35).find("If-Range"), std::string::npos);
}

// A server that trickles its response header a byte at a time is given up
// on after one bound for the whole header, though every byte arrives well
// within the receive wait.
TEST_F(ConnectionTest, TricklingHeaderIsBounded) {
  Settings::Mutable().timings.headerReadMs = 800;
  Settings::Mutable().timings.socketReceiveMs = 5000;
  LoopbackServer server([](int fd, int) {
    TrickleReply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Slow: " + std::string(100, 'x') + "\r\n\r\n", 100);
  });
  CDownloadHttp info;
  ASSERT_TRUE(info.SetUrl("http://127.0.0.1:" + std::to_string(server.port()) + "/f.bin"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(info.QuerySiteInfo());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(LogHas("http download, response header not read within 800 ms."));
}

TEST(ConnectionText, LastModified) {
  const struct {
    const char* value;
    int64_t seconds;
  } cases[] = {
      {"Mon, 01 Jan 2024 00:00:00 GMT", 1704067200},
      {"Tue, 15 NOV 1994 08:12:31 GMT", 784887151},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 31536000},  // 1970 or earlier reads as 1971
      {"Mon, 01 Foo 2024 00:00:00 GMT", 1704067200},  // an unknown month reads as January
      {"garbage", -1},
      {"Mon, 99 Jan 2024 00:00:00 GMT", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CDownloadHttp::ParseLastModified(c.value), c.seconds) << c.value;
}

}  // namespace
}  // namespace qel::test
