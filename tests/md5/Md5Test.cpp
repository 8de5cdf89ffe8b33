#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <fstream>

#include "download/MD5.h"
#include "tests/support/Sandbox.h"

using qel::test::Sandbox;

namespace {

std::string Hex(const std::string& data, size_t piece = 0) {
  MD5 md5;
  if (piece == 0) {
    md5.Update(data.data(), data.size());
  } else {
    for (size_t at = 0; at < data.size(); at += piece) md5.Update(data.data() + at, std::min(piece, data.size() - at));
  }
  return DigestToHex(md5.Final());
}

// RFC 1321, appendix A.5, in upper case.
TEST(MD5, Rfc1321Suite) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(Hex(text), hex) << text;
    EXPECT_EQ(Hex(text, 7), hex) << text;  // updates that cut the 64-byte blocks anywhere
  }
}

TEST(MD5, FinalStartsANewMessage) {
  MD5 md5;
  md5.Update("abc", 3);
  EXPECT_EQ(DigestToHex(md5.Final()), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(DigestToHex(md5.Final()), "D41D8CD98F00B204E9800998ECF8427E");
}

class FileMd5Test : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& data) {
    std::string path = box_.Path(name);
    Sandbox::WriteFile(path, data);
    return path;
  }
  // A sparse file of `size` bytes with a few distinct bytes around every
  // block boundary and at the end (quick to make, several blocks long).
  std::string MakeSparse(const std::string& name, off_t size) {
    std::string path = box_.Path(name);
    std::fstream f(path, std::ios::out | std::ios::binary | std::ios::trunc);
    for (off_t at = kFileMd5Block - 3; at + 3 < size; at += kFileMd5Block) {
      f.seekp(at);
      f.write("xyz", 3);
    }
    f.seekp(size - 2);
    f.write("!?", 2);
    return path;
  }
  Sandbox box_;
};

TEST_F(FileMd5Test, SmallAndEmptyFiles) {
  EXPECT_EQ(FileMd5(Make("abc", "abc")), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(FileMd5(Make("empty", "")), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST_F(FileMd5Test, FileOfSeveralBlocksMatchesOpenssl) {
  const std::string path = MakeSparse("big", kFileMd5Block + 5);
  std::string out;
  ASSERT_EQ(qel::test::RunShell("openssl dgst -md5 -r '" + path + "' | cut -c1-32 | tr a-f A-F", &out), 0);
  EXPECT_EQ(FileMd5(path) + "\n", out);
}

TEST_F(FileMd5Test, UnusablePathsGiveEmptyText) {
  const std::string fifo = box_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string(), box_.Path("missing"), box_.root(), fifo}) {
    EXPECT_EQ(FileMd5(path), "") << path;  // and no wait for a FIFO writer
  }
}

// The stop check runs before every block; the test uses its first call to
// shrink the file. Reading runs at most two blocks ahead of the hashing, so
// the third block is read after the file shrank, whatever the timing.
TEST_F(FileMd5Test, FileThatShrinksWhileReadGivesEmptyText) {
  const std::string path = MakeSparse("shrinking", 2 * kFileMd5Block + 10);
  int checks = 0;
  EXPECT_EQ(FileMd5(path,
                    [&] {
                      if (++checks == 1) {
                        EXPECT_EQ(truncate(path.c_str(), kFileMd5Block + 4), 0);
                      }
                      return false;
                    }),
            "");
  EXPECT_NE(FileMd5(path), "");  // the shorter file itself is fine
}

TEST_F(FileMd5Test, StopBetweenBlocksAbandonsTheDigest) {
  const std::string path = MakeSparse("stopped", kFileMd5Block + 10);
  int checks = 0;
  EXPECT_EQ(FileMd5(path, [&] { return ++checks == 2; }), "");
  EXPECT_EQ(checks, 2);
}

// Makes every later thread creation of this process fail with EAGAIN (as
// when the process is out of threads or memory): clone3 is refused as
// unknown, so the C library falls back to clone, which fails.
bool RefuseNewThreads() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Without a reader thread the digest is still computed, on the caller's
// thread (a process that cannot start threads must not be ended by it).
TEST_F(FileMd5Test, NoReaderThreadStillGivesTheDigest) {
  const std::string path = MakeSparse("nothread", kFileMd5Block + 5);
  const std::string want = FileMd5(path);
  ASSERT_EQ(want.size(), 32u);
  EXPECT_EXIT(
      {
        if (!RefuseNewThreads()) _exit(2);
        _exit(FileMd5(path) == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
