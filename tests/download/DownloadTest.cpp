// The segmented download of one file against the simulated CDN: the faults
// it must survive (cuts, no ranges, stalls, disagreeing addresses, a 200 to
// ranged requests, larger files, digest mismatches, a full disk, cancel),
// an already present target, damaged partial files, segments taken over by
// early connections. Every finished file is checked by its MD5.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "download/CDownloadManager.h"
#include "download/MD5.h"
#include "download/PartialFile.h"
#include "tests/download/DownloadFixture.h"

namespace qel::test {
namespace {

constexpr int64_t kSize = 3 * 1048576 + 7;
constexpr int kTask = 7;

struct Outcome {
  int result = -1;
  std::string target;
  std::string failure;  // CDownloadManager::FailureText at the end
};

class DownloadTest : public DownloadFixture {
 protected:
  // A scenario with the file /pkg/setup.bin (kSize bytes) and the given
  // "cdn" section.
  static std::string Scenario(const std::string& cdn, int64_t size = kSize) {
    return R"({"files": {"/pkg/setup.bin": {"size": )" + std::to_string(size) +
           R"(, "seed": 3}, "/g/file100.bin": {"path": ")" + SourcePath("tests/download/golden/file100.bin") +
           R"("}}, "cdn": )" + cdn + "}";
  }
  // Runs one download to its end.
  Outcome Download(const std::string& url, const std::string& digests, RecordingObserver* observer,
                   const std::string& folder = "") {
    CDownloadManager d;
    d.SetObserver(observer);
    d.SetMd5Check(true);
    d.SetDigestList(digests);
    const std::string dir = folder.empty() ? box_.Path("dl") : folder;
    mkdir(dir.c_str(), 0755);
    Outcome out;
    if (!d.Start(url, dir, "", kTask, false)) return out;
    out.result = observer->WaitFinished();
    out.target = d.TargetPath();
    out.failure = d.FailureText();
    d.Stop();
    EXPECT_EQ(observer->FinishedCount(), 1u);
    return out;
  }
  static std::vector<VendorSim::Request> Gets(const VendorSim& sim) {
    std::vector<VendorSim::Request> out;
    for (auto& r : sim.Requests()) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }
};

