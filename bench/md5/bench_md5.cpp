// FileMd5 against `openssl dgst -md5` on the same file, in one run.
//
//   bench_md5 [file] [MiB]
//
// Without a file, writes a file of MiB mebibytes (1024 by default) of
// pseudo-random bytes into $TMPDIR (or /tmp) and removes it afterwards.
// The file is read once to bring it into the page cache, then each side is
// timed three times, alternating; the best time of each counts. Prints both
// throughputs and their ratio FileMd5 / openssl (goal: at least 0.95), and
// fails when the digests differ.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "download/MD5.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WriteTestFile(const std::string& path, size_t mib) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block((8u << 20) / sizeof(uint64_t));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (size_t written = 0; ok && written < mib; written += 8) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    size_t bytes = std::min<size_t>(8, mib - written) << 20;
    ok = write(fd, block.data(), bytes) == static_cast<ssize_t>(bytes);
  }
  return close(fd) == 0 && ok;
}

std::string OpensslMd5(const std::string& path) {
  std::string command = "openssl dgst -md5 -r '" + path + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::string();
  char line[256] = {};
  std::string hex = fgets(line, sizeof line, p) ? std::string(line, 32) : std::string();
  pclose(p);
  for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hex;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : std::string();
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  bool made = false;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-bench-md5-" + std::to_string(getpid()) + ".bin";
    if (!WriteTestFile(path, mib)) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      unlink(path.c_str());
      return 1;
    }
    made = true;
  }

  const std::string warm = FileMd5(path);  // page cache
  double ours = 1e9, theirs = 1e9;
  std::string ourHex, theirHex;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    ourHex = FileMd5(path);
    auto t1 = Clock::now();
    theirHex = OpensslMd5(path);
    auto t2 = Clock::now();
    ours = std::min(ours, Seconds(t1 - t0));
    theirs = std::min(theirs, Seconds(t2 - t1));
  }
  off_t size = 0;
  if (int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    size = lseek(fd, 0, SEEK_END);
    close(fd);
  }
  if (made) unlink(path.c_str());

  const double mb = static_cast<double>(size) / (1 << 20);
  printf("file: %.0f MiB\n", mb);
  printf("FileMd5:           %8.1f MiB/s  (%.3f s)  %s\n", mb / ours, ours, ourHex.c_str());
  printf("openssl dgst -md5: %8.1f MiB/s  (%.3f s)  %s\n", mb / theirs, theirs, theirHex.c_str());
  printf("ratio FileMd5/openssl: %.3f (goal >= 0.95)\n", theirs / ours);
  if (ourHex.empty() || ourHex != theirHex || ourHex != warm) {
    fprintf(stderr, "digests differ\n");
    return 1;
  }
  return 0;
}
