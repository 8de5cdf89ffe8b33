// The segment table on its own: which ranges an attempt starts with, who
// takes over from whom when a connection completes its segment early, and
// that ranges retired by a takeover stay in the saved table for the attempt.
#include <gtest/gtest.h>

#include "download/SegmentTable.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
using Slot = SegmentTable::Slot;

TEST(SegmentTakeover, ShareTakesTheLastHalfOfARunningRemainder) {
  const struct {
    int64_t start, length, remaining;
    bool running, split;
    int64_t shareStart, shareLength;
  } cases[] = {
      {0, 2 * kMiB, kMiB, true, true, 2 * kMiB - kMiB / 2, kMiB / 2},  // 1 MiB left: the last 512 KiB
      {5000, 300000, 102400, true, true, 5000 + 300000 - 51200, 51200},
      {5000, 300000, 102399, true, false, 0, 0},  // under 100 KiB: no split
      {100, 1000, 300, false, true, 800, 300},    // a stopped donor gives all it misses
      {100, 1000, 0, false, false, 0, 0},
      {100, 0, 300, false, false, 0, 0},  // an empty segment has nothing to give
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    const auto plan = SegmentTable::PlanShare(c.start, c.length, c.remaining, c.running);
    EXPECT_EQ(plan.split, c.split);
    if (!c.split) continue;
    EXPECT_EQ(plan.start, c.shareStart);
    EXPECT_EQ(plan.length, c.shareLength);
  }
}

TEST(SegmentTakeover, DonorIsAStoppedSegmentElseTheLargestRemainder) {
  // Slot 0 completed its segment [0, 2 MiB) and asks for more.
  const Slot taker{0, 2 * kMiB, 0, false, true};
  const struct {
    const char* what;
    std::vector<Slot> slots;
    int donor;  // -1: no takeover
    int64_t shareStart, shareLength;
  } cases[] = {
      {"largest running remainder, its last half",
       {taker, {2 * kMiB, 2 * kMiB, kMiB, true, false}, {4 * kMiB, 2 * kMiB, 2 * kMiB, true, false}},
       2, 5 * kMiB, kMiB},
      {"a stopped segment goes first and whole, however small",
       {taker, {2 * kMiB, 2 * kMiB, 2 * kMiB, true, false}, {4 * kMiB, 2 * kMiB, 300, false, false}},
       2, 6 * kMiB - 300, 300},
      {"a completed segment gives nothing; a small running one keeps its rest",
       {taker, {2 * kMiB, 2 * kMiB, 0, false, true}, {4 * kMiB, 2 * kMiB, 1000, true, false}},
       -1, 0, 0},
      {"nothing left anywhere", {taker, {2 * kMiB, 2 * kMiB, 0, false, true}}, -1, 0, 0},
      {"one connection", {taker}, -1, 0, 0},
      {"an open-ended taker (size unknown) takes nothing",
       {{0, -1, 0, false, true}, {2 * kMiB, 2 * kMiB, kMiB, false, false}},
       -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentTable::Takeover t = SegmentTable::PlanTakeover(c.slots, 0);
    EXPECT_EQ(t.donor, c.donor);
    if (c.donor < 0) continue;
    EXPECT_TRUE(t.share.split);
    EXPECT_EQ(t.share.start, c.shareStart);
    EXPECT_EQ(t.share.length, c.shareLength);
  }
}

TEST(SegmentTable, ALoadedTableIsUsedOnlyForItsConnectionCount) {
  const std::vector<SegmentRecord> loaded = {{0, 50, 20}, {50, 50, 0}};
  const std::vector<SegmentRecord> split3 = {{0, 34, 0}, {34, 33, 0}, {67, 33, 0}};
  const std::vector<SegmentRecord> split2 = {{0, 50, 0}, {50, 50, 0}};

  SegmentTable fresh;
  EXPECT_EQ(fresh.Plan(100, 3), split3);
  EXPECT_FALSE(fresh.Saveable());  // nothing on disk to save over until the connections run
  fresh.MarkStarted(3);
  EXPECT_TRUE(fresh.Saveable());

  SegmentTable resumed;
  resumed.Load(loaded);
  EXPECT_TRUE(resumed.Saveable());
  EXPECT_EQ(resumed.Plan(100, 2), loaded);

  SegmentTable other;
  other.Load(loaded);
  EXPECT_EQ(other.Plan(100, 3), split3);  // another connection count starts afresh
  EXPECT_FALSE(other.Saveable());

  SegmentTable empty;
  empty.Load({{0, 0, 0}, {0, 0, 0}});
  EXPECT_EQ(empty.Plan(100, 2), split2);  // a table with no segment left is no resume

  SegmentTable cleared;
  cleared.Load(loaded);
  cleared.Clear();
  EXPECT_EQ(cleared.Plan(100, 2), split2);

  SegmentTable unknown;
  EXPECT_EQ(unknown.Plan(-1, 1), (std::vector<SegmentRecord>{{0, -1, 0}}));
  EXPECT_EQ(unknown.Plan(0, 1), (std::vector<SegmentRecord>{{0, 0, 0}}));
}

TEST(SegmentTable, RetiredRangesAreCoveredForTheirAttemptOnly) {
  // Connection 0 completed [0, 50) and took over [75, 100) of connection 1,
  // which wrote 10 bytes of what it kept, [50, 75).
  const std::vector<SegmentRecord> owned = {{75, 25, 0}, {50, 25, 10}};
  SegmentTable table;
  table.BeginAttempt();
  table.Retire({0, 50, 50});
  table.Retire({90, 0, 0});  // an empty segment retires nothing
  // The retired range joins the record that follows it as written bytes.
  const std::vector<SegmentRecord> saved = table.Cover(owned);
  EXPECT_EQ(saved, (std::vector<SegmentRecord>{{75, 25, 0}, {0, 75, 60}}));
  EXPECT_TRUE(IsValidSegmentTable(saved, 100));

  table.BeginAttempt();
  EXPECT_EQ(table.Cover(owned), owned);
}

}  // namespace