struct FaultCase {
  const char* name = "";
  const char* cdn = "";
  const char* path = "/pkg/setup.bin";
  bool tls = false;
  const char* digests = "{md5}";  // "{md5}" stands for the file's own MD5
  int result = 0;
  std::function<void(Timings&)> timings = {};
  // Further checks: the simulator, the observer, the log.
  std::function<void(const VendorSim&, const RecordingObserver&, const std::string&)> check = {};
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DownloadFaults : public DownloadTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DownloadFaults, EndsAsExpected) {
  const FaultCase& c = GetParam();
  if (c.timings) c.timings(Settings::Mutable().timings);
  VendorSim sim(Scenario(c.cdn));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  const std::string md5 = sim.Md5(c.path).empty() ? sim.Md5("/pkg/setup.bin") : sim.Md5(c.path);
  std::string digests = c.digests;
  if (size_t at = digests.find("{md5}"); at != std::string::npos) digests.replace(at, 5, md5);
  const Outcome out = Download(sim.Url(c.path, c.tls), digests, &observer);
  EXPECT_EQ(out.result, c.result);
  if (c.result == 0) {
    EXPECT_EQ(FileMd5(out.target), md5);
    EXPECT_FALSE(Sandbox::Exists(PartialFilePath(out.target)));
  }
  if (c.result == ns_ZOR::kResultDigest) {  // neither the wrong file nor its partial file stays
    EXPECT_FALSE(Sandbox::Exists(out.target));
    EXPECT_FALSE(Sandbox::Exists(PartialFilePath(out.target)));
  }
  for (std::thread::id id : observer.Threads()) EXPECT_NE(id, std::this_thread::get_id());
  if (c.check) c.check(sim, observer, Log());
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Segment i of kSize in six: its first byte.
int64_t SegmentStart(int i) { return i == 0 ? 0 : kSize / 6 + kSize % 6 + (i - 1) * (kSize / 6); }

const FaultCase kFaults[] = {
    {.name = "SixSegmentsOverThreeAddresses",
     .cdn = R"({"addresses": ["127.0.0.2", "127.0.0.3", "127.0.0.4"]})",
     .check =
         [](const VendorSim& sim, const RecordingObserver& o, const std::string&) {
           std::set<std::string> ranges, starts, addresses;
           for (const auto& r : sim.Requests()) {
             const std::string range = r.Header("Range");
             if (r.method == "GET") ranges.insert(range);
             starts.insert(range.substr(0, range.find('-') + 1));
             addresses.insert(r.address);
           }
           EXPECT_TRUE(ranges.count("bytes=0-"));  // the information request
           // Each segment from its start (its end may have been taken over
           // by a connection that finished early).
           for (int i = 0; i < 6; ++i) EXPECT_TRUE(starts.count("bytes=" + std::to_string(SegmentStart(i)) + "-"));
           EXPECT_EQ(addresses.size(), 3u);
           ASSERT_EQ(o.Of(ns_ZOR::kNotifyFileMd5).size(), 1u);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyMd5Matched).size(), 1u);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyStarted).size(), 1u);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyFileSize)[0].a, kSize);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyFileName)[0].text, "setup.bin");
           ASSERT_EQ(o.Of(ns_ZOR::kNotifyDnsInfo).size(), 1u);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyDnsInfo)[0].text, "cdn.qel.test:127.0.0.2,127.0.0.3,127.0.0.4");
           EXPECT_FALSE(o.Of(ns_ZOR::kNotifyProgress).empty());
           for (const auto& p : o.Of(ns_ZOR::kNotifyProgress)) {
             EXPECT_EQ(p.progress.remoteSize, kSize);
             EXPECT_EQ(p.progress.taskId, kTask);
           }
           const auto end = o.Of(ns_ZOR::kNotifyAttemptEnd);
           ASSERT_EQ(end.size(), 1u);  // once, at the very end
           EXPECT_EQ(end[0].c, 0);
         }},
    {.name = "HundredBytes",
     .cdn = R"({"addresses": ["127.0.0.2"]})",
     .path = "/g/file100.bin",
     .check =
         [](const VendorSim& sim, const RecordingObserver&, const std::string&) {
           std::set<std::string> ranges;
           for (const auto& r : sim.Requests()) ranges.insert(r.Header("Range"));
           for (const char* r : {"bytes=0-19", "bytes=20-35", "bytes=36-51", "bytes=52-67", "bytes=68-83",
                                 "bytes=84-99"}) {
             EXPECT_TRUE(ranges.count(r)) << r;
           }
         }},
    {.name = "CutMidSegmentContinuesWhereItStopped",
     .cdn = R"({"addresses": ["127.0.0.2", "127.0.0.3"],
                "rules": [{"path": "/pkg/setup.bin", "method": "GET", "cut_after": 100000, "times": 4}]})",
     .check =
         [](const VendorSim& sim, const RecordingObserver&, const std::string&) {
           int continued = 0;
           for (const auto& r : sim.Requests()) {
             for (int i = 0; i < 6; ++i) {
               if (Has(r.Header("Range"), "bytes=" + std::to_string(SegmentStart(i) + 100000) + "-")) ++continued;
             }
           }
           EXPECT_EQ(continued, 3);  // the three cut segments
         }},
    {.name = "NoRangeSupportUsesOneConnection",
     .cdn = R"({"addresses": ["127.0.0.2", "127.0.0.3"], "default": {"ranges": false}})",
     .check =
         [](const VendorSim& sim, const RecordingObserver&, const std::string& log) {
           std::vector<std::string> gets;
           for (const auto& r : sim.Requests()) {
             if (r.method == "GET") gets.push_back(r.Header("Range"));
           }
           EXPECT_EQ(gets, (std::vector<std::string>{"bytes=0-", "bytes=0-1",
                                                     "bytes=0-" + std::to_string(kSize - 1)}));
           EXPECT_TRUE(Has(log, "support resume=[0]"));
         }},
    {.name = "StallBelowTheMinimumSpeed",
     .cdn = R"({"addresses": [{"address": "127.0.0.2", "rate": 300}, "127.0.0.3"]})",
     .timings = [](Timings& t) { t.speedWindowMs = 500; },
     .check = [](const VendorSim&, const RecordingObserver&,
                 const std::string& log) { EXPECT_TRUE(Has(log, "download band=[")); }},
    {.name = "DisagreeingAddressIsDropped",
     .cdn = R"({"addresses": ["127.0.0.2", "127.0.0.3", {"address": "127.0.0.4", "size": 1000}]})",
     .check =
         [](const VendorSim& sim, const RecordingObserver&, const std::string& log) {
           EXPECT_TRUE(Has(log, "remove host ip=[127.0.0.4]"));
           for (const auto& r : sim.Requests()) {
             if (r.address == "127.0.0.4") {
               EXPECT_EQ(r.method, "HEAD");
             }
           }
         }},
    {.name = "OneAddressAnswersRangesWith200",
     .cdn = R"({"addresses": ["127.0.0.2", "127.0.0.3", {"address": "127.0.0.4", "ranges": false}]})",
     .check = [](const VendorSim&, const RecordingObserver&,
                 const std::string& log) { EXPECT_TRUE(Has(log, "range not served, response code=[200]")); }},
    {.name = "StatusLinesWithoutReasonPhrase",
     .cdn = R"({"addresses": ["127.0.0.2"], "default": {"reason": ""}})"},
    {.name = "Https",
     .cdn = R"({"addresses": ["127.0.0.2", "127.0.0.3", {"address": "127.0.0.4", "size": 10}]})",
     .tls = true,
     .check =
         [](const VendorSim& sim, const RecordingObserver&, const std::string& log) {
           EXPECT_TRUE(Has(log, "remove host ip=[127.0.0.4]"));
           for (const auto& r : sim.Requests()) EXPECT_TRUE(r.tls);
         }},
    {.name = "RedirectNamesTheFile",
     .cdn = R"({"addresses": ["127.0.0.2"], "rules": [{"path": "/old/pkg.bin", "redirect": "/pkg/setup.bin"}]})",
     .path = "/old/pkg.bin",
     .digests = "",
     .check =
         [](const VendorSim&, const RecordingObserver& o, const std::string&) {
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyFileName)[0].text, "setup.bin");
         }},
    {.name = "FileLargerThanAnnouncedRanged",
     .cdn = R"({"addresses": ["127.0.0.2"],
                "rules": [{"path": "/pkg/setup.bin", "method": "GET", "size": 3000000, "times": 1}]})",
     .check =
         [](const VendorSim&, const RecordingObserver& o, const std::string&) {
           const auto end = o.Of(ns_ZOR::kNotifyAttemptEnd);
           ASSERT_EQ(end.size(), 2u);
           EXPECT_EQ(end[0].b, 0);
           EXPECT_EQ(end[0].c, ns_ZOR::kResultOversize);
         }},
    {.name = "FileLargerThanAnnouncedWhole",
     .cdn = R"({"addresses": ["127.0.0.2"], "default": {"ranges": false},
                "rules": [{"path": "/pkg/setup.bin", "method": "GET", "size": 3000000, "times": 2}]})",
     .check =
         [](const VendorSim&, const RecordingObserver& o, const std::string&) {
           const auto end = o.Of(ns_ZOR::kNotifyAttemptEnd);
           ASSERT_EQ(end.size(), 2u);
           EXPECT_EQ(end[0].c, ns_ZOR::kResultOversize);
         }},
    {.name = "SameWrongDigestTwiceEndsTheDownload",
     .cdn = R"({"addresses": ["127.0.0.2"]})",
     .path = "/g/file100.bin",
     .digests = "00000000000000000000000000000000",
     .result = ns_ZOR::kResultDigest,
     .check =
         [](const VendorSim& sim, const RecordingObserver& o, const std::string& log) {
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyAttempt).size(), 2u);
           ASSERT_EQ(o.Of(ns_ZOR::kNotifyFileMd5).size(), 2u);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyFileMd5)[1].text, sim.Md5("/g/file100.bin"));
           EXPECT_TRUE(o.Of(ns_ZOR::kNotifyMd5Matched).empty());
           EXPECT_TRUE(Has(log, "the same wrong md5 twice"));
         }},
    {.name = "DigestListBeginningWithComma",
     .cdn = R"({"addresses": ["127.0.0.2"]})",
     .path = "/g/file100.bin",
     .digests = ",00000000000000000000000000000000,{md5}",
     .check = [](const VendorSim&, const RecordingObserver& o,
                 const std::string&) { EXPECT_EQ(o.Of(ns_ZOR::kNotifyMd5Matched).size(), 1u); }},
    {.name = "ShortDigestListChecksNothing",
     .cdn = R"({"addresses": ["127.0.0.2"]})",
     .path = "/g/file100.bin",
     .digests = "ABC",
     .check = [](const VendorSim&, const RecordingObserver& o,
                 const std::string&) { EXPECT_TRUE(o.Of(ns_ZOR::kNotifyFileMd5).empty()); }},
    {.name = "EveryAddressRefuses",
     .cdn = R"({"addresses": [{"address": "127.0.0.2", "refuse": true}, {"address": "127.0.0.3", "status": 503}]})",
     .result = ns_ZOR::kResultSiteInfo,
     .timings = [](Timings& t) { t.downloadAttempts = 2; },
     .check =
         [](const VendorSim&, const RecordingObserver& o, const std::string&) {
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyAttempt).size(), 2u);
           const auto failed = o.Of(ns_ZOR::kNotifySiteInfoFailed);
           ASSERT_EQ(failed.size(), 2u);
           EXPECT_EQ(failed[0].a, 2);
         }},
};

