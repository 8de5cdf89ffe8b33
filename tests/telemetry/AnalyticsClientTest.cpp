// The analytics client: validation, record and post formats, the queue and
// batch limits, the URL fallback and the staging file, against the
// simulator's analytics endpoint (which decodes and checks every batch).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>

#include "platform/analytics/AnalyticsClient.h"
#include "tests/telemetry/TelemetryFixture.h"

namespace qel::test {
namespace {

// Gives an event a number under the property "n", which NumberOf reads back, so the tests can
// follow order and loss by number alone.
AnalyticsProperties Numbered(int n) {
  AnalyticsProperties p;
  p.SetInt("n", n);
  return p;
}

// The cJSON lookups accept null and pass it on, so a record that did not parse, or one without a
// numeric "n", gives -1 and fails the comparison instead of crashing.
int NumberOf(const cJSON* record) {
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(record, "properties"), "n");
  return cJSON_IsNumber(n) ? n->valueint : -1;
}

// Builds a record as a staging file holds it. The time is fixed per number (1700000000000 + n), so
// two calls with the same n give the same text and the tests can compare bytes. The result is
// dereferenced unchecked: use only a name and an id that the builder accepts.
std::string RecordText(int n) {
  std::string error;
  return *BuildAnalyticsRecord("staged", "{S}", Numbered(n), 1700000000000 + n, &error);
}

class AnalyticsClientTest : public TelemetryTest {
 protected:
  std::string Staging() const { return box_.Path("tmp/qel_sensors"); }
  // Init gives null for a refused id, hence the check before SetDebug. With the default empty URL
  // list no flush can succeed, so queue and staging tests can do without the simulator.
  std::unique_ptr<AnalyticsClient> NewClient(const std::vector<std::string>& urls = {}) {
    auto c = AnalyticsClient::Init(Staging(), urls, "{S}");
    if (c) c->SetDebug(false);
    return c;
  }
  // The URLs are read from the settings at the moment of the call, so StartSim has to come first.
  std::unique_ptr<AnalyticsClient> SimClient() { return NewClient(Settings::Get().deployment.analyticsUrls); }
};

TEST_F(AnalyticsClientTest, NamesValuesAndDistinctIdAreValidated) {
  const std::string e = "\xC3\xA9";
  struct IdCase { std::string id; bool ok; };
  // The limit of 255 counts characters, not bytes: 255 times the two-byte letter is 510 bytes and
  // passes, while 256 plain letters are refused.
  const IdCase ids[] = {{"", false},           {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
                        {[&] { std::string s; for (int i = 0; i < 255; ++i) s += e; return s; }(), true},
                        {[&] { std::string s; for (int i = 0; i < 256; ++i) s += e; return s; }(), false}};
  for (const IdCase& c : ids) EXPECT_EQ(AnalyticsClient::Init("", {}, c.id) != nullptr, c.ok) << c.id.size();

  struct NameCase { std::string name; bool ok; };
  // A name starts with a letter, '$' or '_' and has at most 100 characters; a leading digit, a
  // hyphen, a space and a non-ASCII letter are each refused.
  const NameCase names[] = {{"", false},     {"a", true},    {"$lib_ok", true}, {"_x9", true},
                            {"9abc", false}, {"a-b", false}, {"a b", false},    {e, false},
                            {std::string(100, 'n'), true},   {std::string(101, 'n'), false}};
  auto client = NewClient();
  ASSERT_TRUE(client);
  size_t queued = 0;
  // Each name is tried as an event name and as a property name, because both follow the same rule.
  // A bad property name refuses the whole event, unlike a bad text value further down.
  for (const NameCase& c : names) {
    EXPECT_EQ(client->Track(c.name, {}), c.ok) << "event " << c.name;
    AnalyticsProperties p;
    p.SetInt(c.name, 1);
    EXPECT_EQ(client->Track("ok", p), c.ok) << "property " << c.name;
    // A good name leaves two records and a bad one none. The four good names make 8, so a refused
    // event that still reached the queue would show in the size.
    queued += c.ok ? 2 : 0;
  }
  EXPECT_EQ(client->QueueSize(), queued);

  // A bad text value is left out; the rest of the event is recorded.
  struct TextCase { std::string value; bool kept; };
  // The length limit is 8192 bytes. "\xC3" is the first half of a two-byte character, so it is not
  // valid UTF-8. The value with the embedded NUL is built with its length, 3, or it would end at
  // "a" and be accepted.
  const TextCase texts[] = {{std::string(8192, 'v'), true}, {std::string(8193, 'v'), false},
                            {"\xff\xfe", false},           {"\xC3", false},
                            {std::string("a\0b", 3), false}, {e + "\xE4\xB8\xAD", true}};
  for (const TextCase& c : texts) {
    AnalyticsProperties p;
    // SetText reports the refusal itself, and the properties stay usable: the event below is
    // tracked with "rest" alone.
    EXPECT_EQ(p.SetText("t", c.value), c.kept);
    p.SetBool("rest", true);
    ASSERT_TRUE(client->Track("text", p));
    auto record = ParseJson(client->QueuedRecords().back());
    const cJSON* props = cJSON_GetObjectItemCaseSensitive(record.get(), "properties");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(props, "t") != nullptr, c.kept) << c.value.size();
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(props, "rest")));
  }
}

