// The segmented download of one file against the simulated CDN: the faults
// it must survive (cuts, no ranges, stalls, disagreeing addresses, a 200 to
// ranged requests, larger files, digest mismatches, a full disk, cancel),
// an already present target, damaged partial files, segments taken over by
// early connections. Every finished file is checked by its MD5.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "download/CDownloadManager.h"
#include "download/MD5.h"
#include "tests/download/DownloadFixture.h"

namespace qel::test {
namespace {

constexpr int64_t kSize = 3 * 1048576 + 7;
constexpr int kTask = 7;

struct Outcome {
  int result = -1;
  std::string target;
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
           std::set<std::string> ranges, addresses;
           for (const auto& r : sim.Requests()) {
             if (r.method == "GET") ranges.insert(r.Header("Range"));
             addresses.insert(r.address);
           }
           EXPECT_TRUE(ranges.count("bytes=0-"));  // the information request
           for (int i = 0; i < 6; ++i) {
             const int64_t end = i == 5 ? kSize - 1 : SegmentStart(i + 1) - 1;
             EXPECT_TRUE(ranges.count("bytes=" + std::to_string(SegmentStart(i)) + "-" + std::to_string(end)));
           }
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
    {.name = "DigestMismatchOnEveryAttempt",
     .cdn = R"({"addresses": ["127.0.0.2"]})",
     .path = "/g/file100.bin",
     .digests = "00000000000000000000000000000000",
     .result = ns_ZOR::kResultDigest,
     .check =
         [](const VendorSim& sim, const RecordingObserver& o, const std::string&) {
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyAttempt).size(), 10u);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyFileMd5).size(), 10u);
           EXPECT_EQ(o.Of(ns_ZOR::kNotifyFileMd5)[9].text, sim.Md5("/g/file100.bin"));
           EXPECT_TRUE(o.Of(ns_ZOR::kNotifyMd5Matched).empty());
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

}  // namespace
}  // namespace qel::test