INSTANTIATE_TEST_SUITE_P(Faults, DownloadFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });


TEST_F(DownloadTest, FullDiskEndsAtOnce) {
  TmpfsMount disk(box_.Path("disk"), "1m");
  if (!disk.ok()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  Sandbox::WriteFile(box_.Path("disk/other"), "other file");
  VendorSim sim(Scenario(R"({"addresses": ["127.0.0.2"]})"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  const Outcome out = Download(sim.Url("/pkg/setup.bin"), sim.Md5("/pkg/setup.bin"), &observer, box_.Path("disk"));
  EXPECT_EQ(out.result, ns_ZOR::kResultDiskFull);
  EXPECT_EQ(observer.Of(ns_ZOR::kNotifyAttempt).size(), 1u);  // not retried
  const auto errors = observer.Of(ns_ZOR::kNotifyFileError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].b, ns_ZOR::kFileErrorDiskFull);
  EXPECT_EQ(errors[0].c, ENOSPC);
  EXPECT_FALSE(Sandbox::Exists(PartialFilePath(out.target)));
  EXPECT_EQ(Sandbox::ReadFile(box_.Path("disk/other")), "other file");
  EXPECT_EQ(Gets(sim).size(), 1u);  // the information request only
  EXPECT_TRUE(LogHas("disk space not enough!"));
}

// Failures that another attempt cannot mend end the download at the first
// attempt with result 5 and their cause in words; others are retried.
TEST_F(DownloadTest, FinalFailuresAreNotRetried) {
  const std::string unknownHost = std::string(64, 'a') + ".qel.test";  // refused by the resolver itself
  const struct {
    const char* name;
    const char* cdn;
    const char* path;
    std::string host;  // "" : the simulator's
    bool tls, trusted;
    int result;
    size_t attempts;
    const char* cause;
    size_t maxGets;  // 0: any number
  } cases[] = {
      {"unknown host", R"({"addresses": ["127.0.0.2"]})", "/pkg/setup.bin", unknownHost, false, true,
       ns_ZOR::kResultSiteInfo, 1, "Name or service not known", 0},
      {"certificate not trusted", R"({"addresses": ["127.0.0.2", "127.0.0.3"]})", "/pkg/setup.bin", "", true, false,
       ns_ZOR::kResultSiteInfo, 1, "certificate verification failed", 1},
      {"404 from every address",
       R"({"addresses": ["127.0.0.2", "127.0.0.3", "127.0.0.4"], "default": {"status": 404}})", "/pkg/setup.bin",
       "", false, true, ns_ZOR::kResultSiteInfo, 1, "404 Not Found from every address", 3},
      {"410 from the only address", R"({"addresses": ["127.0.0.2"], "default": {"status": 410}})", "/pkg/setup.bin",
       "", false, true, ns_ZOR::kResultSiteInfo, 1, "410 Gone", 1},
      {"a redirect loop", R"({"addresses": ["127.0.0.2"], "rules": [{"path": "/loop.bin", "redirect": "/loop.bin"}]})",
       "/loop.bin", "", false, true, ns_ZOR::kResultSiteInfo, 1, "too many redirects", 17},
      {"403 from one address only: the others serve it",
       R"({"addresses": ["127.0.0.2", "127.0.0.3"],
           "rules": [{"address": "127.0.0.2", "method": "GET", "status": 403}]})",
       "/pkg/setup.bin", "", false, true, 0, 1, "", 0},
      {"refused or closed: retried",
       R"({"addresses": [{"address": "127.0.0.2", "refuse": true}, {"address": "127.0.0.3", "fault": "close"}]})",
       "/pkg/setup.bin", "", false, true, ns_ZOR::kResultSiteInfo, 3, "", 0},
  };
  Settings::Mutable().timings.downloadAttempts = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostAddressPool::Instance().Clear();
    VendorSim sim(Scenario(c.cdn));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    if (!c.trusted) Settings::Mutable().deployment.caBundle.clear();  // the system's, which does not know the simulator's CA
    RecordingObserver observer;
    const std::string url = c.host.empty() ? sim.Url(c.path, c.tls) : sim.Url(c.path, c.tls, c.host);
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome out = Download(url, "", &observer, box_.Path(std::string("f-") + std::to_string(&c - cases)));
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(observer.Of(ns_ZOR::kNotifyAttempt).size(), c.attempts);
    EXPECT_NE(out.failure.find(c.cause), std::string::npos) << out.failure;
    if (c.maxGets > 0) {
      EXPECT_LE(Gets(sim).size(), c.maxGets);
    }
    if (c.attempts > 1) {
      EXPECT_TRUE(LogHas("connect failed! connection refused"));
      EXPECT_TRUE(LogHas("the server closed the connection without an answer"));
    }
    if (c.attempts == 1 && c.result != 0) {
      EXPECT_TRUE(LogHas("no further attempts."));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
  }
}

