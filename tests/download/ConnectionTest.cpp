// One download connection against the simulated CDN: the exact request of a
// ranged GET, the answers a segment accepts and refuses (a 200 to a ranged
// request, an error page, a larger file, a redirect loop), status lines
// without a reason phrase, and the information request with its range
// probe. The written file is compared byte for byte with the source.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>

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
                "Connection: Close\r\n"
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