TEST_F(AnalyticsClientTest, RecordFormatAndQueueCapacity) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  AnalyticsProperties super;
  super.SetText("tid", "T");
  super.SetInt("osbit", 64);
  super.SetText("bad name", "x");  // left out
  client->RegisterSuperProperties(super);
  AnalyticsProperties props;
  props.SetInt("osbit", 32);  // the event's value wins
  // This is 2^53 + 1, which a double cannot hold. A writer that passed it through a double would
  // print a number ending in 992, so the comparison below proves that integers stay exact.
  props.SetInt("big", 9007199254740993);
  props.SetText("text", "q\"\n");
  props.SetBool("flag", false);
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(client->Track("downloader_click", props));
  const std::string text = client->QueuedRecords().at(0);
  // The time differs on every run, so the text is compared exactly only up to it. The keys come
  // out sorted at every level, whatever order they were set in: "tid" was registered first but
  // stands last, and the event's 32 has replaced the registered 64.
  EXPECT_EQ(text.substr(0, text.find("\"time\":")),
            R"({"distinct_id":"{S}","event":"downloader_click","lib":{"$lib":"cpp","$lib_method":"code",)"
            R"("$lib_version":"0.8"},"properties":{"big":9007199254740993,"flag":false,"osbit":32,)"
            R"("text":"q\"\n","tid":"T"},)");
  auto record = ParseJson(text);
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(record.get(), "time");
  ASSERT_TRUE(cJSON_IsNumber(time));
  EXPECT_GE(time->valuedouble, static_cast<double>(before));
  // A minute of slack above the start allows for a slow machine and still catches a time in
  // seconds or in another unit.
  EXPECT_LT(time->valuedouble, static_cast<double>(before + 60000));
  // The ending is exactly 16 characters long, so nothing but the type follows the time.
  EXPECT_EQ(text.substr(text.size() - 16), R"(,"type":"track"})");

  // With the click event, 151 records have been tracked. The queue drops its oldest when full, so
  // the click and the numbers 0 to 49 are gone and 50 to 149 remain.
  for (int i = 0; i < 150; ++i) client->Track("e", Numbered(i));
  const auto queued = client->QueuedRecords();
  ASSERT_EQ(queued.size(), AnalyticsClient::kQueueCapacity);
  EXPECT_EQ(NumberOf(ParseJson(queued.front()).get()), 50);
  EXPECT_EQ(NumberOf(ParseJson(queued.back()).get()), 149);
}

TEST_F(AnalyticsClientTest, EncodingSteps) {
  // Input lengths of one, two and three bytes show both paddings and none. The last pair shows the
  // standard alphabet with '/', one of the characters that UrlEncode has to escape.
  const std::pair<std::string, std::string> base64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : base64) EXPECT_EQ(Base64Encode(in), out);
  // Letters, digits and "-._~" stay as they are; every other byte becomes a percent sign with two
  // uppercase hex digits. A space is %20 and not '+', and a two-byte character gives two escapes.
  EXPECT_EQ(UrlEncode("aZ09-._~+/= \xC3\xA9"), "aZ09-._~%2B%2F%3D%20%C3%A9");

  const std::string batch = AnalyticsBatchText({"{\"a\":1}", "{\"b\":2}"});
  EXPECT_EQ(batch, R"([{"a":1},{"b":2}])");
  const std::string gz = GzipCompress(batch);
  // A gzip header takes 10 bytes and the trailer 8, so anything longer than 18 has a body. The
  // check also guards the fixed offsets read below.
  ASSERT_GT(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(gz[8], 2);  // XFL: level 9
  std::string back(1024, '\0');
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which tells zlib to expect a gzip wrapper instead of a
  // zlib one.
  ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(back.data());
  z.avail_out = static_cast<uInt>(back.size());
  // The stream has to end within this single call. Z_STREAM_END also means that zlib found the
  // trailer's checksum and length to match.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(back, batch);
}

