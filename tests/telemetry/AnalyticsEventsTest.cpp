// The analytics event queue with its worker, InitAnalytics and GetTrackId,
// against the simulator's analytics and product web services.
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <set>

#include "sysenv/ClientIdentity.h"
#include "sysenv/PlatformProbes.h"
#include "telemetry/AnalyticsEvents.h"
#include "tests/telemetry/TelemetryFixture.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Only the language varies, because a second set-up may change it. The other values come back in
// the records as pbrand, downloader_ver, pid, pver and psource; the product id is given as text
// but sent as a number.
AnalyticsRunValues RunValues(const std::string& lang = "zh-CN") {
  AnalyticsRunValues run;
  run.brand = "Tessaravine";
  run.programVersion = "3.0.7.4";
  run.productId = "8001";
  run.productVersion = "2.1.0.5";
  run.channel = "web";
  run.langCode = lang;
  return run;
}

const cJSON* Props(const cJSON* record) { return cJSON_GetObjectItemCaseSensitive(record, "properties"); }

// "6.1" for the running kernel "6.1.0-18-amd64", read with uname directly.
std::string KernelMajorMinor() {
  struct utsname u {};
  int major = -1, minor = -1;
  // The scan stops after the second number, so the rest of the release text does not matter. "?"
  // matches no version, so a failed read fails the test.
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return "?";
  return std::to_string(major) + "." + std::to_string(minor);
}

// -999 stands for a missing member and also for one of another type, so a number sent as text is
// caught too.
int64_t Int(const cJSON* object, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsNumber(m) ? static_cast<int64_t>(m->valuedouble) : -999;
}

// The records of all batches, in order.
std::vector<const cJSON*> Records(const std::vector<JsonPtr>& batches) {
  // The pointers lead into the batches and are valid only as long as those live. A batch that did
  // not parse adds no records.
  std::vector<const cJSON*> out;
  for (const auto& b : batches) {
    for (const cJSON* r = b ? b->child : nullptr; r; r = r->next) out.push_back(r);
  }
  return out;
}

class AnalyticsEventsTest : public TelemetryTest {
 protected:
  // The tests only read this path. InitAnalytics picks the staging file itself, and both must name
  // the same file in the sandbox.
  std::string Staging() const { return box_.Path("tmp/qel_sensors"); }
};

// The locale and the time zone are set before any thread runs.
class AnalyticsEventsZoneTest : public AnalyticsEventsTest {
 protected:
  void SetUp() override {
    setenv("LANG", "zh_CN.UTF-8", 1);
    // LC_ALL and LC_MESSAGES take precedence over LANG, so a value from the caller's environment
    // would hide the one set above.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // POSIX counts the offset westwards, so "CST-8" lies eight hours east of UTC and the record is
    // expected to carry 8.
    setenv("TZ", "CST-8", 1);
    tzset();
    AnalyticsEventsTest::SetUp();
  }
};

