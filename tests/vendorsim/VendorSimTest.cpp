// The simulator as a peer: libcurl (and a raw socket where curl would hide
// the detail) against the running program, started through the VendorSim
// helper exactly as other tests start it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"

namespace qel::test {
namespace {

// Runs the simulator as a separate program and talks to it over loopback, mostly with libcurl and
// in places with a raw socket. SimCdnTest starts a fresh simulator with this scenario for each of
// its tests, so the request record begins empty and counts can be checked exactly. A typical test
// describes a request with Fetch, performs it with Get, compares the Reply with the file the
// simulator serves, and then reads the simulator's own record through Requests. The last tests
// start the program separately to check refused scenarios and the command line.
const char* kScenario = R"({
  "_": "one address per behaviour; paths pick redirects and faults",
  "files": {
    "/pkg/setup.bin": {"size": 300000, "seed": 7},
    "/cut.bin": {"size": 300000, "seed": 7},
    "/stall.bin": {"size": 20000, "seed": 2},
    "/small.bin": {"size": 20000, "seed": 2},
    "/a/c/d": {"text": "redirect target\n"}
  },
  "cdn": {
    "names": ["cdn.qel.test", "dl.qel.test"],
    "addresses": ["127.0.0.2",
                  {"address": "127.0.0.3", "size": 1000},
                  {"address": "127.0.0.4", "ranges": false},
                  {"address": "127.0.0.5", "refuse": true},
                  {"address": "127.0.0.6", "status": 503},
                  {"address": "127.0.0.7", "delay_ms": 300},
                  {"address": "127.0.0.8", "rate": 50000}],
    "rules": [
      {"path": "/a/b/e", "redirect": "../c/d"},
      {"path": "/abs", "redirect": "http://127.0.0.4:{port}/a/c/d"},
      {"path": "/escaped", "redirect": "http%3A%2F%2F127.0.0.2:{cdn.http}%2Fa%2Fc%2Fd"},
      {"path": "/tls-hop", "redirect": "https://cdn.qel.test:{cdn.https}/a/c/d"},
      {"path": "/cut.bin", "cut_after": 12345, "times": 1},
      {"path": "/stall.bin", "stall_after": 1000, "stall_ms": 200},
      {"path": "/fault/close", "fault": "close"},
      {"path": "/fault/reset", "fault": "reset"},
      {"path": "/fault/garbage", "fault": "garbage"}
    ]
  }
})";

// One request for Get(): Fetch(url).Range("0-1").Head() ...
struct Fetch {
  explicit Fetch(std::string u) : url(std::move(u)) {}
  // The setters change this object and return it, so calls chain on a temporary. That temporary
  // lives until the whole expression ends, which is after Get has returned.
  Fetch& Range(std::string v) {
    range = std::move(v);
    return *this;
  }
  Fetch& Head() {
    head = true;
    return *this;
  }
  Fetch& Follow() {
    follow = true;
    return *this;
  }
  Fetch& Ca(std::string v) {
    cacert = std::move(v);
    return *this;
  }
  Fetch& Resolve(std::string v) {
    resolve = std::move(v);
    return *this;
  }  // "host:port:address"
  Fetch& Header(std::string v) {
    headers.push_back(std::move(v));
    return *this;
  }
  Fetch& Post(std::string v) {
    post = std::move(v);
    return *this;
  }

  // An empty string or a false flag means Get leaves the matching curl option alone.
  std::string url, range, cacert, resolve, post;
  bool head = false, follow = false;
  std::vector<std::string> headers;
};

// What one transfer produced. code is curl's verdict on the transfer and status the server's
// answer; status is 0 when no valid status line came, as with a refused connection.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string head;  // every header block received
  double seconds = 0;

  // Looks the name up without regard to case, as HTTP requires. The search runs on a lower-cased
  // copy; lowering keeps the length, so the positions fit the original text and the value keeps
  // its own case.
  std::string Header(const std::string& name) const {
    std::string lower = head, key = name + ":";
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The last match wins, so after followed redirects the value comes from the latest header
    // block that has the name. The leading CRLF ties the name to the start of a line: "Range:"
    // cannot match inside "Content-Range:".
    size_t pos = lower.rfind("\r\n" + key);
    if (pos == std::string::npos) return "";
    size_t start = pos + 2 + key.size(), end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    // For a value that is empty or all spaces the search gives npos, and erase then removes
    // everything.
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }
};

