// The tracking document as a pure function of its input: members, order,
// first-value-wins, the state codes, the time zone, the bound-product lists
// and the remark joining.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/base/Utf8.h"
#include "telemetry/TrackDocument.h"
#include "tests/telemetry/TelemetryFixture.h"

namespace {

using qel::test::Members;
using qel::test::ParseJson;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Baseline input for two tests: one checks the resulting document member by member, the other
// clears the lists and sets a crash. A value changed here may have to be followed in the
// expectations of both.
TrackDocumentInput SmallRun() {
  TrackDocumentInput in;
  in.productId = "8001";
  in.programVersion = "3.0.7.4";
  in.nameDigits = "846";
  // These pairs are written ahead of the computed system members, and a name already present is
  // skipped. So "winver" keeps "from-values" although osVersion is set as well, and "product_id"
  // stays "8001".
  in.values = {{"channel", "web"},
               {"client_sign", "{S}"},
               {"downstatus", "2"},
               {"product_id", "9999"},  // already given: the first value stays
               {"winver", "from-values"}};
  in.osVersion = "6.1.0";
  in.os64 = true;
  in.ieVersion = "-";
  in.startTime = 1700000000;
  in.endTime = 1700000100;
  in.closeTime = 1700000101;
  // Status 2 brings the result into the code: download result 7 gives "1007", and install result 5
  // below gives "2002".
  in.downStatus = 2;
  in.downResult = 7;
  in.installStatus = 2;
  in.installResult = 5;
  in.cdnList = "127.0.0.2,127.0.0.3";
  in.urlList = "-";
  // Product 12 is filled before 11, while the expected lists start with 11, so the output order is
  // by id and not by insertion. Fields left unset come out as 0, as in "12:0,0" for the download
  // times.
  in.bound[12].downResult = 7;
  in.bound[12].installResult = 1;
  in.bound[12].installStart = 300;
  in.bound[12].installEnd = 400;
  in.bound[11].force = 1;
  in.bound[11].downStart = 100;
  in.bound[11].downEnd = 200;
  in.timeZoneBiasMinutes = -480;
  in.systemLcid = 2052;
  in.screenSize = "0*0";
  in.notes = {R"({"retry":1})", R"({"filemd5_8001":"AB"})"};
  in.installerEvents = {R"({"8001":"e,t,d"})"};
  in.trackId = "trk";
  return in;
}

TEST(TrackDocument, SmallRunMemberByMember) {
  const std::string text = BuildTrackDocument(SmallRun());
  auto doc = ParseJson(text);
  ASSERT_TRUE(cJSON_IsObject(doc.get())) << text;
  // Compared as an ordered list, so a moved, repeated or additional member fails the test just as
  // a wrong value does.
  const Pairs expected = {
      {"product_id", "8001"},
      {"qelver", "204"},
      {"qelversion", "3.0.7.4"},
      {"qelnamepid", "846"},
      {"channel", "web"},
      {"client_sign", "{S}"},
      {"downstatus", "2"},
      {"winver", "from-values"},
      {"winbits", "64"},
      {"iever", "-"},
      {"qelstart", "1700000000"},
      {"qelend", "1700000100"},
      {"downstate", "1007"},
      {"installstate", "2002"},
      {"cdniplist", "127.0.0.2,127.0.0.3"},
      {"cdnurllist", "-"},
      {"bindtasks", "11,1;12,0"},
      {"binddownfail", "11,0;12,7"},
      {"bindinstallfail", "11,0;12,1"},
      {"binddowntime", "11:100,200;12:0,0"},
      {"bindinstalltime", "11:0,0;12:300,400"},
      {"crash", "0"},
      {"crashcode", "0"},
      {"crashattr", "0x00000000"},
      {"crashoffset", "0"},
      {"crashfilename", ""},
      {"crashsection", ""},
      {"timezone", "8"},
      {"syslcid", "2052"},
      {"srceensize", "0*0"},
      {"qelclose", "1700000101"},
      {"remark1", R"({"retry":1},{"filemd5_8001":"AB"})"},
      {"remark2", R"({"8001":"e,t,d"})"},
      {"remark3", ""},
      {"qeltrackid", "trk"},
  };
  EXPECT_EQ(Members(doc.get()), expected);
  // Printed compactly, the way cJSON prints unformatted output.
  char* again = cJSON_PrintUnformatted(doc.get());
  // Reprinting the parsed text must give the same bytes, which rules out stray whitespace and any
  // escaping that differs from cJSON's own.
  EXPECT_EQ(text, again);
  // cJSON allocates the printed text and the caller owns it.
  cJSON_free(again);
}

TEST(TrackDocument, CrashAndEmptyLists) {
  TrackDocumentInput in = SmallRun();
  in.values.clear();
  in.bound.clear();
  in.notes.clear();
  in.installerEvents.clear();
  // Status 1 together with the crash below gives "1016"; without a crash it would be "1015".
  in.downStatus = 1;
  // The crash code is printed in decimal (0xC0000005 is 3221225477), the next number as 0x and
  // eight hex digits.
  in.crash = {true, 0xC0000005u, 0x00401A2Bu, 77u, "/opt/qel/qel", ".text"};
  auto doc = ParseJson(BuildTrackDocument(in));
  // Without bound products the two failure lists become "-", while the task and time lists become
  // empty texts.
  const Pairs tail = {{"bindtasks", ""},      {"binddownfail", "-"},       {"bindinstallfail", "-"},
                      {"binddowntime", ""},   {"bindinstalltime", ""},     {"crash", "1"},
                      {"crashcode", "3221225477"}, {"crashattr", "0x00401A2B"}, {"crashoffset", "77"},
                      {"crashfilename", "/opt/qel/qel"}, {"crashsection", ".text"}};
  const Pairs all = Members(doc.get());
  for (const auto& [key, value] : tail) {
    // Member() also gives "" for an absent name, so the empty expectations rely on the member
    // count below to show that nothing was dropped.
    EXPECT_EQ(qel::test::Member(doc.get(), key.c_str()), value) << key;
  }
  EXPECT_EQ(qel::test::Member(doc.get(), "downstate"), "1016");
  EXPECT_EQ(qel::test::Member(doc.get(), "remark1"), "");
  // The small run has 35 members; "channel", "client_sign" and "downstatus" came only from the
  // cleared values, which leaves 32.
  EXPECT_EQ(all.size(), 32u);  // no values, nothing skipped
}

TEST(TrackDocument, StateCodes) {
  struct Case { int status, result; bool crashed; const char* text; };
  // Only status 2 uses the result, as 1000 plus the result: 12 gives "1012". Status 1 depends on
  // the crash flag, and unknown statuses, negative ones included, fall to "1099".
  const Case down[] = {{2, 7, false, "1007"}, {2, 12, false, "1012"}, {3, 0, false, "1000"}, {1, 0, true, "1016"},
                       {1, 0, false, "1015"}, {0, 0, false, "1017"}, {9, 0, false, "1099"}, {-1, 0, false, "1099"}};
  for (const Case& c : down) EXPECT_EQ(DownStateText(c.status, c.result, c.crashed), c.text) << c.status;
  // For status 2, results 5 and 1 have codes of their own and the others tried here share "2003".
  // Status 3 gives "2000" even with a result of 5 left over.
  const Case install[] = {{2, 5, false, "2002"}, {2, 1, false, "2001"}, {2, 7, false, "2003"}, {2, 0, false, "2003"},
                          {3, 5, false, "2000"}, {1, 0, false, "2004"}, {0, 0, false, "2005"}, {4, 0, false, "2005"}};
  for (const Case& c : install) EXPECT_EQ(InstallStateText(c.status, c.result), c.text) << c.status << "/" << c.result;
}

TEST(TrackDocument, TimeZoneFromTheLocalZone) {
  struct Case { const char* tz; int bias, rounded, truncated; };
  // A POSIX TZ text counts hours west of UTC, so "CST-8" lies eight hours east. The bias has the
  // same sign, in minutes, and the hour value the opposite one: 210 is -3.5 hours, rounded to -4
  // and truncated to -3.
  const Case cases[] = {
      {"UTC0", 0, 0, 0},
      {"CST-8", -480, 8, 8},                   // UTC+8
      {"EST5EDT,M3.2.0,M11.1.0", 300, -5, -5}, // standard time counts, whatever the date
      {"IST-5:30", -330, 6, 5},                // 5.5 rounded away from zero
      {"NST3:30NDT,M3.2.0,M11.1.0", 210, -4, -3},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, 10, 10},  // southern summer in January
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // The C library takes up the changed variable through tzset(), so the call has to come before
    // the bias is read.
    tzset();
    EXPECT_EQ(LocalTimeZoneBiasMinutes(), c.bias) << c.tz;
    EXPECT_EQ(TimeZoneHoursRounded(c.bias), c.rounded) << c.tz;
    EXPECT_EQ(TimeZoneHoursTruncated(c.bias), c.truncated) << c.tz;
  }
  // TZ belongs to the whole process, so it is removed again before later tests use local time.
  unsetenv("TZ");
  tzset();
}

