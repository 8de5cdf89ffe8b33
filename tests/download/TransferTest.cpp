// What a download connection makes of the answers of real servers: chunked
// bodies, ranges shorter than asked, empty files, URLs whose escapes must
// reach the server unchanged, a server file that changes under a download,
// an https download redirected to http, and how much it logs per range.
// Against the simulated CDN; every finished file is checked by its MD5.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "download/CDownloadBase.h"
#include "download/CDownloadManager.h"
#include "download/MD5.h"
#include "tests/download/DownloadFixture.h"

namespace qel::test {
namespace {

// Plays server behaviours through VendorSim and checks what CDownloadManager makes of them.
// Scenario wraps a CDN description with a fixed set of files, and Download runs one transfer to
// its end and hands back the result and target path. The tests then compare the file, the
// simulator's request list, the observer's notifications and the log. The resume test drives the
// manager itself, because it has to stop and restart the same object. Address pool and log outlive
// a single download, so looping tests clear the one and reopen the other between rounds.
constexpr int kTask = 9;
// This is 3145739 bytes, which six segments can't share evenly: 6 * 524289 leaves 5 over, so the
// split has unequal lengths.
constexpr int64_t kSize = 3 * 1048576 + 11;
// The MD5 of zero bytes, in the upper-case hex that FileMd5 has to return for the comparison to
// hold.
constexpr const char* kEmptyMd5 = "D41D8CD98F00B204E9800998ECF8427E";

class TransferTest : public DownloadFixture {
 protected:
  // The argument is pasted in as raw JSON, so it must be a complete object.
  static std::string Scenario(const std::string& cdn) {
    return R"({"files": {"/pkg/setup.bin": {"size": )" + std::to_string(kSize) + R"(, "seed": 5},
                         "/pkg/empty.bin": {"text": ""},
                         "/q?mark.bin": {"size": 20000, "seed": 6},
                         "/a%b&c.bin": {"size": 20000, "seed": 7},
                         "/s/signed.bin": {"size": 20000, "seed": 8}},
               "cdn": )" + cdn + "}";
  }
  // A result of -1 with an empty target means that Start refused the download.
  struct Outcome {
    int result = -1;
    std::string target;
  };
  // Blocks until the observer has seen the end, then reads the target path before stopping the
  // manager. The observer belongs to the caller and must outlive the call. Callers that run
  // several downloads in one test pass different folders, so that no run meets the files of an
  // earlier one.
  Outcome Download(const std::string& url, const std::string& digests, RecordingObserver* observer,
                   int threads = CDownloadManager::DefaultThreadCount(), const std::string& folder = "dl") {
    CDownloadManager d;
    d.SetObserver(observer);
    d.SetMd5Check(true);
    d.SetDigestList(digests);
    d.SetThreadCount(threads);
    const std::string dir = box_.Path(folder);
    mkdir(dir.c_str(), 0755);
    Outcome out;
    if (!d.Start(url, dir, "", kTask, false)) return out;
    out.result = observer->WaitFinished();
    out.target = d.TargetPath();
    d.Stop();
    return out;
  }
  static std::vector<VendorSim::Request> Gets(const VendorSim& sim) {
    std::vector<VendorSim::Request> out;
    for (auto& r : sim.Requests()) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }
  // The search moves on by one character after a hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// The defaults describe a plain http download that succeeds, and a case names just what differs.
// The path is compared with the request target, served selects the expected MD5, and savedName is
// the local name: "/q%3Fmark.bin" is served as "/q?mark.bin" and saved as "q_mark.bin".
struct TransferCase {
  const char* name;
  const char* cdn;
  std::string path = "/pkg/setup.bin";  // as written in the URL
  std::string served = "/pkg/setup.bin";  // the simulator's file
  std::string savedName = "setup.bin";
  bool tls = false;
  int result = 0;
  const char* logLine = "";
  std::function<void(const VendorSim&, const RecordingObserver&)> check = {};
};