// curl calls this for body and header data alike. It must return the full byte count, since curl
// takes a smaller one as a write error and aborts the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Performs one blocking transfer on a new handle, so no connection, option or cached address
// carries over from an earlier request.
Reply Get(const Fetch& f) {
  Reply r;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, f.url.c_str());
  // Bounds the whole transfer to 20 s, so a simulator that hangs fails the test instead of
  // blocking the run.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.head);
  if (!f.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, f.range.c_str());
  if (f.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (f.follow) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  if (!f.cacert.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, f.cacert.c_str());
  if (!f.resolve.empty()) {
    // Maps host:port to an address inside curl, so the test names need no DNS while the Host
    // header and the TLS check still use the name.
    resolve = curl_slist_append(resolve, f.resolve.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }
  for (const auto& h : f.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl does not copy this text; it stays valid because f outlives the transfer.
  if (!f.post.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, f.post.c_str());
  auto start = std::chrono::steady_clock::now();
  // An HTTP error is not a transfer error here: a 503 gives CURLE_OK with status 503, so tests
  // check the two separately.
  r.code = curl_easy_perform(curl);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // curl keeps only pointers to both lists, so they are freed once the transfer is over. Freeing a
  // null list does nothing.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return r;
}

// Gives upper-case hex, 32 characters for the 16 digest bytes. The tests compare it as plain text
// with sim_.Md5, so the case of the letters matters.
std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(hex, sizeof hex, "%02X", md[i]);
    out += hex;
  }
  return out;
}

// Raw socket to a simulator port: what curl would not show.
int Connect(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  // On failure the socket is closed here and the result is -1. Otherwise the caller owns the
  // descriptor and has to close it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until done(received) holds, the peer closed, or 20 s passed.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  // The condition is tested before the first wait, so one that already holds returns without
  // blocking.
  while (!done(got)) {
    pollfd p{fd, POLLIN, 0};
    // The 20 s apply to each wait, so a peer that keeps sending can take longer in total. Timeout,
    // error and close all end the loop alike, and the caller must judge from the text what
    // arrived.
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The condition is never met, so reading goes on until the peer closes, an error occurs or a wait
// times out.
std::string ReadToEnd(int fd) {
  return ReadUntil(fd, [](const std::string&) { return false; });
}

class SimCdnTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works against a simulator
  // that did not start.
  void SetUp() override { ASSERT_TRUE(sim_.ok()) << sim_.error(); }

  // Puts the address straight into the URL, since the address selects the behaviour. One HTTP port
  // is shared by all of them.
  std::string At(const char* address, const std::string& path) const {
    return "http://" + std::string(address) + ":" + std::to_string(sim_.Port()) + path;
  }
  // Reads the file from disk, which gives the expected bytes independently of any HTTP answer.
  std::string Served(const std::string& path) const { return Sandbox::ReadFile(sim_.LocalFile(path)); }

  // Members are built in this order and destroyed in reverse, so the sandbox exists before the
  // simulator starts and until after it is gone.
  Sandbox sandbox_;
  VendorSim sim_{kScenario};
};

// --- ranged and whole downloads ---

struct RangeCase {
  const char* name;
  const char* range;  // curl's CURLOPT_RANGE, "" for none
  long status;
  // The slice of the full file expected as the body: an offset and a count, not two inclusive ends
  // as in the header. The 416 row does not use it.
  uint64_t first, length;
  const char* content_range;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// Joins the running simulator of the fixture with the parameter, so each row gets its own process.
class SimRangeTest : public SimCdnTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SimRangeTest, ServesTheAskedBytes) {
  const RangeCase& c = GetParam();
  Reply r = Get(Fetch(At("127.0.0.2", "/pkg/setup.bin")).Range(c.range));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.Header("Content-Range"), c.content_range);
  // An unsatisfiable range carries no file bytes; its status and Content-Range have been checked
  // by now.
  if (c.status == 416) return;
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.length));
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300000 bytes of binary
  // data.
  EXPECT_TRUE(r.body == Served("/pkg/setup.bin").substr(c.first, c.length)) << "body differs";
  // For whole downloads the digest reported by the helper is checked against the received bytes
  // too.
  if (c.length == 300000) {
    EXPECT_EQ(Md5Hex(r.body), sim_.Md5("/pkg/setup.bin"));
  }
}