// An address that serves other bytes of the same size passes the vetting;
// after the digest mismatch the next attempt passes over it and fetches the
// file from the other address.
TEST_F(DownloadTest, AttemptAfterWrongDigestAvoidsItsAddresses) {
  VendorSim sim(R"({"files": {"/pkg/setup.bin": {"size": 400000, "seed": 3},
                              "/pkg/other.bin": {"size": 400000, "seed": 4}},
                    "cdn": {"addresses": [{"address": "127.0.0.2", "serve_file": "/pkg/other.bin"}, "127.0.0.3"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  CDownloadManager d;
  d.SetObserver(&observer);
  d.SetMd5Check(true);
  d.SetDigestList(sim.Md5("/pkg/setup.bin"));
  ASSERT_TRUE(d.SetThreadCount(1));  // one connection: the first address serves the whole first attempt
  mkdir(box_.Path("dl").c_str(), 0755);
  ASSERT_TRUE(d.Start(sim.Url("/pkg/setup.bin"), box_.Path("dl"), "", kTask, false));
  EXPECT_EQ(observer.WaitFinished(), 0);
  EXPECT_EQ(FileMd5(d.TargetPath()), sim.Md5("/pkg/setup.bin"));
  d.Stop();
  const auto ends = observer.Of(ns_ZOR::kNotifyAttemptEnd);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].c, ns_ZOR::kResultDigest);
  // The body of the second attempt came from 127.0.0.3 only.
  std::vector<std::string> bodies;
  for (const auto& r : Gets(sim)) {
    if (r.Header("Range") != "bytes=0-") bodies.push_back(r.address + " " + r.Header("Range"));
  }
  ASSERT_EQ(bodies.size(), 2u) << testing::PrintToString(bodies);
  EXPECT_EQ(bodies[0], "127.0.0.2 bytes=0-399999");
  EXPECT_EQ(bodies[1], "127.0.0.3 bytes=0-399999");
}

// Bodies that do not fit on the disk end the download at once with the
// disk-full result and leave nothing behind: a length larger than the free
// space (checked before anything is written, whether or not the server
// serves ranges), a body without a length that passes the free space less
// the margin, and a disk that another program fills during the transfer.
TEST_F(DownloadTest, DiskBoundsEveryBody) {
  const struct {
    const char* name;
    const char* cdn;
    bool fillDuringTransfer;
    size_t gets;  // GET requests the download makes, at most
  } cases[] = {
      {"a length larger than the disk, no ranges",
       R"({"addresses": ["127.0.0.2"], "default": {"ranges": false, "size": 17179869184}})", false, 2},
      {"no length, a body larger than the disk",
       R"({"addresses": ["127.0.0.2"], "default": {"ranges": false, "content_length": false, "size": 17179869184}})",
       false, 3},
      {"chunked, a body larger than the disk",
       R"({"addresses": ["127.0.0.2"], "default": {"ranges": false, "chunked": 65536, "size": 17179869184}})",
       false, 3},
      {"the disk fills up during the transfer",
       R"({"addresses": ["127.0.0.2"], "default": {"ranges": false, "rate": 1000000}})", true, 3},
  };
  Settings::Mutable().timings.downloadFreeMarginMiB = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = box_.Path(std::string("disk-") + std::to_string(&c - cases));
    TmpfsMount disk(dir, "8m");
    if (!disk.ok()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    HostAddressPool::Instance().Clear();
    VendorSim sim(Scenario(c.cdn));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    RecordingObserver observer;
    CDownloadManager d;
    d.SetObserver(&observer);
    d.SetMd5Check(true);
    d.SetDigestList(sim.Md5("/pkg/setup.bin"));
    ASSERT_TRUE(d.Start(sim.Url("/pkg/setup.bin"), dir, "", kTask, false));
    if (c.fillDuringTransfer) {
      for (int i = 0; i < 1000 && d.TotalBytes() < 200000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GE(d.TotalBytes(), 200000u);
      const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string block(65536, 'f');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
    }
    EXPECT_EQ(observer.WaitFinished(), ns_ZOR::kResultDiskFull);
    d.Stop();
    EXPECT_EQ(observer.Of(ns_ZOR::kNotifyAttempt).size(), 1u);  // not retried
    const auto errors = observer.Of(ns_ZOR::kNotifyFileError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].b, ns_ZOR::kFileErrorDiskFull);
    EXPECT_EQ(errors[0].c, ENOSPC);
    EXPECT_FALSE(Sandbox::Exists(d.PartialFilePath()));
    EXPECT_FALSE(Sandbox::Exists(d.TargetPath()));
    EXPECT_LE(Gets(sim).size(), c.gets);
    EXPECT_TRUE(LogHas("disk space not enough!"));
  }
}