TEST_F(TransferTest, AnswersOfRealServers) {
  const TransferCase cases[] = {
      {.name = "a chunked body without a length is decoded, never written raw",
       .cdn = R"({"default": {"chunked": 1000, "ranges": false}})",
       .logLine = "download finished.",
       .check = [](const VendorSim&, const RecordingObserver& o) { EXPECT_EQ(o.Of(ns_ZOR::kNotifyFileSize)[0].a, -1); }},
      {.name = "a chunked body cut before its last chunk is fetched again",
       .cdn = R"({"default": {"chunked": 65536, "ranges": false},
                  "rules": [{"method": "GET", "times": 3, "cut_after": 200000}]})",
       .logLine = "receive data and save to file result=[0]"},
      {.name = "a 206 shorter than asked keeps what came and asks for the rest",
       .cdn = R"({"default": {"range_cap": 100000}})",
       .logLine = "shorter than bytes=",
       .check =
           [](const VendorSim& sim, const RecordingObserver&) { EXPECT_GT(Gets(sim).size(), kSize / 100000); }},
      {.name = "an empty file whose server answers 416 bytes */0",
       .cdn = R"({"addresses": ["127.0.0.2"]})",
       .path = "/pkg/empty.bin", .served = "/pkg/empty.bin", .savedName = "empty.bin"},
      {.name = "an empty file with Content-Length: 0",
       .cdn = R"({"default": {"ranges": false}})",
       .path = "/pkg/empty.bin", .served = "/pkg/empty.bin", .savedName = "empty.bin"},
      {.name = "an escaped ? in the path", .cdn = R"({"default": {}})",
       .path = "/q%3Fmark.bin", .served = "/q?mark.bin", .savedName = "q_mark.bin"},
      {.name = "escaped % and & in the path", .cdn = R"({"default": {}})",
       .path = "/a%25b%26c.bin", .served = "/a%b&c.bin", .savedName = "a%b&c.bin"},
      {.name = "a signed query", .cdn = R"({"default": {}})",
       .path = "/s/signed.bin?sig=a%2Bb%2F%3D&k=1+2", .served = "/s/signed.bin", .savedName = "signed.bin"},
      {.name = "an https download redirected to http is refused",
       .cdn = R"({"rules": [{"path": "/pkg/setup.bin", "tls": true,
                            "redirect": "http://cdn.qel.test:{cdn.http}/pkg/setup.bin"}]})",
       .tls = true, .result = ns_ZOR::kResultSiteInfo, .logLine = "redirect from https to http refused!",
       .check =
           [](const VendorSim& sim, const RecordingObserver& o) {
             // The http target of the redirect must not even be contacted, so a single request
             // without TLS fails the case.
             for (const auto& r : sim.Requests()) EXPECT_TRUE(r.tls) << r.target;
             EXPECT_EQ(o.Of(ns_ZOR::kNotifyAttempt).size(), 1u);  // no attempt can mend it
           }},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case" + std::to_string(&c - cases);
    HostAddressPool::Instance().Clear();
    VendorSim sim(Scenario(c.cdn));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    RecordingObserver observer;
    const std::string md5 = sim.Md5(c.served);
    ASSERT_FALSE(md5.empty());
    const Outcome out = Download(sim.Url(c.path, c.tls), md5, &observer, CDownloadManager::DefaultThreadCount(), folder);
    EXPECT_EQ(out.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.target, box_.Path(folder + "/" + c.savedName));
      EXPECT_EQ(FileMd5(out.target), md5);
      EXPECT_FALSE(Sandbox::Exists(PartialFilePath(out.target)));
      EXPECT_FALSE(Sandbox::Exists(ValidatorsFilePath(PartialFilePath(out.target))));
      // Without this the loop below would pass when no file name was reported at all.
      ASSERT_FALSE(observer.Of(ns_ZOR::kNotifyFileName).empty());
      for (const auto& r : observer.Of(ns_ZOR::kNotifyFileName)) EXPECT_EQ(r.text, c.savedName);
      // Compares the target as sent: a client that decoded and rebuilt the URL would turn %2B into
      // a plus sign and fail here.
      for (const auto& r : Gets(sim)) EXPECT_EQ(r.target, c.path);
    }
    EXPECT_TRUE(LogHas(c.logLine)) << c.logLine;
    // Calling an empty std::function throws, hence the test for cases that bring no check.
    if (c.check) c.check(sim, observer);
    CSimpleLog::Close();
    CSimpleLog::Open("download.log");
  }
  // The folder numbers are positions in the case table: 3 and 4 are the two empty files. Inserting
  // a case before them means changing these paths.
  EXPECT_EQ(std::string(kEmptyMd5), FileMd5(box_.Path("case3/empty.bin")));
  EXPECT_EQ(Sandbox::ReadFile(box_.Path("case4/empty.bin")), "");
}