TEST_F(AnalyticsEventsZoneTest, EventQueuedBeforeSetUpIsSentAfterwardsWithTheSuperProperties) {
  StartSim(R"({"analytics": {}})");
  AnalyticsEvents events;
  events.TrackSimple("downloader_startup");
  EXPECT_EQ(events.WaitingEvents(), 1u);  // not initialised: it waits
  // Set-up creates the client and releases the waiting event, which then gets the machine's
  // properties although it was tracked before they were known.
  ASSERT_TRUE(InitAnalytics("UA_Qel_Web", "UA-Qel-Web", RunValues(), events));

  auto first = Batches(1);
  ASSERT_EQ(first.size(), 1u);
  const cJSON* startup = first[0] ? first[0]->child : nullptr;
  ASSERT_TRUE(startup);
  EXPECT_EQ(Member(startup, "event"), "downloader_startup");
  // The distinct id is the client sign stored for the brand, so it has to be read with the same
  // brand that RunValues gives.
  EXPECT_EQ(Member(startup, "distinct_id"), ReadClientSign("Tessaravine"));
  const cJSON* p = Props(startup);
  EXPECT_EQ(Member(p, "tid"), "UA-Qel-Web");
  EXPECT_EQ(Member(p, "ostype"), "windows");
  EXPECT_EQ(Member(p, "os_version"), KernelMajorMinor());
  EXPECT_EQ(Int(p, "osbit"), 64);  // a 64-bit test process runs on a 64-bit kernel
  EXPECT_EQ(Member(p, "oslang"), "zh");
  EXPECT_EQ(Int(p, "oszone"), 8);

  // After set-up: the run's properties too, and the click carries nothing
  // but its button.
  events.TrackSimple("downloader_click", "button", "install");
  auto both = Batches(2);
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(cJSON_GetArraySize(both[1].get()), 1);
  const cJSON* click = Props(both[1]->child);
  // All names are collected and compared as a whole, so an unexpected property fails as well as a
  // missing one: six of the machine and tracking id, six of the run and the button make 13.
  std::set<std::string> names;
  for (const cJSON* m = click ? click->child : nullptr; m; m = m->next) names.insert(m->string);
  EXPECT_EQ(names, (std::set<std::string>{"button", "downloader_ver", "os_version", "osbit", "oslang", "ostype",
                                          "oszone", "pbrand", "pid", "plang", "psource", "pver", "tid"}));
  EXPECT_EQ(Member(click, "button"), "install");
  EXPECT_EQ(Int(click, "pid"), 8001);
  EXPECT_EQ(Member(click, "pver"), "2.1.0.5");
  EXPECT_EQ(Member(click, "psource"), "web");
  EXPECT_EQ(Member(click, "pbrand"), "Tessaravine");
  EXPECT_EQ(Member(click, "downloader_ver"), "3.0.7.4");
  EXPECT_EQ(Member(click, "plang"), "zh-CN");

  // A second set-up (language changed) only refreshes the run's properties.
  ASSERT_TRUE(InitAnalytics("UA_Qel_Web", "UA-Qel-Web", RunValues("en-US"), events));
  // The new language has to show in the next event, while the log check below proves that the
  // client was not set up again.
  events.TrackSimple("language_changed");
  auto three = Batches(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(Member(Props(three[2]->child), "plang"), "en-US");

  const auto raw = sim_->Requests(3, "analytics");
  ASSERT_EQ(raw.size(), 3u);
  // The configured URL ends in project=qel; set-up has put its own project name in its place.
  EXPECT_EQ(raw[0].target, "/sa?project=UA_Qel_Web");
  // The worker writes its exit line when it ends, so the log is read only after the shutdown.
  events.Shutdown();
  const std::string log = Log();
  EXPECT_NE(log.find("sensors init tid=[UA-Qel-Web], result=[1]."), std::string::npos);
  // The first and the last match are the same line, so the text occurs once in spite of two
  // set-ups.
  EXPECT_EQ(log.find("sensors init"), log.rfind("sensors init"));  // set up once
  EXPECT_NE(log.find("sensors, event=[downloader_startup]."), std::string::npos);
  EXPECT_NE(log.find("sensors, event=[downloader_click]."), std::string::npos);
  EXPECT_NE(log.find("sensors, exit thread."), std::string::npos);
  EXPECT_EQ(log.find("sensors flush failed!"), std::string::npos);
}

TEST_F(AnalyticsEventsTest, OfflineRunKeepsTheNewestHundredAndTheNextRunSendsThemThirtyPerRequest) {
  Settings::Mutable().timings.analyticsCloseMs = 120000;  // the offline run works off its whole queue
  StartSim(R"({"analytics": {"hosts": [{"name": "sa.qel.test", "address": "127.0.0.11"},
                                       {"name": "sa2.qel.test", "address": "127.0.0.12"},
                                       {"name": "down.qel.test", "address": "127.0.0.13", "refuse": true}]}})");
  const std::vector<std::string> online = Settings::Get().deployment.analyticsUrls;
  const std::string down = "https://down.qel.test:" + std::to_string(sim_->TlsPort("analytics")) + "/sa?project=qel";
  // Both entries point to the host that refuses connections, so the fallback fails as well and
  // nothing leaves the machine.
  Settings::Mutable().deployment.analyticsUrls = {down, down};
  {
    AnalyticsEvents offline;
    ASSERT_TRUE(InitAnalytics("UA_Qel_Web", "UA-Qel-Web", RunValues(), offline));
    // Each event is tracked and its flush fails, so the queue grows to its limit of 100 and then
    // drops the oldest: 0 to 49 are lost and 50 to 149 are staged.
    for (int i = 0; i < 150; ++i) offline.TrackSimple("offline", "n", std::to_string(i));
    offline.Shutdown();
  }
  EXPECT_TRUE(LogHas("sensors flush failed! event=[offline]"));
  const std::vector<std::string> staged = ParseStagingText(Sandbox::ReadFile(Staging()), false, 1000);
  ASSERT_EQ(staged.size(), 100u);
  EXPECT_EQ(Member(Props(ParseJson(staged.front()).get()), "n"), "50");
  EXPECT_EQ(Member(Props(ParseJson(staged.back()).get()), "n"), "149");

  // The next run: its first event is tracked, then the staged records are
  // loaded in front of it (99 fit), and every event flushes 30.
  Settings::Mutable().deployment.analyticsUrls = online;
  {
    AnalyticsEvents next;
    ASSERT_TRUE(InitAnalytics("UA_Qel_Web", "UA-Qel-Web", RunValues(), next));
    for (int i = 0; i < 4; ++i) next.TrackSimple("online", "n", std::to_string(i));
    const auto batches = Batches(4);
    ASSERT_EQ(batches.size(), 4u);
    // Each event adds one record and its flush takes up to 30: 1 + 99 = 100 leaves 70, then 71
    // leaves 41, then 42 leaves 12, and the fourth event makes 13. Together that is 103.
    for (size_t b = 0; b < 4; ++b) EXPECT_EQ(cJSON_GetArraySize(batches[b].get()), b < 3 ? 30 : 13) << b;
    std::vector<std::string> sent;
    for (const cJSON* r : Records(batches)) sent.push_back(Member(r, "event") + Member(Props(r), "n"));
    std::vector<std::string> expected;
    // Only 99 places were free beside the first online event and the newest records win, so the
    // list starts at 51 and not at 50.
    for (int i = 51; i < 150; ++i) expected.push_back("offline" + std::to_string(i));
    for (int i = 0; i < 4; ++i) expected.push_back("online" + std::to_string(i));
    EXPECT_EQ(sent, expected);
    next.Shutdown();
  }
  // The one staged record that did not fit stays for a later run.
  const std::vector<std::string> left = ParseStagingText(Sandbox::ReadFile(Staging()), false, 1000);
  // The later flushes had room for it, but the staged records are loaded only once in a run.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Member(Props(ParseJson(left[0]).get()), "n"), "50");
}