// A stop in the middle of the transfer: the table on disk claims only bytes
// that are in the file; a restart of the same download continues there.
TEST_F(DownloadTest, CancelSavesTheTableAndRestartResumes) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notifications on: 13 is reported" : "notifications off: silent");
    HostAddressPool::Instance().Clear();
    VendorSim sim(Scenario(R"({"addresses": ["127.0.0.2", "127.0.0.3"], "default": {"rate": 400000}})"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    const std::string dir = box_.Path(notify ? "on" : "off");
    mkdir(dir.c_str(), 0755);
    const std::string url = sim.Url("/pkg/setup.bin");
    RecordingObserver first;
    CDownloadManager d;
    d.SetObserver(&first);
    d.SetMd5Check(true);
    d.SetDigestList(sim.Md5("/pkg/setup.bin"));
    ASSERT_TRUE(d.Start(url, dir, "", kTask, false));
    for (int i = 0; i < 500 && d.TotalBytes() < 600000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(d.TotalBytes(), 600000u);
    if (!notify) d.EnableNotifications(false);
    const auto t0 = std::chrono::steady_clock::now();
    d.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_FALSE(d.IsRunning());
    if (notify) {
      EXPECT_EQ(first.WaitFinished(1000), ns_ZOR::kResultCancelled);
    } else {
      EXPECT_EQ(first.FinishedCount(), 0u);
    }

    const std::string partial = d.PartialFilePath();
    std::vector<SegmentRecord> table;
    ASSERT_TRUE(ReadSegmentTable(partial, kSize, 6, &table));
    const std::string source = Sandbox::ReadFile(sim.LocalFile("/pkg/setup.bin"));
    const std::string data = Sandbox::ReadFile(partial).substr(0, kSize);
    int64_t claimed = 0;
    for (const SegmentRecord& r : table) {
      claimed += r.downloaded;
      EXPECT_TRUE(data.compare(r.start, r.downloaded, source, r.start, r.downloaded) == 0)
          << "the table claims bytes at " << r.start << " that are not in the file";
    }
    EXPECT_GT(claimed, 0);

    ASSERT_TRUE(sim.SetScenario(R"({"cdn": {"addresses": ["127.0.0.2", "127.0.0.3"]}})"));
    ASSERT_TRUE(sim.Reset());
    RecordingObserver second;
    d.SetObserver(&second);
    d.EnableNotifications(true);
    ASSERT_EQ(d.EnsureEndEvent(), 1);
    ASSERT_TRUE(d.Start(url, dir, "", kTask, false));
    EXPECT_EQ(second.WaitFinished(), 0);
    EXPECT_EQ(FileMd5(d.TargetPath()), sim.Md5("/pkg/setup.bin"));
    EXPECT_GE(d.TotalBytes(), static_cast<uint64_t>(kSize));
    std::set<std::string> ranges;
    for (const auto& r : Gets(sim)) ranges.insert(r.Header("Range").substr(0, r.Header("Range").find('-') + 1));
    for (const SegmentRecord& r : table) {
      if (r.downloaded > 0 && r.downloaded < r.length) {
        const int64_t from = r.start + r.downloaded - std::min<int64_t>(r.downloaded, CDownloadBase::kResumeOverlap);
        EXPECT_TRUE(ranges.count("bytes=" + std::to_string(from) + "-"))
            << r.start << " " << r.length << " " << r.downloaded << " " << testing::PrintToString(ranges);
      }
    }
    d.Stop();
  }
}

TEST_F(DownloadTest, StopIsPromptInEveryWait) {
  const struct {
    const char* name;
    const char* cdn;
    int waitFor;  // a notification type to wait for before stopping; -1: a short sleep
  } cases[] = {
      {"during the vetting probes", R"({"addresses": ["127.0.0.2"], "rules": [{"method": "HEAD", "delay_ms": 4000}]})",
       -1},
      {"during the information request",
       R"({"addresses": ["127.0.0.2"], "rules": [{"method": "GET", "delay_ms": 4000}]})", -1},
      {"during the pause between attempts", R"({"addresses": ["127.0.0.2"], "default": {"status": 503}})",
       ns_ZOR::kNotifyAttemptEnd},
  };
  Settings::Mutable().timings.attemptPauseMs = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostAddressPool::Instance().Clear();
    VendorSim sim(Scenario(c.cdn));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    RecordingObserver observer;
    CDownloadManager d;
    d.SetObserver(&observer);
    ASSERT_TRUE(d.Start(sim.Url("/pkg/setup.bin"), box_.Path("dl"), "", kTask, false));
    if (c.waitFor >= 0) {
      ASSERT_TRUE(observer.WaitFor(c.waitFor));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto t0 = std::chrono::steady_clock::now();
    d.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(observer.WaitFinished(1000), ns_ZOR::kResultCancelled);
  }
}

// A download that waits for another task's vetting of the host stops at
// once when asked; the other one goes on.
TEST_F(DownloadTest, StopDoesNotWaitForAnotherTasksVetting) {
  // Two addresses (a single one is not probed), the first probe slow.
  VendorSim sim(Scenario(
      R"({"addresses": ["127.0.0.2", "127.0.0.3"], "rules": [{"method": "HEAD", "delay_ms": 3000, "times": 1}]})"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver vetting, waiting;
  CDownloadManager a, b;
  a.SetObserver(&vetting);
  b.SetObserver(&waiting);
  mkdir(box_.Path("a").c_str(), 0755);
  mkdir(box_.Path("b").c_str(), 0755);
  ASSERT_TRUE(a.Start(sim.Url("/pkg/setup.bin"), box_.Path("a"), "", kTask, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a's probe is under way
  ASSERT_TRUE(b.Start(sim.Url("/pkg/setup.bin"), box_.Path("b"), "", kTask + 1, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  b.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(waiting.WaitFinished(1000), ns_ZOR::kResultCancelled);
  EXPECT_EQ(vetting.FinishedCount(), 0u);  // still vetting, not disturbed
  EXPECT_EQ(vetting.WaitFinished(), 0);
  a.Stop();
}

// A stop while the finished file's digest is computed ends that check
// within one block and reports 13, not success; the file stays for the
// next run to check again.
TEST_F(DownloadTest, StopDuringTheFinalDigestCheck) {
  constexpr int64_t kLarge = int64_t{256} << 20;
  const std::string source = box_.Path("large.bin");
  ASSERT_EQ(RunShell("truncate -s " + std::to_string(kLarge) + " '" + source + "'"), 0);
  VendorSim sim(R"({"files": {"/pkg/large.bin": {"path": ")" + source + R"("}},
                    "cdn": {"addresses": ["127.0.0.2", "127.0.0.3"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  CDownloadManager d;
  d.SetObserver(&observer);
  d.SetMd5Check(true);
  d.SetDigestList(sim.Md5("/pkg/large.bin"));
  mkdir(box_.Path("dl").c_str(), 0755);
  ASSERT_TRUE(d.Start(sim.Url("/pkg/large.bin"), box_.Path("dl"), "", kTask, false));
  const std::string target = box_.Path("dl/large.bin");
  struct stat st {};
  for (int i = 0; i < 60000 && stat(target.c_str(), &st) != 0 && observer.FinishedCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(stat(target.c_str(), &st), 0) << "the download did not end";  // renamed: the check runs
  const auto t0 = std::chrono::steady_clock::now();
  d.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  if (!observer.Of(ns_ZOR::kNotifyFileMd5).empty()) GTEST_SKIP() << "the check ended before the stop";
  EXPECT_EQ(observer.WaitFinished(1000), ns_ZOR::kResultCancelled);
  EXPECT_TRUE(LogHas("check md5 cancelled."));
  EXPECT_TRUE(observer.Of(ns_ZOR::kNotifyMd5Matched).empty());
}

// Only the list's first entry (the current release) accepts a present file
// by its digest; a list whose first entry is empty leaves the decision to
// the CDN's size (no expected version is set here), as does an empty list.
TEST_F(DownloadTest, PresentTarget) {
  const std::string kOther = "00000000000000000000000000000000";
  const struct {
    const char* name;
    std::string digests;  // "{md5}": the file's digest
    bool stale;           // the present file has other bytes of the same size
    int64_t size;         // of the present file
    bool complete;
  } cases[] = {
      {"digest of the first entry", "{md5}," + kOther, false, kSize, true},
      {"digest only in a later entry: an earlier release", kOther + ",{md5}", false, kSize, false},
      {"a stale file whose digest matches no entry", "{md5}", true, kSize, false},
      {"first entry empty: the CDN's size decides", "," + kOther, false, kSize, true},
      {"first entry empty, a stale file of the same size is taken", ",{md5}", true, kSize, true},
      {"first entry empty, another size", ",{md5}", false, kSize - 1, false},
      {"no digests: the CDN's size decides", "", false, kSize, true},
      {"no digests, another size", "", false, kSize - 1, false},
  };
  VendorSim sim(Scenario(R"({"addresses": ["127.0.0.2", "127.0.0.3"]})"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const std::string md5 = sim.Md5("/pkg/setup.bin");
  const std::string source = Sandbox::ReadFile(sim.LocalFile("/pkg/setup.bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = box_.Path(std::string("present-") + std::to_string(&c - cases));
    mkdir(dir.c_str(), 0755);
    std::string present = source.substr(0, static_cast<size_t>(c.size));
    if (c.stale) present[1000] ^= 0x55;
    Sandbox::WriteFile(dir + "/setup.bin", present);
    ASSERT_TRUE(sim.Reset());
    std::string digests = c.digests;
    if (size_t at = digests.find("{md5}"); at != std::string::npos) digests.replace(at, 5, md5);
    RecordingObserver observer;
    const Outcome out = Download(sim.Url("/pkg/setup.bin"), digests, &observer, dir);
    EXPECT_EQ(out.result, 0);
    if (c.complete) {
      EXPECT_EQ(Sandbox::ReadFile(dir + "/setup.bin"), present);  // left as it was
      EXPECT_EQ(Gets(sim).size(), 1u);                            // the information request only
    } else {
      EXPECT_EQ(FileMd5(dir + "/setup.bin"), md5);
      EXPECT_GE(Gets(sim).size(), 7u);  // then at least the six segments
    }
    EXPECT_FALSE(Sandbox::Exists(dir + "/setup.bin.~P2S"));
    const bool byDigest = c.complete && !c.digests.empty() && c.digests[0] != ',';
    if (byDigest) {
      EXPECT_EQ(observer.Of(ns_ZOR::kNotifyMd5Matched).size(), 1u);
      EXPECT_TRUE(observer.Of(ns_ZOR::kNotifyFileMd5).empty());
    }
  }
}

// A partial file of a 100-byte download in six segments: resumed only when
// its table is sound; otherwise made anew, never written where a damaged
// record points.
TEST_F(DownloadTest, DamagedPartialFiles) {
  VendorSim sim(Scenario(R"({"addresses": ["127.0.0.2"]})"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const struct {
    const char* golden;
    bool resumed;
  } cases[] = {
      {"resumable.~P2S", true}, {"short.~P2S", false},    {"long.~P2S", false},     {"count0.~P2S", false},
      {"count64.~P2S", false},  {"negative.~P2S", false}, {"overlap.~P2S", false},  {"pastend.~P2S", false},
      {"overdone.~P2S", false},
  };
  const std::set<std::string> fresh = {"bytes=0-",      "bytes=0-19",    "bytes=20-35", "bytes=36-51",
                                       "bytes=52-67",   "bytes=68-83",   "bytes=84-99"};
  // A resumed segment is asked again from a few bytes before its resume
  // point, which are compared with what the partial file holds.
  const std::set<std::string> resumed = {"bytes=0-", "bytes=20-35", "bytes=36-51", "bytes=68-83", "bytes=84-99"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string dir = box_.Path(std::string("p-") + c.golden);
    mkdir(dir.c_str(), 0755);
    Sandbox::WriteFile(dir + "/file100.bin.~P2S",
                       Sandbox::ReadFile(SourcePath(std::string("tests/download/golden/") + c.golden)));
    ASSERT_TRUE(sim.Reset());
    RecordingObserver observer;
    const Outcome out = Download(sim.Url("/g/file100.bin"), sim.Md5("/g/file100.bin"), &observer, dir);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(Sandbox::ReadFile(dir + "/file100.bin"),
              Sandbox::ReadFile(SourcePath("tests/download/golden/file100.bin")));
    std::set<std::string> ranges;
    for (const auto& r : Gets(sim)) ranges.insert(r.Header("Range"));
    EXPECT_EQ(ranges, c.resumed ? resumed : fresh);
  }
}

// Connections on an address that stalls keep their remainders only until
// the early ones have taken the last halves over; then their own time-out
// moves them to the other address.
TEST_F(DownloadTest, EarlyConnectionsTakeOverStalledSegments) {
  Settings::Mutable().timings.socketReceiveMs = 1500;
  constexpr int64_t kMiB = 1048576;
  VendorSim sim(Scenario(R"({"addresses": [{"address": "127.0.0.2", "stall_after": 65536}, "127.0.0.3"]})",
                         6 * kMiB));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  const Outcome out = Download(sim.Url("/pkg/setup.bin"), sim.Md5("/pkg/setup.bin"), &observer);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(FileMd5(out.target), sim.Md5("/pkg/setup.bin"));
  EXPECT_TRUE(LogHas("reassign segment, index=["));
  // Some connection took over the tail of a stalled segment [s, s + 1 MiB):
  // a range in its second half, ending within it. (Where exactly depends on
  // how much the stalled connection had received when the early one was
  // done, which the machine's load decides; a stalled connection's own
  // continuation starts at s + 64 KiB.)
  int takeovers = 0;
  for (const auto& r : Gets(sim)) {
    const std::string range = r.Header("Range");
    const size_t dash = range.find('-');
    if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos || dash + 1 == range.size()) continue;
    const int64_t first = std::stoll(range.substr(6, dash - 6));
    const int64_t last = std::stoll(range.substr(dash + 1));
    for (int i = 0; i < 6; ++i) {
      const int64_t s = i * kMiB;
      if (first >= s + kMiB / 2 && first < s + kMiB && last < s + kMiB) ++takeovers;
    }
  }
  EXPECT_GE(takeovers, 1);
}

// Connections kept alive across ranges take over parts of one another's
// segments without asking for a byte twice: a donor whose data flows keeps
// the bytes it has asked for (they are on their way), and the taker asks
// only for what lies beyond.
TEST_F(DownloadTest, TakeoversAskForNoByteTwice) {
  Settings::Mutable().timings.takeoverIdleMs = 3000;  // data flows on a loaded machine too
  constexpr int64_t kMiB = 1048576;
  // Segments of 5 MiB: the slow address's connections have asked for two
  // ranges of 2 MiB when the fast ones are done, and the rest is free.
  VendorSim sim(Scenario(R"({"addresses": [{"address": "127.0.0.2", "rate": 4000000}, "127.0.0.3"]})", 30 * kMiB));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  const Outcome out = Download(sim.Url("/pkg/setup.bin"), sim.Md5("/pkg/setup.bin"), &observer);
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(LogHas("reassign segment, index=["));
  std::vector<std::pair<int64_t, int64_t>> asked;
  size_t connections = 0;
  std::set<std::string> peers;
  for (const auto& r : Gets(sim)) {
    const std::string range = r.Header("Range");
    const size_t dash = range.find('-');
    if (range == "bytes=0-" || range == "bytes=0-1" || dash == std::string::npos) continue;  // the information request
    asked.emplace_back(std::stoll(range.substr(6, dash - 6)), std::stoll(range.substr(dash + 1)));
    peers.insert(r.peer);
  }
  connections = peers.size();
  std::sort(asked.begin(), asked.end());
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_GT(asked[i].first, asked[i - 1].second) << "bytes " << asked[i].first << " asked for twice";

  }
  // Several ranges per connection: the connections were kept alive.
  EXPECT_GT(asked.size(), connections);
}

// The digest computed while the file is written: a resumed single
// connection whose server answers with the whole file writes the file
// again from byte 0 after the digest has hashed the old bytes there; the
// digest goes back with it and matches the file in the end.
TEST_F(DownloadTest, OverlappedDigestFollowsARestartAtByteZero) {
  constexpr int64_t kMiB = 1048576;
  constexpr int64_t kFile = 3 * kMiB + 5;
  // The information request sees ranges; the segment's request is answered
  // late (the digest meanwhile hashes the resumed part) and whole.
  VendorSim sim(Scenario(R"({"addresses": ["127.0.0.2"], "default": {"ranges": false, "delay_ms": 800},
                             "rules": [{"path": "/pkg/setup.bin", "ranges": true, "delay_ms": 0, "times": 1}]})",
                         kFile));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  const std::string dir = box_.Path("dl");
  mkdir(dir.c_str(), 0755);
  // A partial file for one connection that claims 2 MiB, all zeros.
  const std::string partial = dir + "/setup.bin.~P2S";
  int error = 0;
  ASSERT_EQ(CreatePartialFile(partial, PartialFileSize(kFile, 1), &error), 0);
  const int fd = open(partial.c_str(), O_RDWR);
  ASSERT_TRUE(WriteSegmentTable(fd, kFile, {{0, kFile, 2 * kMiB}}));
  close(fd);
  ASSERT_TRUE(WriteValidators(partial, "", "Mon, 01 Jan 2024 00:00:00 GMT"));
  RecordingObserver observer;
  CDownloadManager d;
  d.SetObserver(&observer);
  d.SetMd5Check(true);
  d.SetDigestList(sim.Md5("/pkg/setup.bin"));
  d.SetThreadCount(1);
  ASSERT_TRUE(d.Start(sim.Url("/pkg/setup.bin"), dir, "", kTask, false));
  EXPECT_EQ(observer.WaitFinished(), 0);
  d.Stop();
  EXPECT_TRUE(LogHas("check file resume ok."));
  EXPECT_TRUE(LogHas("whole file answered, restart at byte 0."));
  const auto digests = observer.Of(ns_ZOR::kNotifyFileMd5);
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].text, FileMd5(dir + "/setup.bin"));
  EXPECT_EQ(digests[0].text, sim.Md5("/pkg/setup.bin"));
}

// Segments longer than one request are fetched range after range, each
// asked for from where the previous one ended.
TEST_F(DownloadTest, LongSegmentsAreRequestedInChunks) {
  const int64_t size = 6 * (CDownloadBase::kRequestChunk + 300000) + 5;
  VendorSim sim(Scenario(R"({"addresses": ["127.0.0.2"]})", size));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  const std::string md5 = sim.Md5("/pkg/setup.bin");
  const Outcome out = Download(sim.Url("/pkg/setup.bin"), md5, &observer);
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(FileMd5(out.target), md5);
  std::set<int64_t> ends;
  int segmentGets = 0;
  for (const auto& r : Gets(sim)) {
    const std::string range = r.Header("Range");
    const size_t dash = range.find('-');
    if (range == "bytes=0-" || range == "bytes=0-1" || dash == std::string::npos) continue;
    const int64_t first = std::stoll(range.substr(6, dash - 6));
    const int64_t last = std::stoll(range.substr(dash + 1));
    EXPECT_LE(last - first + 1, CDownloadBase::kRequestChunk) << range;
    ends.insert(last + 1);
    ++segmentGets;
  }
  EXPECT_GE(segmentGets, 12);  // two requests at least for each segment
  // Every range but a segment's first starts where an earlier one ended.
  int continued = 0;
  for (const auto& r : Gets(sim)) {
    const std::string range = r.Header("Range");
    const size_t dash = range.find('-');
    if (dash != std::string::npos && ends.count(std::stoll(range.substr(6, dash - 6)))) ++continued;
  }
  EXPECT_GE(continued, 6);
}

TEST_F(DownloadTest, StartFailuresEndTheTask) {
  const struct {
    const char* url;
    const char* folder;
    int task;
    const char* log;
  } cases[] = {
      {"http://cdn.qel.test/pkg/a.bin", "", kTask, "save file path is empty."},
      {"http://cdn.qel.test/pkg/a.bin", "/tmp", 0, "pid=[0] error."},
      {"", "/tmp", kTask, "download url is empty."},
      {"http://cdn.qel.test", "/tmp", kTask, "parse url diy failed!"},
      {"http://cdn.qel.test:99999/a", "/tmp", kTask, "parse url diy failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    RecordingObserver observer;
    CDownloadManager d;
    d.SetObserver(&observer);
    EXPECT_FALSE(d.Start(c.url, c.folder, "", c.task, false));
    EXPECT_EQ(observer.WaitFinished(0), ns_ZOR::kResultSiteInfo);
    EXPECT_EQ(observer.FinishedCount(), 1u);
    EXPECT_TRUE(LogHas(c.log));
    EXPECT_EQ(d.EnsureEndEvent(), 1);  // ready for another Start
  }
  // A second Start while the download runs changes nothing.
  VendorSim sim(Scenario(R"({"addresses": ["127.0.0.2"], "default": {"rate": 100000}})"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  CDownloadManager d;
  d.SetObserver(&observer);
  ASSERT_TRUE(d.Start(sim.Url("/pkg/setup.bin"), box_.Path("dl"), "", kTask, false));
  EXPECT_FALSE(d.Start(sim.Url("/pkg/setup.bin"), box_.Path("dl"), "", kTask, false));
  EXPECT_EQ(d.EnsureEndEvent(), 0);
  d.Stop();
  EXPECT_EQ(observer.WaitFinished(1000), ns_ZOR::kResultCancelled);
  EXPECT_EQ(observer.FinishedCount(), 1u);
}

}  // namespace
}  // namespace qel::test