TEST(TrackDocument, RemarksStopAfterTheNoteThatPassesTwoThousandCharacters) {
  // Notes of 100 characters: after k notes the text has 101k - 1.
  for (const std::string& unit : {std::string("a"), std::string("\xC3\xA9")}) {  // multi-byte counts once
    std::vector<std::string> notes;
    std::string note;
    for (int i = 0; i < 100; ++i) note += unit;
    for (int i = 0; i < 30; ++i) notes.push_back(note);
    const std::string joined = JoinRemarks(notes);
    // Nineteen notes give 1,918 characters, still under the limit; the 20th brings 2,019 and is
    // kept whole, and the other ten are dropped. Counting bytes would stop the two-byte text after
    // ten notes, at 2,009.
    EXPECT_EQ(qel::Utf8Length(joined), 20u * 101 - 1);  // the 20th note passes 2,000 and is the last
  }
  EXPECT_EQ(JoinRemarks({}), "");
  EXPECT_EQ(JoinRemarks({"a", "b"}), "a,b");
  // An empty map gives "-", unlike an empty list of remarks, and the counts stored with the keys
  // do not appear in the text.
  EXPECT_EQ(JoinKeys({}), "-");
  EXPECT_EQ(JoinKeys({{"b", 1}, {"a", 3}}), "a,b");
  // Digits are gathered from the whole name, not just from one run, as the next case shows.
  EXPECT_EQ(DigitsOf("setup_full846.exe"), "846");
  EXPECT_EQ(DigitsOf("q1e2l3"), "123");
}

}  // namespace