// "past_end" is clipped to the file: 300000 - 299990 = 10 bytes. "suffix" starts at 300000 - 100 =
// 299900. A reversed range is ignored, giving the whole file with 200, while a start at the file
// size gives 416.
INSTANTIATE_TEST_SUITE_P(Ranges, SimRangeTest,
                         ::testing::Values(RangeCase{"none", "", 200, 0, 300000, ""},
                                           RangeCase{"open", "0-", 206, 0, 300000, "bytes 0-299999/300000"},
                                           RangeCase{"probe", "0-1", 206, 0, 2, "bytes 0-1/300000"},
                                           RangeCase{"middle", "1000-1999", 206, 1000, 1000, "bytes 1000-1999/300000"},
                                           RangeCase{"past_end", "299990-400000", 206, 299990, 10,
                                                     "bytes 299990-299999/300000"},
                                           RangeCase{"suffix", "-100", 206, 299900, 100, "bytes 299900-299999/300000"},
                                           RangeCase{"invalid", "5-2", 200, 0, 300000, ""},
                                           RangeCase{"unsatisfiable", "300000-", 416, 0, 0, "bytes */300000"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimCdnTest, HttpsIsVerifiedWithTheTestCaAndRefusedWithoutIt) {
  int tls = sim_.TlsPort();
  ASSERT_GT(tls, 0);
  // The URL uses the name and Resolve supplies the address, so curl checks the certificate against
  // cdn.qel.test.
  Reply named = Get(Fetch(sim_.Url("/pkg/setup.bin", true))
                        .Range("10-19")
                        .Ca(sim_.CaFile())
                        .Resolve("cdn.qel.test:" + std::to_string(tls) + ":127.0.0.2"));
  ASSERT_EQ(named.code, CURLE_OK) << curl_easy_strerror(named.code);
  EXPECT_EQ(named.status, 206);
  EXPECT_EQ(named.body, Served("/pkg/setup.bin").substr(10, 10));
  // By address (the certificate names 127.0.0.1 to .20), the whole file.
  Reply by_ip = Get(Fetch("https://127.0.0.4:" + std::to_string(tls) + "/pkg/setup.bin").Ca(sim_.CaFile()));
  ASSERT_EQ(by_ip.code, CURLE_OK) << curl_easy_strerror(by_ip.code);
  EXPECT_EQ(Md5Hex(by_ip.body), sim_.Md5("/pkg/setup.bin"));

  // Without Ca, curl trusts just its default authorities, which do not include the test CA.
  // Verification fails during the handshake, before any HTTP is sent.
  Reply unverified = Get(Fetch("https://127.0.0.2:" + std::to_string(tls) + "/a/c/d"));
  EXPECT_EQ(unverified.code, CURLE_PEER_FAILED_VERIFICATION);

  auto got = sim_.Requests(2);
  ASSERT_EQ(got.size(), 2u);  // the refused handshake is no request
  EXPECT_TRUE(got[0].tls);
  EXPECT_EQ(got[0].port, tls);
  // The port belongs in Host because it is not the default one for https.
  EXPECT_EQ(got[0].Header("Host"), "cdn.qel.test:" + std::to_string(tls));
}

// --- per-address behaviour ---

TEST_F(SimCdnTest, EachAddressAnswersWithItsOwnBehaviour) {
  const std::string file = Served("/pkg/setup.bin");
  struct Case {
    const char* address;
    CURLcode code;
    long status;
    const char* length;         // Content-Length of HEAD
    const char* accept_ranges;  // of a ranged GET
    long ranged_status;
  } cases[] = {
      {"127.0.0.2", CURLE_OK, 200, "300000", "bytes", 206},
      {"127.0.0.3", CURLE_OK, 200, "1000", "bytes", 206},  // a different file size
      {"127.0.0.4", CURLE_OK, 200, "300000", "", 200},     // no range support
      {"127.0.0.5", CURLE_COULDNT_CONNECT, 0, "", "", 0},  // refused
      {"127.0.0.6", CURLE_OK, 503, "", "", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Reply head = Get(Fetch(At(c.address, "/pkg/setup.bin")).Head());
    // For the refused address the connection error is the expected result. Its status stays 0, and
    // the ranged request is skipped below.
    ASSERT_EQ(head.code, c.code);
    EXPECT_EQ(head.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(head.Header("Content-Length"), c.length);
    }
    if (c.code != CURLE_OK) continue;
    Reply ranged = Get(Fetch(At(c.address, "/pkg/setup.bin")).Range("100-199"));
    EXPECT_EQ(ranged.status, c.ranged_status);
    EXPECT_EQ(ranged.Header("Accept-Ranges"), c.accept_ranges);
    // A 206 must hold exactly bytes 100 to 199. A 200 to the same request means the range was
    // ignored, so the whole file must come.
    if (c.ranged_status == 206) {
      EXPECT_EQ(ranged.body, file.substr(100, 100));
    }
    if (c.ranged_status == 200) {
      EXPECT_TRUE(ranged.body == file);
    }
  }
  // The address with the other size serves that many bytes of the same file.
  Reply whole = Get(Fetch(At("127.0.0.3", "/pkg/setup.bin")));
  EXPECT_TRUE(whole.body == file.substr(0, 1000));
}

TEST_F(SimCdnTest, DelayAndRateHoldTheAnswerBack) {
  struct Case {
    const char* address;
    double at_least_seconds;
  } cases[] = {{"127.0.0.7", 0.3},
               // 20000 bytes at 50000 B/s: each block leaves once it is due, the last a little before 0.4 s
               {"127.0.0.8", 0.38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Reply r = Get(Fetch(At(c.address, "/small.bin")));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_TRUE(r.body == Served("/small.bin"));
    // Only a lower bound is checked: a busy machine can make the answer later, but not earlier
    // than the delay or rate allows.
    EXPECT_GE(r.seconds, c.at_least_seconds);
  }
}

// --- redirects ---

TEST_F(SimCdnTest, RedirectsCarryTheirLocationAsWritten) {
  // The ports are known only once the simulator runs, so the expected locations are put together
  // here. They show what the {port}, {cdn.http} and {cdn.https} placeholders must turn into.
  const std::string port = std::to_string(sim_.Port()), tls = std::to_string(sim_.TlsPort());
  struct Case {
    const char* path;
    std::string location;
    // The percent-escaped location is compared but not followed: with its scheme separator escaped
    // it is not an absolute URL to curl.
    bool follow;
  } cases[] = {
      {"/a/b/e", "../c/d", true},
      {"/abs", "http://127.0.0.4:" + port + "/a/c/d", true},
      {"/escaped", "http%3A%2F%2F127.0.0.2:" + port + "%2Fa%2Fc%2Fd", false},
      {"/tls-hop", "https://cdn.qel.test:" + tls + "/a/c/d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without Follow the transfer stops at the 302, which lets the test see the Location of that
    // hop.
    Reply hop = Get(Fetch(At("127.0.0.2", c.path)));
    EXPECT_EQ(hop.status, 302);
    EXPECT_EQ(hop.Header("Location"), c.location);
    if (!c.follow) continue;
    // The relative "../c/d" resolves against /a/b/e to /a/c/d. Ca and Resolve matter for the hop
    // to https, which goes to a name under the test CA.
    Reply end =
        Get(Fetch(At("127.0.0.2", c.path)).Follow().Ca(sim_.CaFile()).Resolve("cdn.qel.test:" + tls + ":127.0.0.2"));
    ASSERT_EQ(end.code, CURLE_OK) << curl_easy_strerror(end.code);
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(end.body, "redirect target\n");
  }
  // Four single requests, plus three followed redirects of two requests each, make 4 + 6 = 10.
  auto got = sim_.Requests(10);
  ASSERT_EQ(got.size(), 10u);
  auto other = std::find_if(got.begin(), got.end(), [](const auto& g) { return g.address == "127.0.0.4"; });
  ASSERT_NE(other, got.end());  // the absolute hop went to the other address
  EXPECT_EQ(other->path, "/a/c/d");
}

// --- cut, stalled and broken answers ---

TEST_F(SimCdnTest, CutAfterBytesOnceThenWhole) {
  const std::string file = Served("/cut.bin");
  Reply cut = Get(Fetch(At("127.0.0.2", "/cut.bin")));
  // curl reports a partial file because the connection ended before the announced length had
  // arrived.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(cut.body == file.substr(0, 12345));
  Reply again = Get(Fetch(At("127.0.0.2", "/cut.bin")));  // "times": 1
  ASSERT_EQ(again.code, CURLE_OK);
  EXPECT_EQ(Md5Hex(again.body), sim_.Md5("/cut.bin"));

  auto got = sim_.Requests(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].cut);
  EXPECT_FALSE(got[0].complete);
  // Counts body bytes without the head, so it equals the configured cut.
  EXPECT_EQ(got[0].bytes_sent, 12345u);
  EXPECT_FALSE(got[1].cut);
  EXPECT_TRUE(got[1].complete);
  EXPECT_EQ(got[1].bytes_sent, 300000u);
}

TEST_F(SimCdnTest, BrokenAnswersAreRecordedAsCut) {
  struct Case {
    const char* path;
    // The values expected both at the client and in the simulator's record. Status 0 means that no
    // valid status line was sent.
    int status;    // status line sent
    size_t bytes;  // body bytes before the end
  } cases[] = {
      {"/fault/close", 0, 0},
      {"/fault/reset", 0, 0},
      {"/fault/garbage", 0, 0},
      {"/stall.bin", 200, 1000},  // stalls 200 ms, then closes
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Get(Fetch(At("127.0.0.2", c.path)));
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.bytes);
    // The record grows by one request per path, so after the n-th fetch it must hold n entries,
    // and the last one belongs to this path.
    auto got = sim_.Requests(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_TRUE(got.back().cut);
    EXPECT_EQ(got.back().status, c.status);
    EXPECT_EQ(got.back().bytes_sent, c.bytes);
  }
}

TEST_F(SimCdnTest, StopEndsHeldConnectionsAtOnce) {
  // The stall has no duration given and the delay is 600000 ms, ten minutes, so neither connection
  // would finish by itself within the test. The files from the start-up scenario remain available.
  ASSERT_TRUE(sim_.SetScenario(R"({"cdn": {"rules": [{"path": "/small.bin", "stall_after": 10},
                                                    {"path": "/a/c/d", "delay_ms": 600000}]}})"));
  int stalled = Connect("127.0.0.2", sim_.Port());
  int delayed = Connect("127.0.0.2", sim_.Port());
  ASSERT_GE(stalled, 0);
  ASSERT_GE(delayed, 0);
  std::string get_small = "GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n",
              get_d = "GET /a/c/d HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(stalled, get_small.data(), get_small.size(), 0), static_cast<ssize_t>(get_small.size()));
  ASSERT_EQ(send(delayed, get_d.data(), get_d.size(), 0), static_cast<ssize_t>(get_d.size()));
  // True once the head and at least 10 body bytes are there. With the blank line found at 96, a
  // text of 110 bytes gives 110 - 96 - 4 = 10. The subtraction cannot wrap, as the match
  // guarantees four bytes after end.
  auto head_and_10 = [](const std::string& s) {
    size_t end = s.find("\r\n\r\n");
    return end != std::string::npos && s.size() - end - 4 >= 10;
  };
  // Waits until the stall has been reached, so that Stop meets a connection held in mid-body and
  // not one still being read.
  std::string got = ReadUntil(stalled, head_and_10);
  ASSERT_TRUE(head_and_10(got)) << got;  // the server now holds the connection

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sim_.Stop()) << sim_.error();  // exit status 0
  // Far below the ten-minute delay, so waiting for the held answers to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ReadToEnd(stalled), "");  // both connections ended
  EXPECT_EQ(ReadToEnd(delayed), "");
  close(stalled);
  close(delayed);
}

// --- what the tests read back and change ---

TEST_F(SimCdnTest, RecordsWhatItServed) {
  Reply r = Get(Fetch(sim_.Url("/pkg/setup.bin", false, "dl.qel.test"))
                    .Range("0-1")
                    .Resolve("dl.qel.test:" + std::to_string(sim_.Port()) + ":127.0.0.3")
                    .Header("X-Probe: yes")
                    .Header("Cache-Control: no-cache"));
  ASSERT_EQ(r.code, CURLE_OK);
  // The POST is refused with 405, yet it is still recorded together with its body.
  Reply post = Get(Fetch(At("127.0.0.2", "/pkg/setup.bin")).Post("a=1&b=2"));
  EXPECT_EQ(post.status, 405);

  auto got = sim_.Requests(2, "cdn");
  ASSERT_EQ(got.size(), 2u);
  const auto& g = got[0];
  EXPECT_EQ(g.service, "cdn");
  EXPECT_EQ(g.address, "127.0.0.3");
  EXPECT_EQ(g.port, sim_.Port());
  EXPECT_FALSE(g.tls);
  EXPECT_EQ(g.method, "GET");
  EXPECT_EQ(g.target, "/pkg/setup.bin");
  // The name is given in lower case although curl sends "Range", so this also covers the
  // case-insensitive lookup of the record.
  EXPECT_EQ(g.Header("range"), "bytes=0-1");
  EXPECT_EQ(g.Header("X-Probe"), "yes");
  // rfind with position 0 can match only at the very start, which makes it a starts-with test. The
  // recorded head runs from the request line through the closing blank line.
  EXPECT_EQ(g.head.rfind("GET /pkg/setup.bin HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(g.head.substr(g.head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(g.status, 206);
  EXPECT_EQ(g.bytes_sent, 2u);
  EXPECT_TRUE(g.complete);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, "a=1&b=2");

  ASSERT_TRUE(sim_.Reset());
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(SimCdnTest, KeepsPipelinedRequestsApart) {
  int fd = Connect("127.0.0.2", sim_.Port());
  ASSERT_GE(fd, 0);
  // Both requests leave in one send, so the server may find the second already behind the first in
  // its buffer. "Connection: close" on the second makes the server end the connection, which lets
  // ReadToEnd return without waiting for its timeout.
  std::string two =
      "HEAD /pkg/setup.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /a/c/d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string got = ReadToEnd(fd);
  close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Starting at 1 skips the first status line, so a match is the second answer.
  size_t second = got.find("HTTP/1.1 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos);
  // The answer to HEAD announces the length of the file but carries no body.
  EXPECT_NE(got.find("Content-Length: 300000\r\n"), std::string::npos);
  // "redirect target\n" is 16 bytes long, and nothing may follow it.
  EXPECT_EQ(got.substr(got.size() - 16), "redirect target\n");
  auto recorded = sim_.Requests(2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].peer, recorded[1].peer);  // one connection
}

TEST_F(SimCdnTest, ScenarioChangesAtRunTime) {
  ASSERT_TRUE(sim_.SetScenario(R"({"files": {"/new.bin": {"text": "new file"}},
                                   "cdn": {"default": {"headers": {"X-Run": "2"}},
                                           "addresses": [{"address": "127.0.0.4", "status": 404}]}})"));
  Reply added = Get(Fetch(At("127.0.0.2", "/new.bin")));
  EXPECT_EQ(added.body, "new file");
  EXPECT_EQ(added.Header("X-Run"), "2");
  EXPECT_EQ(Get(Fetch(At("127.0.0.4", "/new.bin"))).status, 404);
  // The start-up behaviours are replaced, not merged: 127.0.0.3 serves the real size again.
  EXPECT_EQ(Get(Fetch(At("127.0.0.3", "/pkg/setup.bin")).Head()).Header("Content-Length"), "300000");

  std::string error;
  // The misspelt key is intended: an unknown key must be refused and named in the error, so that a
  // typing mistake in a scenario does not pass unnoticed.
  EXPECT_FALSE(sim_.SetScenario(R"({"cdn": {"default": {"stauts": 500}}})", &error));
  EXPECT_NE(error.find("stauts"), std::string::npos) << error;
  EXPECT_FALSE(sim_.SetScenario(R"({"platform": {}})", &error));
  EXPECT_FALSE(sim_.SetScenario("not json", &error));
  EXPECT_EQ(Get(Fetch(At("127.0.0.4", "/new.bin"))).status, 404);  // unchanged by the failures
}

TEST_F(SimCdnTest, HostsFileListsEveryAddressUnderEveryName) {
  std::ifstream in(sim_.HostsFile());
  // A set makes the comparison independent of the order of the lines; comments and blank lines are
  // left out.
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.insert(line);
  }
  std::set<std::string> expected;
  for (const char* name : {"cdn.qel.test", "dl.qel.test"}) {
    // Seven addresses under two names give 14 lines.
    for (int i = 2; i <= 8; ++i)
      expected.insert("127.0.0." + std::to_string(i) + " " + name);  // .5 refused, still listed
  }
  EXPECT_EQ(lines, expected);
}

TEST(SimStartTest, RefusesBadScenarios) {
  Sandbox sandbox;
  // Among these are a misspelt key, an address outside loopback, the same address twice, an
  // unknown fault name, a file with both size and text, a path that does not exist, and a top
  // level that is not an object.
  const char* bad[] = {
      R"({"cdn": {"adresses": []}})",
      R"({"cdn": {"addresses": ["10.0.0.1"]}})",
      R"({"cdn": {"addresses": ["127.0.0.2", "127.0.0.2"]}})",
      R"({"cdn": {"default": {"fault": "sometimes"}}})",
      R"({"files": {"/x": {"size": 10, "text": "both"}}})",
      R"({"files": {"/x": {"path": "/nonexistent/file"}}})",
      R"({"landing": {}})",
      R"([1, 2])",
  };
  for (const char* scenario : bad) {
    // A refused scenario shows up as ok() being false after construction.
    VendorSim sim(scenario);
    EXPECT_FALSE(sim.ok()) << scenario;
  }
}

// --help is an answer, not a usage error: the usage on stdout, status 0.
TEST(SimStartTest, HelpPrintsTheUsage) {
  std::string out;
  // The single quotes keep a build path with spaces together as one shell word.
  const std::string sim = "'" + BuildPath("tools/vendor-sim/vendor-sim") + "'";
  // Standard error is discarded, so the usage found in out must have come from standard output.
  EXPECT_EQ(RunShell(sim + " --help 2>/dev/null", &out), 0);
  EXPECT_NE(out.find("usage: vendor-sim"), std::string::npos) << out;
  EXPECT_NE(out.find("--ready-file"), std::string::npos) << out;
  // The order of the redirections matters: standard error is first pointed at the captured output,
  // and then standard output alone is discarded. So out holds just the error stream, where a usage
  // error with status 2 must print the usage.
  EXPECT_EQ(RunShell(sim + " --no-such-option 2>&1 >/dev/null", &out), 2);
  EXPECT_NE(out.find("usage: vendor-sim"), std::string::npos) << out;
}

}  // namespace
}  // namespace qel::test
