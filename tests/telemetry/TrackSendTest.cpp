// SendTrackRecord against the simulator's tracking endpoint (and, where the
// moment of the post matters, a plain socket peer of the test's own).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "platform/base/Event.h"
#include "sysenv/FileUtil.h"
#include "telemetry/TrackRecord.h"
#include "tests/telemetry/TelemetryFixture.h"

namespace qel::test {
namespace {

// Gives the tests a running simulator with a platform endpoint, plus helpers to build a record and
// to find the local copies a send leaves in the temporary folder.
class TrackSendTest : public TelemetryTest {
 protected:
  void SetUp() override {
    // The base class opens the log first, so the simulator start and the sends that follow run
    // with it open.
    TelemetryTest::SetUp();
    StartSim(R"({"platform": {}})");
  }

  // The record of one run, with the base URL of the settings (the simulator).
  static std::unique_ptr<TrackRecord> NewRecord(bool consent, const std::string& sign) {
    auto r = std::make_unique<TrackRecord>();
    r->SetValue("product_id", "8001");
    // An empty sign leaves the value out of the record altogether, which is how the test of the
    // upload conditions makes a run without a client sign.
    if (!sign.empty()) r->SetValue("client_sign", sign);
    r->SetConsent(consent);
    return r;
  }

  // Names of the local copies in the temporary folder, sorted.
  static std::vector<std::string> LocalCopies() {
    std::vector<std::string> names;
    if (DIR* d = opendir(GetTempFolder().c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Other files in the temporary folder are ignored; only names that start with "QEL_" and
        // end in ".json" count.
        if (name.rfind("QEL_", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json") {
          names.push_back(name);
        }
      }
      closedir(d);
    }
    // readdir gives no set order. Sorting by name also puts products with ids of equal length in
    // ascending order, which the per-product test relies on.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Rebuilds the file name of a copy from the product id and a moment in local time, to the
  // second: midnight on 1 January 2024 gives "QEL_8001_T20240101000000.json".
  static std::string LocalName(const std::string& productId, time_t at) {
    std::tm t{};
    localtime_r(&at, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    return "QEL_" + productId + "_T" + stamp + ".json";
  }
};

TEST_F(TrackSendTest, ConsentClientSignAndBoundProductsGateTheUpload) {
  struct Case { bool consent; const char* sign; bool perProduct; bool sent; };
  const Case cases[] = {
      {false, "{S}", false, false},  // the user never pressed install
      {true, "", false, false},      // no client sign
      {true, "{S}", true, false},    // per-product mode without bound products
      {true, "{S}", false, true},
  };
  for (const Case& c : cases) {
    // Starts each case with a fresh simulator state, so that a request from an earlier case is not
    // counted again.
    ASSERT_TRUE(sim_->Reset());
    auto record = NewRecord(c.consent, c.sign);
    record->SetPerProductMode(c.perProduct);
    record->SetValue("downgrogress", 40);
    record->SendTrackRecord();
    const auto got = sim_->Requests(c.sent ? 1 : 0, "platform");
    EXPECT_EQ(got.size(), c.sent ? 1u : 0u) << c.consent << c.sign << c.perProduct;
    // No upload also means no local copy. The one case that sends comes last, so the refused ones
    // before it find no copy in the folder.
    EXPECT_EQ(LocalCopies().size(), c.sent ? 1u : 0u);
  }
}

TEST_F(TrackSendTest, PostedDocumentAndItsLocalCopy) {
  auto record = NewRecord(true, "{S-1}");
  record->AddNote("filemd5_8001", "AB", true);
  record->AddNote("filemd5_8001", "AB", true);  // kept once
  record->AddNote("retry", "2", false);
  record->AddInstallerEvent(R"({"pid":"8001","event":"install_begin","time":"1700000000","data":"ok"})");
  record->CountCdnAddress("127.0.0.2");
  record->CountCdnAddress("127.0.0.3");
  record->CountDownloadUrl("http://cdn.qel.test/pkg/setup.bin");
  record->SetScreenSize(1920, 1080);
  record->SetSystemLcid(2052);
  record->SetTrackId("trk-9");
  // The download state is derived from this value: 3 gives "1000". No install status is set, so
  // the install state is "2005", the code for status 0.
  record->SetValue("downstatus", 3);
  record->SendTrackRecord();

  const auto got = sim_->Requests(1, "platform");
  ASSERT_EQ(got.size(), 1u);
  const VendorSim::Request& req = got[0];
  EXPECT_EQ(req.method, "POST");
  // The sign goes into the query as it stands, with its braces not percent-encoded, and appears in
  // the document as well.
  EXPECT_EQ(req.target, "/rest/v2/downloader/track?client_sign={S-1}");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.status, 200);
  auto doc = ParseJson(req.body);
  ASSERT_TRUE(cJSON_IsObject(doc.get())) << req.body;
  // Only a selection of members is checked, by name; the full list and its order belong to the
  // tests of the document itself.
  const std::pair<const char*, std::string> expected[] = {
      {"product_id", "8001"},
      {"qelver", "204"},
      {"client_sign", "{S-1}"},
      {"winbits", "64"},
      {"qelstart", std::to_string(static_cast<uint32_t>(record->StartTime()))},
      {"downstate", "1000"},
      {"installstate", "2005"},
      {"cdniplist", "127.0.0.2,127.0.0.3"},
      {"cdnurllist", "http://cdn.qel.test/pkg/setup.bin"},
      {"bindtasks", ""},
      {"binddownfail", "-"},
      {"srceensize", "1920*1080"},
      {"syslcid", "2052"},
      {"remark1", R"({"filemd5_8001":"AB"},{"retry":2})"},
      {"remark2", R"({"8001":"install_begin,1700000000,ok"})"},
      {"qeltrackid", "trk-9"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(Member(doc.get(), key), value) << key;

  const auto copies = LocalCopies();
  ASSERT_EQ(copies.size(), 1u);
  // The time stamp is not known beforehand, so only the length of the name is compared, with a
  // sample of the same shape.
  EXPECT_EQ(copies[0].size(), std::string("QEL_8001_T20240101000000.json").size());
  // The copy has to match the posted body byte for byte, not merely hold the same members.
  EXPECT_EQ(Sandbox::ReadFile(GetTempFolder() + copies[0]), req.body);
}

TEST_F(TrackSendTest, ScreenSizeIsUnknownUntilTheWindowSetsIt) {
  auto record = NewRecord(true, "{S}");
  record->SendTrackRecord();
  const auto got = sim_->Requests(1, "platform");
  ASSERT_EQ(got.size(), 1u);
  // The parsed document is a temporary, but Member() returns its text as a std::string of its own.
  EXPECT_EQ(Member(ParseJson(got[0].body).get(), "srceensize"), "0*0");
}

TEST_F(TrackSendTest, LocalCopyIsCreatedOnlyIfNew) {
  const time_t now = std::time(nullptr);
  // The name depends on the second in which the record is sent, so files are laid out for the
  // current second and the next two. The send has to fall within that span to meet an existing
  // name.
  for (time_t t = now; t < now + 3; ++t) Sandbox::WriteFile(GetTempFolder() + LocalName("8001", t), "old");
  auto record = NewRecord(true, "{S}");
  record->SendTrackRecord();
  ASSERT_EQ(sim_->Requests(1, "platform").size(), 1u);  // posted all the same
  const auto copies = LocalCopies();
  // Still three files, so the send neither overwrote one nor switched to another name.
  EXPECT_EQ(copies.size(), 3u);
  for (const std::string& name : copies) EXPECT_EQ(Sandbox::ReadFile(GetTempFolder() + name), "old") << name;
}

TEST_F(TrackSendTest, PerProductModeSendsOneDocumentPerBoundProductInAscendingId) {
  auto record = NewRecord(true, "{S}");
  record->SetPerProductMode(true);
  // Replaced in each per-product document by the id of that product, as the expectations below
  // show.
  record->SetValue("startupproduct", "8001");
  // Registered out of order on purpose, so that the ascending order of the documents cannot come
  // from the order of registration.
  record->RegisterBoundProduct(13, false);
  record->RegisterBoundProduct(11, true);
  record->RegisterBoundProduct(12, false);
  record->SetBoundProductValue(11, BoundField::kAcceptedDigests, std::string("a1"));
  record->SetBoundProductValue(12, BoundField::kAcceptedDigests, std::string("b2,b3"));
  record->SetBoundProductValue(13, BoundField::kAcceptedDigests, std::string("c4"));
  record->SetBoundProductValue(12, BoundField::kDownResult, 7);
  record->SetBoundProductValue(13, BoundField::kInstallResult, 5);
  record->SendTrackRecord();

  struct Expect { const char* id; const char* md5; const char* down; const char* install; };
  // In this mode the states follow from the product's own results, and 0 counts as success:
  // product 11 has neither result set and gives "1000" and "2000". Result 7 gives "1007" for
  // product 12, and install result 5 gives "2002" for 13.
  const Expect expected[] = {{"11", "a1", "1000", "2000"}, {"12", "b2,b3", "1007", "2000"}, {"13", "c4", "1000", "2002"}};
  const auto got = sim_->Requests(3, "platform");
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto doc = ParseJson(got[i].body);
    const Expect& e = expected[i];
    EXPECT_EQ(Member(doc.get(), "product_id"), e.id);
    EXPECT_EQ(Member(doc.get(), "startupproduct"), e.id);
    EXPECT_EQ(Member(doc.get(), "qelnamepid"), e.id);
    EXPECT_EQ(Member(doc.get(), "serverxmlmd5"), e.md5);
    EXPECT_EQ(Member(doc.get(), "downstate"), e.down);
    EXPECT_EQ(Member(doc.get(), "installstate"), e.install);
    // Three products are registered, yet the bound lists are those of an empty set, since each
    // document describes a single product.
    EXPECT_EQ(Member(doc.get(), "bindtasks"), "");
    EXPECT_EQ(Member(doc.get(), "binddownfail"), "-");
    EXPECT_EQ(Member(doc.get(), "bindinstallfail"), "-");
  }
  const auto copies = LocalCopies();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].substr(0, 7), "QEL_11_");
  EXPECT_EQ(copies[2].substr(0, 7), "QEL_13_");
  // The per-product values are written into the record itself, so after the send it keeps the id
  // of the last product and not the "8001" it began with.
  EXPECT_EQ(record->GetValue("product_id"), "13");
}

// The record lock is held from the URL to the copy: a value written by
// another thread while the post is under way waits for it and is not part
// of the document.
TEST_F(TrackSendTest, ValueWrittenDuringThePostWaitsAndIsNotPosted) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one; getsockname below reads it back for the base
  // URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening starts before the record is sent, so the connection is queued even if the server
  // thread has not reached accept yet.
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  auto record = NewRecord(true, "{S}");
  record->SetBaseUrl("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  // "arrived" tells the writer that the whole request has been read; "writing" tells the server
  // that the writer is about to call SetValue.
  Event arrived, writing;
  std::atomic<bool> written{false};
  // Starts as true, so the test fails if the server thread gives up before it has made its
  // observation.
  bool writtenBeforeAnswer = true;
  std::string received;
  std::thread server([&] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[65536];
    for (;;) {
      const size_t head = received.find("\r\n\r\n");
      const size_t cl = received.find("Content-Length: ");
      // The request is complete once the headers, the 4 characters of the blank line and the
      // announced body are there; 16 is the length of "Content-Length: ". Until then more is read,
      // as one recv may return only a part.
      if (head != std::string::npos && cl != std::string::npos &&
          received.size() >= head + 4 + std::stoul(received.substr(cl + 16))) {
        break;
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    arrived.Set();
    writing.WaitFor(std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a write that does not wait
    // Has to be read before the answer goes out, because the answer ends the post and lets the
    // waiting writer continue.
    writtenBeforeAnswer = written;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // With MSG_NOSIGNAL a peer that has already closed gives an error here and not a SIGPIPE that
    // would end the test process.
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
  });
  std::thread writer([&] {
    arrived.WaitFor(std::chrono::seconds(10));
    // Set before SetValue, which is expected to block. Set afterwards, it would leave the server
    // waiting its full ten seconds before it answers.
    writing.Set();
    record->SetValue("late", "1");
    written = true;
  });
  record->SendTrackRecord();
  // "received" and "writtenBeforeAnswer" are plain variables written by the server thread, so they
  // are read only after this join.
  server.join();
  writer.join();
  close(listener);

  EXPECT_FALSE(writtenBeforeAnswer);
  EXPECT_NE(received.find("\"product_id\":\"8001\""), std::string::npos) << received;
  EXPECT_EQ(received.find("late"), std::string::npos);
  // The write was held back, not lost: once the lock is free the value is in the record.
  EXPECT_EQ(record->GetValue("late"), "1");
}

}  // namespace
}  // namespace qel::test
