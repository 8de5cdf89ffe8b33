// The partial file: its exact layout (golden files for a 100-byte file in
// six segments), which tables may be resumed, how a table is kept covering
// the whole file after segments were taken over, and creation with the
// space reserved (a full disk shows at once).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download/SegmentTable.h"
#include "download/PartialFile.h"
#include "tests/download/DownloadFixture.h"

namespace qel::test {
namespace {

std::string Golden(const std::string& name) { return SourcePath("tests/download/golden/" + name); }

const std::vector<SegmentRecord> kResumable = {{0, 20, 20}, {20, 16, 5}, {36, 16, 0},
                                               {52, 16, 16}, {68, 16, 0}, {84, 16, 10}};

TEST(PartialFileLayout, HundredBytesInSixSegments) {
  const std::vector<SegmentRecord> split = SegmentTable::Split(100, 6);
  const std::vector<SegmentRecord> expected = {{0, 20, 0}, {20, 16, 0}, {36, 16, 0},
                                               {52, 16, 0}, {68, 16, 0}, {84, 16, 0}};
  EXPECT_EQ(split, expected);
  EXPECT_EQ(PartialFileSize(100, 6), 248);
  const std::string fresh = std::string(100, '\0') + EncodeSegmentTable(split);
  EXPECT_EQ(fresh, Sandbox::ReadFile(Golden("fresh.~P2S")));

  // What the engine writes for a table is byte for byte the golden file.
  const std::string golden = Sandbox::ReadFile(Golden("resumable.~P2S"));
  ASSERT_EQ(golden.size(), 248u);
  EXPECT_EQ(golden.substr(100), EncodeSegmentTable(kResumable));
  std::vector<SegmentRecord> read;
  ASSERT_TRUE(DecodeSegmentTable(std::string_view(golden).substr(100), 6, 100, &read));
  EXPECT_EQ(read, kResumable);
}

TEST(PartialFileLayout, OnlySoundTablesAreResumed) {
  const struct {
    const char* file;
    int segments;
    bool resumable;
  } cases[] = {
      {"resumable.~P2S", 6, true},  {"fresh.~P2S", 6, true},    {"resumable.~P2S", 1, false},
      {"short.~P2S", 6, false},     {"long.~P2S", 6, false},    {"count0.~P2S", 6, false},
      {"count64.~P2S", 6, false},   {"negative.~P2S", 6, false}, {"overlap.~P2S", 6, false},
      {"pastend.~P2S", 6, false},   {"overdone.~P2S", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + std::to_string(c.segments));
    std::vector<SegmentRecord> records;
    EXPECT_EQ(ReadSegmentTable(Golden(c.file), 100, c.segments, &records), c.resumable);
  }
  std::vector<SegmentRecord> records;
  EXPECT_FALSE(ReadSegmentTable(Golden("resumable.~P2S"), 101, 6, &records));  // another remote size
  EXPECT_FALSE(ReadSegmentTable(Golden("missing.~P2S"), 100, 6, &records));
}

// After a connection took over the end of another's segment, its old range
// belongs to no connection; the stored table still covers the whole file
// and never claims bytes that were not written.
TEST(PartialFileLayout, CoverKeepsEveryByteInOneSegment) {
  const struct {
    const char* name;
    std::vector<SegmentRecord> owned, done, expected;
  } cases[] = {
      {"nothing taken over", {{0, 50, 7}, {50, 50, 9}}, {}, {{0, 50, 7}, {50, 50, 9}}},
      {"old range joins the following segment as written",
       {{75, 25, 5}, {50, 25, 10}}, {{0, 50, 50}}, {{75, 25, 5}, {0, 75, 60}}},
      {"chained ranges", {{50, 50, 0}, {0, 0, 0}}, {{0, 30, 30}, {30, 20, 20}}, {{0, 100, 50}, {0, 0, 0}}},
      {"at the end, after complete segments: one complete record", {{0, 50, 50}, {50, 25, 25}}, {{75, 25, 25}},
       {{0, 100, 100}, {0, 0, 0}}},
      {"at the end, after an incomplete one: in the slot of a complete record", {{0, 50, 50}, {50, 25, 10}},
       {{75, 25, 25}}, {{75, 25, 25}, {0, 75, 60}}},
      {"at the end without a free slot: claimed as missing", {{0, 50, 10}, {50, 25, 10}}, {{75, 25, 25}},
       {{0, 50, 10}, {50, 50, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SegmentRecord> got = CoverSegmentTable(c.owned, c.done);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(IsValidSegmentTable(got, 100));
  }
}

class PartialFileCreate : public DownloadFixture {};

TEST_F(PartialFileCreate, ReservesTheSpace) {
  const struct {
    std::string path;
    int64_t size;
    int result;
  } cases[] = {
      {box_.Path("a.~P2S"), 0, 0},
      {box_.Path("b.~P2S"), 4096, 0},
      {box_.Path("c.~P2S"), -1, 2},
      {box_.Path("missing/d.~P2S"), 10, 1},
      {"", 10, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    int error = 0;
    EXPECT_EQ(CreatePartialFile(c.path, c.size, &error), c.result);
    struct stat st {};
    const bool exists = !c.path.empty() && stat(c.path.c_str(), &st) == 0;
    EXPECT_EQ(exists, c.result == 0);
    if (exists) {
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(Sandbox::ReadFile(c.path), std::string(static_cast<size_t>(c.size), '\0'));
    }
  }
  // An existing file (or a link in its place) is replaced, not followed.
  Sandbox::WriteFile(box_.Path("victim"), "keep");
  ASSERT_EQ(symlink(box_.Path("victim").c_str(), box_.Path("e.~P2S").c_str()), 0);
  int error = 0;
  EXPECT_EQ(CreatePartialFile(box_.Path("e.~P2S"), 8, &error), 0);
  EXPECT_EQ(Sandbox::ReadFile(box_.Path("victim")), "keep");
  EXPECT_EQ(Sandbox::ReadFile(box_.Path("e.~P2S")), std::string(8, '\0'));
}

TEST_F(PartialFileCreate, FullDiskIsCodeTwo) {
  TmpfsMount disk(box_.Path("disk"), "1m");
  if (!disk.ok()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  Sandbox::WriteFile(box_.Path("disk/other"), "other file");
  int error = 0;
  EXPECT_EQ(CreatePartialFile(box_.Path("disk/big.~P2S"), 4 << 20, &error), 2);
  EXPECT_EQ(error, ENOSPC);
  EXPECT_FALSE(Sandbox::Exists(box_.Path("disk/big.~P2S")));
  EXPECT_EQ(Sandbox::ReadFile(box_.Path("disk/other")), "other file");
  EXPECT_EQ(CreatePartialFile(box_.Path("disk/small.~P2S"), 100 << 10, &error), 0);
}

}  // namespace
}  // namespace qel::test