// A download stopped half way: resumed, its resumed ranges carry the
// validator the partial file was made with; when the server's validators
// changed meanwhile, the partial file is not resumed into.
TEST_F(TransferTest, ResumeChecksTheValidators) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the server's file changed" : "the same file");
    HostAddressPool::Instance().Clear();
    VendorSim sim(Scenario(R"({"default": {"rate": 400000, "etag": "\"one\""}})"));
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    const std::string url = sim.Url("/pkg/setup.bin");
    RecordingObserver first;
    CDownloadManager d;
    d.SetObserver(&first);
    d.SetMd5Check(true);
    d.SetDigestList(sim.Md5("/pkg/setup.bin"));
    const std::string dir = box_.Path(changed ? "changed" : "same");
    mkdir(dir.c_str(), 0755);
    ASSERT_TRUE(d.Start(url, dir, "", kTask, false));
    // Waits at most 5 seconds (500 * 10 ms) for 400000 bytes, about an eighth of the file, so that
    // the stop leaves segments partly done.
    for (int i = 0; i < 500 && d.TotalBytes() < 400000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d.Stop();
    const std::string partial = d.PartialFilePath();
    std::string etag, modified;
    ASSERT_TRUE(ReadValidators(partial, &etag, &modified));
    EXPECT_EQ(etag, "\"one\"");
    EXPECT_EQ(modified, "Mon, 01 Jan 2024 00:00:00 GMT");
    std::vector<SegmentRecord> table;
    // Read before the restart, because the second run works on the partial file and removes the
    // state that the expectations below are built from.
    ASSERT_TRUE(ReadSegmentTable(partial, kSize, 6, &table));
    for (const auto& r : Gets(sim)) EXPECT_EQ(r.Header("If-Range"), "");  // nothing was resumed yet

    ASSERT_TRUE(sim.SetScenario(changed ? R"({"cdn": {"default": {"etag": "\"two\""}}})"
                                        : R"({"cdn": {"default": {"etag": "\"one\""}}})"));
    ASSERT_TRUE(sim.Reset());
    RecordingObserver second;
    d.SetObserver(&second);
    ASSERT_EQ(d.EnsureEndEvent(), 1);
    ASSERT_TRUE(d.Start(url, dir, "", kTask, false));
    EXPECT_EQ(second.WaitFinished(), 0);
    EXPECT_EQ(FileMd5(d.TargetPath()), sim.Md5("/pkg/setup.bin"));
    EXPECT_EQ(LogHas("check file resume, the file changed on the server, etag=[\"two\"]"), changed);
    // Collects the range starts expected from partly done segments; untouched and complete ones
    // have nothing to resume. A resume steps back by the overlap but not past the segment's start:
    // a segment at 524294 with fewer bytes than the overlap gives "bytes=524294-".
    std::set<std::string> resumedFrom;
    for (const SegmentRecord& r : table) {
      if (r.downloaded > 0 && r.downloaded < r.length) {
        resumedFrom.insert("bytes=" + std::to_string(r.start + r.downloaded -
                                                     std::min<int64_t>(r.downloaded, CDownloadBase::kResumeOverlap)) +
                           "-");
      }
    }
    // With no partly done segment, the unchanged round would compare 0 with 0 and prove nothing.
    ASSERT_FALSE(resumedFrom.empty());
    size_t withValidator = 0;
    for (const auto& r : Gets(sim)) {
      const std::string range = r.Header("Range");
      // Without a Range header find returns npos, which wraps to 0 when 1 is added; the key is
      // then empty and matches no resumed start.
      const bool resumed = resumedFrom.count(range.substr(0, range.find('-') + 1)) > 0;
      if (!r.Header("If-Range").empty()) {
        ++withValidator;
        EXPECT_EQ(r.Header("If-Range"), "\"one\"");
        EXPECT_TRUE(resumed) << range;
      }
    }
    // One validator per resumed segment: later ranges of the same segment go without it. After a
    // change none is sent, as the old bytes are not resumed.
    EXPECT_EQ(withValidator, changed ? 0u : resumedFrom.size());
    // The manager must be stopped while the second observer still exists; declared after the
    // manager, it is destroyed first.
    d.Stop();
    CSimpleLog::Close();
    CSimpleLog::Open("download.log");
  }
}

// One connection fetching a file range after range logs its receive result
// and reports its server address once, not once per range.
TEST_F(TransferTest, OneLinePerConnectionNotPerRange) {
  VendorSim sim(R"({"files": {"/pkg/big.bin": {"size": 9437184, "seed": 9}}, "cdn": {"addresses": ["127.0.0.2"]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  RecordingObserver observer;
  const Outcome out = Download(sim.Url("/pkg/big.bin"), sim.Md5("/pkg/big.bin"), &observer, 2);
  ASSERT_EQ(out.result, 0);
  // One information request and one range per connection would make 3, so 5 proves that further
  // ranges were fetched.
  EXPECT_GE(Gets(sim).size(), 5u);  // the information request and two 4.5 MiB segments in 2 MiB ranges
  const std::string log = Log();
  EXPECT_EQ(Count(log, "receive data and save to file result="), Count(log, "run download thread."));
  EXPECT_EQ(Count(log, "receive data from ip="), 2u);
  // Opening a new socket for every range would push this above three.
  EXPECT_EQ(Count(log, "socket, connect ok, ip=[127.0.0.2]"), 3u);  // one for each socket
  std::map<int, size_t> perConnection;
  for (const auto& r : observer.Of(ns_ZOR::kNotifyServerAddress)) ++perConnection[r.index];
  // Comparing the whole map also catches an unexpected index or a missing one.
  EXPECT_EQ(perConnection, (std::map<int, size_t>{{-1, 1}, {0, 1}, {1, 1}}));
}

}  // namespace
}  // namespace qel::test
