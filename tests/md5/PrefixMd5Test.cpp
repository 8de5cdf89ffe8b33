// The digest computed while a file is written: it equals the MD5 of what
// the file holds in the end, however the written prefix grew and whatever
// was written again after it had been hashed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "download/PrefixMd5.h"
#include "tests/support/Sandbox.h"

using qel::PrefixMd5;
using qel::WrittenPrefix;
using qel::test::Sandbox;

namespace {

constexpr int64_t kMiB = 1 << 20;
// Checkpoints every this much in the tests (so that a few MiB pass several).
constexpr int64_t kEvery = kMiB / 4;

std::string Bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::minstd_rand random(seed);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = static_cast<uint32_t>(random());
    for (size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// One step of writing the file: bytes written at an offset, then what the
// digest is told.
struct Step {
  int64_t at;
  int64_t length;
  unsigned seed;
  enum Tell { kAdvance, kRewind, kNothing } tell;
  int64_t value;          // the prefix of kAdvance, the offset of kRewind
  int64_t waitHashed = 0;  // first wait until this much is hashed
};

class PrefixMd5Test : public ::testing::Test {
 protected:
  static void WaitHashed(const PrefixMd5& md5, int64_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (md5.Hashed() < bytes && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(md5.Hashed(), bytes);
  }
  Sandbox box_;
};

TEST_F(PrefixMd5Test, DigestIsOfTheFinalFile) {
  const int64_t size = 3 * kMiB + 7;  // past several checkpoints and blocks
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the prefix grows in uneven steps",
       {{0, kMiB + 3, 1, Step::kAdvance, kMiB + 3},
        {kMiB + 3, size - kMiB - 3, 2, Step::kAdvance, size}}},
      {"bytes past a checkpoint written again after they were hashed",
       {{0, size, 1, Step::kAdvance, size},
        {2 * kMiB + 11, kMiB / 2, 3, Step::kRewind, 2 * kMiB + 11, 3 * kMiB}}},
      {"the prefix drops to 0 and the file is written anew",
       {{0, 2 * kMiB, 1, Step::kAdvance, 2 * kMiB},
        {0, 2 * kMiB, 4, Step::kAdvance, 0, 2 * kMiB},
        {0, size, 5, Step::kAdvance, size}}},
      {"a rewrite below the hashed part that is told only at the end",
       {{0, 2 * kMiB, 1, Step::kAdvance, 2 * kMiB},
        {kMiB, 10, 6, Step::kNothing, 0, 2 * kMiB},
        {2 * kMiB, size - 2 * kMiB, 2, Step::kRewind, kMiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = box_.Path("file.bin");
    std::string expected(static_cast<size_t>(size), '\0');
    Sandbox::WriteFile(path, expected);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    PrefixMd5 md5(kEvery);
    ASSERT_TRUE(md5.Start(path));
    for (const Step& s : c.steps) {
      if (s.waitHashed > 0) WaitHashed(md5, s.waitHashed);
      const std::string bytes = Bytes(static_cast<size_t>(s.length), s.seed);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), s.at), static_cast<ssize_t>(bytes.size()));
      expected.replace(static_cast<size_t>(s.at), bytes.size(), bytes);
      if (s.tell == Step::kAdvance) md5.Advance(s.value);
      if (s.tell == Step::kRewind) md5.Rewind(s.value);
    }
    close(fd);
    EXPECT_EQ(md5.Finish(size, {}), FileMd5(path));
    EXPECT_EQ(FileMd5(path), [&] {
      MD5 m;
      m.Update(expected.data(), expected.size());
      return DigestToHex(m.Final());
    }());
  }
}

TEST_F(PrefixMd5Test, NoDigestWithoutTheWholeFile) {
  const std::string path = box_.Path("short.bin");
  Sandbox::WriteFile(path, Bytes(3 * kMiB, 1));
  {
    PrefixMd5 md5;
    ASSERT_TRUE(md5.Start(path));
    EXPECT_EQ(md5.Finish(4 * kMiB, {}), "");  // shorter than it should be
  }
  {
    PrefixMd5 md5;
    ASSERT_TRUE(md5.Start(path));
    EXPECT_EQ(md5.Finish(3 * kMiB, [] { return true; }), "");  // stopped
  }
  {
    PrefixMd5 md5;
    ASSERT_TRUE(md5.Start(path));
    md5.Advance(3 * kMiB);
  }  // destroyed while hashing: returns
  PrefixMd5 missing;
  EXPECT_FALSE(missing.Start(box_.Path("none.bin")));
  EXPECT_EQ(missing.Finish(0, {}), "");
}

TEST(WrittenPrefix, Table) {
  using R = std::vector<SegmentRecord>;
  const struct {
    R owned, done;
    int64_t prefix;
  } cases[] = {
      {{{0, 100, 40}, {100, 100, 100}}, {}, 40},
      {{{0, 100, 100}, {100, 100, 30}}, {}, 130},
      {{{100, 100, 100}, {0, 100, 0}}, {}, 0},           // nothing from byte 0
      {{{200, 50, 10}, {0, 150, 20}}, {{20, 180, 180}}, 210},  // a done range joins the runs
      {{}, {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WrittenPrefix(c.owned, c.done), c.prefix);
}

}  // namespace