TEST_F(AnalyticsClientTest, SimulatorDecodesExactlyWhatTheClientSent) {
  StartSim(R"({"analytics": {}})");
  auto client = SimClient();
  ASSERT_TRUE(client);
  AnalyticsProperties p;
  p.SetText("crashfilename", "/opt/\xE4\xB8\xAD/qel");
  p.SetInt("error_code", -1073741819);
  client->Track("downloader_crash", p);
  client->Track("downloader_startup", {});
  client->Track("downloader_pop", {});
  // The records are copied before the flush because a successful one empties the queue; the copy
  // is then compared byte for byte with what the simulator decoded.
  const std::vector<std::string> sent = client->QueuedRecords();
  ASSERT_TRUE(client->Flush());
  EXPECT_EQ(client->QueueSize(), 0u);

  std::vector<VendorSim::Request> batches;
  Batches(1, &batches);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].status, 200) << batches[0].Header("error");
  EXPECT_EQ(batches[0].body, AnalyticsBatchText(sent));
  EXPECT_EQ(batches[0].Header("records"), "3");
  EXPECT_EQ(batches[0].address, "127.0.0.11");
  // The raw request shows what the decoded batch does not: target, user agent and TLS. A single
  // entry also proves that the second URL was left alone after the first one answered 200.
  const auto raw = sim_->Requests(1, "analytics");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].target, "/sa?project=qel");
  EXPECT_EQ(raw[0].Header("User-Agent"), "SensorsAnalytics CPP SDK 0.8");
  EXPECT_TRUE(raw[0].tls);
}

