/*
 * Checks TrackRecord as an in-memory store, with no simulator or network. Values, notes, installer
 * events and bound-product fields go in through the setters, are normalised on the way and are
 * read back through the getters. The last test runs the same writers on four threads at once and
 * counts what arrived. Each test builds its own record, so the tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "telemetry/TrackRecord.h"

TEST(TrackRecordStore, NumbersAreUnsigned32BitTexts) {
  TrackRecord r;
  r.SetValue("a", 7);
  // Numbers are reduced to their low 32 bits and printed unsigned: -1 becomes 4294967295, and
  // 0x100000005 below becomes 5.
  r.SetValue("b", -1);
  r.SetValue("c", static_cast<uint64_t>(0x100000005ull));
  r.SetValue("d", std::string("text"));
  EXPECT_EQ(r.GetValue("a"), "7");
  EXPECT_EQ(r.GetValue("b"), "4294967295");
  EXPECT_EQ(r.GetValue("c"), "5");
  EXPECT_EQ(r.GetValue("d"), "text");
  EXPECT_EQ(r.GetValue("missing"), "");
  // Reading an unknown name must not create it, or the lookup above would add an empty member to
  // the record.
  EXPECT_EQ(r.Values().count("missing"), 0u);
}

TEST(TrackRecordStore, NotesAreFormattedAndKeptOnce) {
  TrackRecord r;
  // The last argument decides whether the value is quoted: true gives a JSON text, false puts it
  // in bare, as with the 1 below.
  r.AddNote("filemd5_8001", "abc", true);
  r.AddNote("matchmd5_8001", "1", false);
  r.AddNote("filemd5_8001", "abc", true);
  EXPECT_EQ(r.Notes(), (std::vector<std::string>{"{\"filemd5_8001\":\"abc\"}", "{\"matchmd5_8001\":1}"}));
}

TEST(TrackRecordStore, InstallerEventsAreCondensed) {
  struct Case { std::string text; bool kept; std::string entry; };
  // Well formed apart from its 284 characters (8 before the filler, 240 of it, 36 after), so only
  // the length limit can refuse it.
  const std::string longText = "{\"pid\":\"" + std::string(240, 'x') + "\",\"event\":\"e\",\"time\":\"t\",\"data\":\"d\"}";
  const Case cases[] = {
      {R"({"pid":"8001","event":"install_begin","time":"1700000000","data":"ok"})", true,
       R"({"8001":"install_begin,1700000000,ok"})"},
      {R"({"pid":"A","event":"E","time":"T","data":""})", true, R"({"A":"E,T,"})"},
      {R"({"pid":"A","time":"T","data":"X"})", false, ""},                    // no event marker
      {R"({"pid":"A","data":"X","time":"T","event":"E"})", false, ""},        // odd order
      {R"({"p","event","time":"","data":"X"})", false, ""},                   // overlapping markers
      {R"({"pid","event":"E","time":"T","data":"X"})", false, ""},            // event before character 7
      {longText, false, ""},                                                  // over 256 characters
      {"\x01\xff garbage", false, ""},
  };
  for (const Case& c : cases) {
    std::string entry;
    EXPECT_EQ(TrackRecord::CondenseInstallerEvent(c.text, &entry), c.kept) << c.text;
    // The output is compared only for accepted texts; what a refused one leaves in entry is not
    // laid down here.
    if (c.kept) {
      EXPECT_EQ(entry, c.entry);
    }
  }
}

TEST(TrackRecordStore, AtMostHundredInstallerEvents) {
  TrackRecord r;
  for (int i = 0; i < 120; ++i) {
    r.AddInstallerEvent(R"({"pid":")" + std::to_string(i) + R"(","event":"e","time":"t","data":"d"})");
  }
  ASSERT_EQ(r.InstallerEvents().size(), 100u);
  // The events numbered 0 to 99 stay and the last 20 are dropped, so a full list refuses new
  // entries and does not push out old ones.
  EXPECT_EQ(r.InstallerEvents().back(), R"({"99":"e,t,d"})");
}

TEST(TrackRecordStore, BoundProductsAndCounts) {
  TrackRecord r;
  r.RegisterBoundProduct(12, false);
  r.RegisterBoundProduct(11, true);
  // Times are cut to 32 bits too: 0x1'0000'0010 is stored as 0x10.
  r.SetBoundProductValue(11, BoundField::kDownStart, static_cast<int64_t>(0x1'0000'0010));
  r.SetBoundProductValue(11, BoundField::kDownResult, 7);
  r.SetBoundProductValue(11, BoundField::kAcceptedDigests, std::string("a,b"));
  r.SetBoundProductValue(13, BoundField::kInstallResult, 5);  // created on first use
  const auto bound = r.BoundProducts();
  ASSERT_EQ(bound.size(), 3u);
  // Product 12 was registered first, yet 11 leads, because the products are ordered by id.
  EXPECT_EQ(bound.begin()->first, 11);
  EXPECT_EQ(bound.at(11).force, 1);
  EXPECT_EQ(bound.at(11).downStart, 0x10u);
  EXPECT_EQ(bound.at(11).downResult, 7);
  EXPECT_EQ(bound.at(11).acceptedDigests, "a,b");
  EXPECT_EQ(bound.at(12).force, 0);
  EXPECT_EQ(bound.at(13).installResult, 5);

  r.CountCdnAddress("127.0.0.2");
  r.CountCdnAddress("127.0.0.2");
  r.CountDownloadUrl("http://h/p");
  EXPECT_EQ(r.CdnAddresses().at("127.0.0.2"), 2u);
  EXPECT_EQ(r.DownloadUrls().at("http://h/p"), 1u);
}

TEST(TrackRecordStore, WritersOnManyThreadsLoseNothing) {
  TrackRecord r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 500; ++i) {
        r.SetValue("k" + std::to_string(t), i);
        // Name and number differ between any two of these notes, so the rule that drops duplicates
        // removes none and 4 times 500 remain.
        r.AddNote("n" + std::to_string(t), std::to_string(i), false);
        r.CountCdnAddress("a");
        r.SetBoundProductValue(t, BoundField::kDownEnd, i);
        r.AddInstallerEvent(R"({"pid":"1","event":"e","time":"t","data":"d"})");
        (void)r.Values();
        (void)r.Notes();
      }
    });
  }
  // The totals are read only after the threads have ended, otherwise they could still be growing.
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.CdnAddresses().at("a"), 2000u);
  EXPECT_EQ(r.Notes().size(), 2000u);
  // The 2,000 events added are identical and still fill the list to its limit, so events, unlike
  // notes, are not reduced to one copy.
  EXPECT_EQ(r.InstallerEvents().size(), 100u);
  EXPECT_EQ(r.GetValue("k3"), "499");
}