TEST_F(AnalyticsEventsTest, StalledHostsNeitherBlockTheCallersNorHoldTheCloseLong) {
  Timings& t = Settings::Mutable().timings;
  // An attempt lasts much longer than the close may wait, so the worker is sure to be inside a
  // request when Stop is called.
  t.analyticsAttemptMs = 3000;
  t.analyticsCloseMs = 500;
  StartSim(R"({"analytics": {"rules": [{"stall_after": 0}]}})");
  AnalyticsEvents events;
  ASSERT_TRUE(InitAnalytics("UA_Qel_Web", "UA-Qel-Web", RunValues(), events));

  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) events.TrackDownload("product", "begin", "cdn.qel.test", 0, 1, 0, 0, 0);
  // One stalled attempt alone would take 3000 ms, so 20 calls within a second show that callers
  // only queue their events.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));

  const auto stopAt = Clock::now();
  events.Stop();
  const auto took = Clock::now() - stopAt;
  // Stop first gives the worker its full 500 ms and then breaks off the running request. The upper
  // bound of 2500 ms is below the length of a single attempt, so waiting one out from its start
  // would fail.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(500 + 2000));
  EXPECT_TRUE(LogHas("sensors, the worker is still busy after 500 ms"));
  EXPECT_TRUE(LogHas("sensors, exit thread."));

  events.TrackSimple("after_stop");  // queued, never sent
  events.Shutdown();
  // All 20 downloads are kept, including those in the request that was broken off. The event
  // tracked after the stop is not staged, or there would be 21.
  EXPECT_EQ(ParseStagingText(Sandbox::ReadFile(Staging()), false, 1000).size(), 20u);
}