TEST_F(AnalyticsClientTest, UrlsAreTriedInOrderUntilOneAnswers200) {
  // The limit applies to each attempt, so the stalled host costs 1.5 s before the next URL gets
  // its turn.
  Settings::Mutable().timings.analyticsAttemptMs = 1500;
  StartSim(R"({"analytics": {}})");
  struct Case {
    const char* name;
    const char* rules;
    bool sent;
    std::vector<std::string> tried;  // addresses, sorted
  };
  // Only a 200 counts as accepted: even a 204 moves on to the second address. A rule without an
  // address applies to both hosts, which makes "both fail" the one case with nothing sent.
  const Case cases[] = {
      {"first answers", "[]", true, {"127.0.0.11"}},
      {"first 500", R"([{"address": "127.0.0.11", "status": 500}])", true, {"127.0.0.11", "127.0.0.12"}},
      {"first 204", R"([{"address": "127.0.0.11", "status": 204}])", true, {"127.0.0.11", "127.0.0.12"}},
      {"first drops", R"([{"address": "127.0.0.11", "fault": "close"}])", true, {"127.0.0.11", "127.0.0.12"}},
      {"first stalls", R"([{"address": "127.0.0.11", "stall_after": 0}])", true, {"127.0.0.11", "127.0.0.12"}},
      {"both fail", R"([{"status": 503}])", false, {"127.0.0.11", "127.0.0.12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->SetScenario(std::string(R"({"analytics": {"rules": )") + c.rules + "}}"));
    ASSERT_TRUE(sim_->Reset());
    // A client whose flush failed writes its records to the staging file on shutdown. Without this
    // removal a following case would load them and its queue counts would be wrong.
    unlink(Staging().c_str());
    auto client = SimClient();
    for (int i = 0; i < 3; ++i) client->Track("e", Numbered(i));
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->Flush(), c.sent);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    // The worst case is two attempts of 1500 ms each, and one second of slack makes 4000 ms.
    EXPECT_LT(took, std::chrono::milliseconds(2 * 1500 + 1000));
    // The message is printed only when the last URL has failed too; a fallback that succeeds stays
    // silent.
    EXPECT_EQ(err.find("SensorsAnalytics SDK send failed: ") != std::string::npos, !c.sent) << err;
    EXPECT_EQ(client->QueueSize(), c.sent ? 0u : 3u);  // a failed batch goes back

    const auto raw = sim_->Requests(c.tried.size(), "analytics");
    std::vector<std::string> tried;
    for (const auto& r : raw) tried.push_back(r.address);
    // Sorted, this tells which hosts were tried but not in what order. The order follows from the
    // check below: the accepted batch came to the last address of the list.
    std::sort(tried.begin(), tried.end());
    EXPECT_EQ(tried, c.tried);
    if (c.sent) {
      const auto accepted = sim_->Requests(0, "analytics.batch");
      ASSERT_FALSE(accepted.empty());
      EXPECT_EQ(accepted.back().address, c.tried.back());
    }
    client->Shutdown();
  }
}

TEST_F(AnalyticsClientTest, FailedBatchesStayInOrderAndGoOutThirtyAtATime) {
  StartSim(R"({"analytics": {"rules": [{"status": 500}]}})");
  auto client = SimClient();
  for (int i = 0; i < 75; ++i) client->Track("e", Numbered(i));
  // One failed flush takes 30 records out and has to put them back in front of the other 45, or
  // the numbering below would break.
  EXPECT_FALSE(client->Flush());
  EXPECT_EQ(client->QueueSize(), 75u);
  ASSERT_TRUE(sim_->SetScenario(R"({"analytics": {}})"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client->Flush());
  EXPECT_EQ(client->QueueSize(), 0u);
  const auto batches = Batches(3);
  ASSERT_EQ(batches.size(), 3u);
  // The number runs on across all batches, so a lost, doubled or swapped record fails at once. A
  // batch that did not parse adds nothing and shows in the final 75.
  int next = 0;
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(cJSON_GetArraySize(batches[b].get()), b < 2 ? 30 : 15);
    for (const cJSON* r = batches[b] ? batches[b]->child : nullptr; r; r = r->next) EXPECT_EQ(NumberOf(r), next++);
  }
  EXPECT_EQ(next, 75);
}

TEST_F(AnalyticsClientTest, StagedRecordsAreReadWithBoundsAndSentFirst) {
  StartSim(R"({"analytics": {}})");
  std::string valid5;
  for (int i = 0; i < 5; ++i) valid5 += RecordText(i) + "\n";
  std::string many;
  for (int i = 0; i < 150; ++i) many += RecordText(i) + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::vector<int> posted;  // numbers of the first batch
    size_t left;              // queued after the first flush
    size_t stays = 0;         // records left in the file: those that did not fit
  };
  // Bad lines are skipped one by one and the good ones around them still count: a record cut off
  // at 40 bytes, control bytes, a 9 MiB line. The binary text starts with a NUL and therefore
  // needs its length of 14. In the last case 100 of the 150 records fit, 30 are sent, 70 stay
  // queued and 50 stay in the file.
  const Case cases[] = {
      {"valid", valid5, {0, 1, 2, 3, 4}, 0},
      {"truncated", valid5 + RecordText(5).substr(0, 40), {0, 1, 2, 3, 4}, 0},
      {"binary", std::string("\x00\x01{\x02}\n\xff\xfe\n{\x01\xff}\n", 14) + RecordText(7) + "\r\n{garbage}\n", {7}, 0},
      {"enormous", std::string(9u << 20, 'x') + "\n" + valid5, {0, 1, 2, 3, 4}, 0},
      {"more than the queue holds", many, {}, 70, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Reset());
    Sandbox::WriteFile(Staging(), c.content);
    auto client = SimClient();
    ASSERT_TRUE(client->Flush());
    const std::vector<std::string> stays = ParseStagingText(Sandbox::ReadFile(Staging()), false, 1000);
    ASSERT_EQ(stays.size(), c.stays);  // what was loaded left the file
    if (c.stays > 0) {
      // The newest 100 were loaded, so the file keeps 0 to 49 and its last record is 49.
      EXPECT_EQ(stays.back(), RecordText(49));  // the oldest stayed
    }
    EXPECT_EQ(client->QueueSize(), c.left);
    const auto batches = Batches(1);
    ASSERT_EQ(batches.size(), 1u);
    std::vector<int> posted;
    for (const cJSON* r = batches[0] ? batches[0]->child : nullptr; r; r = r->next) posted.push_back(NumberOf(r));
    if (c.left == 0) {
      EXPECT_EQ(posted, c.posted);
    } else {
      ASSERT_EQ(posted.size(), 30u);  // the newest 100 were kept: 50..149
      EXPECT_EQ(posted.front(), 50);
      EXPECT_EQ(posted.back(), 79);
    }
    client.reset();  // writes the rest back
  }
}