TEST_F(AnalyticsEventsTest, TrackIdFromTheProductWebService) {
  StartSim(R"({"prodweb": {}})");
  struct Case { const char* name; std::string section; std::string id; };
  // An id counts only if the status is good, the code is 0 and the data is a complete text.
  // Everything else gives an empty id, never an error, and a very long answer still yields its id.
  const Case cases[] = {
      {"id", R"({"track_id": "abc"})", "abc"},
      {"code 1", R"({"answer": "{\"code\":1,\"data\":\"abc\"}"})", ""},
      {"not JSON", R"({"answer": "<html>busy</html>"})", ""},
      {"no data", R"({"answer": "{\"code\":0}"})", ""},
      {"data not a text", R"({"answer": "{\"code\":0,\"data\":123}"})", ""},
      {"unterminated", R"({"answer": "{\"code\":0,\"data\":\"abc"})", ""},
      {"huge", R"({"answer": "{\"code\":0,\"data\":\"big\"}", "repeat": 200000})", "big"},
      {"status 500", R"({"track_id": "abc", "rules": [{"status": 500}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->SetScenario(R"({"prodweb": )" + c.section + "}"));
    ASSERT_TRUE(sim_->Reset());
    EXPECT_EQ(GetTrackId("8001"), c.id);
    const auto got = sim_->Requests(1, "prodweb");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/api/v1/prodweb/trk?pid=8001&os=Windows");
    EXPECT_EQ(got[0].version, "HTTP/1.0");
    EXPECT_TRUE(got[0].tls);
  }
  const std::string url = "https://www.qel.test:" + std::to_string(sim_->TlsPort("prodweb")) +
                          "/api/v1/prodweb/trk?pid=8001&os=Windows";
  EXPECT_TRUE(LogHas("get tid: " + url));
  EXPECT_TRUE(LogHas("response tid: {\"code\":0,\"data\":\"abc\"}"));
  // The limit has to be checked on the whole log, since every case of this test has written to it.
  EXPECT_LT(Log().size(), 200000u);  // the huge answer is logged by its head only

  // Only https is spoken to the product web service.
  ASSERT_TRUE(sim_->Reset());
  Settings::Mutable().deployment.productWebHost = "http://www.qel.test:" + std::to_string(sim_->Port("prodweb"));
  EXPECT_EQ(GetTrackId("8001"), "");
  // The last scenario still answers 500, so an empty id alone would prove little. That no request
  // arrived on the plain port shows that the address was refused before connecting.
  EXPECT_TRUE(sim_->Requests(0, "prodweb").empty());
}

TEST(AnalyticsEventsPure, TrackIdAnswers) {
  // The answer is searched as text and not parsed as JSON: the two members may come in either
  // order, but a space before the value, valid in JSON, already hides the id.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":0,"data":"abc"})", "abc"},
      {R"({"data":"abc","code":0})", "abc"},
      {R"({"code":1,"data":"abc"})", ""},
      {R"({"code":0,"data":""})", ""},
      {R"({"code":0,"data":"a)", ""},
      {R"({"code":0,"data": "abc"})", ""},  // the quote must follow directly
      {"", ""},
  };
  for (const auto& [answer, id] : cases) EXPECT_EQ(ParseTrackIdAnswer(answer), id) << answer;
}

TEST(AnalyticsEventsPure, ServerUrlsEndWithTheProject) {
  // An existing project value is replaced together with everything behind it, so "&y=2" is gone.
  // Without one the parameter is added with '?' or, after an existing query, with '&'. "myproject"
  // only ends in the name and is left as it is.
  const std::vector<std::string> configured = {"https://sa.qel.test:18106/sa?project=qel", "https://h:8106/sa?project=",
                                               "https://h:8106/sa", "https://h/sa?x=1&project=old&y=2",
                                               "https://h/sa?myproject=1"};
  const std::vector<std::string> expected = {"https://sa.qel.test:18106/sa?project=P", "https://h:8106/sa?project=P",
                                             "https://h:8106/sa?project=P", "https://h/sa?x=1&project=P",
                                             "https://h/sa?myproject=1&project=P"};
  EXPECT_EQ(AnalyticsServerUrls(configured, "P"), expected);
}

TEST(AnalyticsEventsPure, MachineTexts) {
  // The language is what stands before the first '_', '-', '.' or '@'. "C", "POSIX" and an empty
  // locale name no language and count as English, also when an encoding follows as in "C.UTF-8".
  const std::pair<std::string, std::string> langs[] = {{"zh_CN.UTF-8", "zh"}, {"en-US", "en"}, {"de", "de"},
                                                       {"sr_RS@latin", "sr"}, {"C", "en"},     {"POSIX", "en"},
                                                       {"", "en"},            {"C.UTF-8", "en"}};
  for (const auto& [locale, lang] : langs) EXPECT_EQ(LanguageOfLocale(locale), lang) << locale;
  // An overlong language is cut to 63 characters instead of being refused.
  EXPECT_EQ(LanguageOfLocale(std::string(100, 'x')).size(), 63u);
  // Only the first two numbers are kept; a text with fewer comes back unchanged, even an empty
  // one.
  EXPECT_EQ(MajorMinorVersion("6.1.0"), "6.1");
  EXPECT_EQ(MajorMinorVersion("10.0"), "10.0");
  EXPECT_EQ(MajorMinorVersion("6"), "6");
  EXPECT_EQ(MajorMinorVersion(""), "");
}

}  // namespace
}  // namespace qel::test