// A fork child and its parent share the staging file: whichever shuts down
// last keeps the other's records, in either order, up to each one's queue.
TEST_F(AnalyticsClientTest, ProcessesSharingTheStagingFileKeepEachOthersRecords) {
  for (bool parentLast : {true, false}) {
    SCOPED_TRACE(parentLast ? "parent last" : "child last");
    Sandbox::WriteFile(Staging(), RecordText(1) + "\n" + RecordText(2) + "\n");  // an earlier run's
    auto parent = NewClient();
    auto child = NewClient();
    // Numbers 1000 to 1019 are pushed out, leaving 1020 to 1119.
    for (int i = 0; i < 120; ++i) parent->Track("p", Numbered(1000 + i));  // the newest 100 stay queued
    EXPECT_FALSE(parent->Flush());  // no URL: loads the staged records, keeps everything queued
    child->Track("c", Numbered(2000));
    EXPECT_FALSE(child->Flush());
    // The parent's queue was full: the earlier run's records stayed in the
    // file for the child, which had room.
    EXPECT_EQ(child->QueueSize(), 3u);
    (parentLast ? child : parent)->Shutdown();
    (parentLast ? parent : child)->Shutdown();

    std::vector<int> staged;
    for (const std::string& r : ParseStagingText(Sandbox::ReadFile(Staging()), false, 1000)) {
      JsonPtr doc(cJSON_Parse(r.c_str()), cJSON_Delete);
      staged.push_back(NumberOf(doc.get()));
    }
    // The order in the file depends on who shut down last, so the numbers are sorted before the
    // check.
    std::sort(staged.begin(), staged.end());
    // 2 earlier records, 100 of the parent and 1 of the child. The file may thus hold more than
    // one queue's 100.
    ASSERT_EQ(staged.size(), 103u);
    EXPECT_EQ(staged[0], 1);
    EXPECT_EQ(staged[1], 2);
    EXPECT_EQ(staged[2], 1020);  // the parent's newest 100
    EXPECT_EQ(staged[101], 1119);
    EXPECT_EQ(staged[102], 2000);
  }
}

// Turns at the staging file wait for another process only within their
// bound: a lock held elsewhere delays a shutdown, never blocks it.
TEST_F(AnalyticsClientTest, AStagingLockHeldElsewhereCostsOnlyTheBound) {
  Settings::Mutable().timings.stagingLockMs = 200;
  const std::string lockFile = Staging() + "-lock";
  Sandbox::WriteFile(lockFile, "");
  // flock locks belong to the open file, not to the process, so a lock taken through this separate
  // descriptor blocks the client just as another process would.
  const int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto client = NewClient();
  client->Track("e", Numbered(1));
  const auto start = std::chrono::steady_clock::now();
  // Shutdown reports success although it never got the lock: once the 200 ms are over it writes
  // the file without it, and the record below is there.
  EXPECT_TRUE(client->Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(ParseStagingText(Sandbox::ReadFile(Staging()), false, 100).size(), 1u);
  // Closing releases the lock. It comes after the checks so that the lock was held during the
  // whole shutdown.
  close(fd);
}

TEST_F(AnalyticsClientTest, ShutdownReplacesTheStagingFileAtomically) {
  Sandbox::WriteFile(Staging(), RecordText(1) + "\n" + RecordText(2) + "\n");
  // The descriptor stays on the old file even after another one takes its name, so reading it
  // later shows whether the old contents were touched.
  const int before = open(Staging().c_str(), O_RDONLY | O_CLOEXEC);  // the old file itself
  ASSERT_GE(before, 0);
  auto client = NewClient();
  client->Track("e", Numbered(3));
  // There was no flush before, so shutdown itself has to merge the two staged records with the
  // queued one, the staged ones first.
  EXPECT_TRUE(client->Shutdown());
  EXPECT_FALSE(client->Shutdown());  // once

  const std::string staged = Sandbox::ReadFile(Staging());
  EXPECT_EQ(ParseStagingText(staged, false, 100).size(), 3u);
  EXPECT_EQ(staged.substr(0, RecordText(1).size()), RecordText(1));
  // The old file was replaced, never rewritten in place, and no temporary
  // file is left.
  std::string old(4096, '\0');
  // pread returns -1 on failure; the max turns that into an empty text, as a negative count cast
  // to size_t would ask for an enormous string.
  old.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(before, old.data(), old.size(), 0))));
  close(before);
  EXPECT_EQ(old, RecordText(1) + "\n" + RecordText(2) + "\n");
  std::string listing;
  RunShell("ls -a " + box_.Path("tmp"), &listing);
  // The dot matters: it matches temporary names made from the staging file's name but not the lock
  // file, which ends in "-lock" and may stay.
  EXPECT_EQ(listing.find("qel_sensors."), std::string::npos) << listing;
}

}  // namespace
}  // namespace qel::test
