// The MD5 of a file computed while the file is being written, so that when
// the last byte is written only the part not hashed yet remains. A thread
// of its own hashes the in-order written prefix of the file as it grows
// (Advance), reading through its own descriptor and one small buffer. When
// bytes already hashed are written again (Rewind), the hash goes back to the
// last checkpoint at or before them: a digest never covers bytes that are
// no longer in the file.
//
// Threads: one owner (the download's controlling thread) calls Start,
// Advance, Rewind, Finish and the destructor; the hashing thread is
// internal. Finish and the destructor return within one block of hashing
// once a stop is asked (shouldStop, destructor).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/MD5.h"
#include "download/PartialFile.h"

namespace qel {

class PrefixMd5 {
 public:
  // Bytes read and hashed at a time (the only buffer).
  static constexpr size_t kBlock = 1u << 20;
  // The hash state is kept every this many bytes, for a Rewind.
  static constexpr int64_t kCheckpointBytes = int64_t{32} << 20;

  explicit PrefixMd5(int64_t checkpointBytes = kCheckpointBytes) : checkpointBytes_(checkpointBytes) {}
  // Stops and joins the hashing thread.
  ~PrefixMd5();
  PrefixMd5(const PrefixMd5&) = delete;
  PrefixMd5& operator=(const PrefixMd5&) = delete;

  // Opens the file (read-only, no symbolic link) and starts the thread;
  // false, with one log line, when either fails.
  bool Start(const std::string& path);
  // [0, prefix) is written and stays so until a Rewind: hashed meanwhile.
  // A prefix below an earlier one rewinds to it.
  void Advance(int64_t prefix);
  // Bytes from offset on are written again.
  void Rewind(int64_t offset);
  // [0, size) is written: hashes the rest and returns the upper-case
  // hexadecimal digest; "" when the file cannot be read that far or
  // shouldStop (asked about every 50 ms) returns true.
  std::string Finish(int64_t size, const std::function<bool()>& shouldStop);
  // Bytes hashed so far.
  int64_t Hashed() const;

 private:
  struct Checkpoint {
    int64_t offset;
    std::unique_ptr<MD5> state;
  };
  void Run();
  void RewindLocked(int64_t offset);

  const int64_t checkpointBytes_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The state of [0, hashed_): the thread's while hashed_ < target_,
  // otherwise guarded by mu_.
  MD5 md5_;
  // Guarded by mu_:
  int64_t hashed_ = 0;     // md5_ covers [0, hashed_)
  int64_t target_ = 0;     // [0, target_) may be hashed
  int64_t rewindTo_ = -1;  // a rewind the thread has not applied yet (-1: none)
  bool stop_ = false;
  bool failed_ = false;    // a read failed or came short
  std::vector<Checkpoint> checkpoints_;  // ascending offsets; the first at 0
};

// The in-order written prefix of a file: the end of the run of written
// bytes from byte 0, given the connections' records (the first `downloaded`
// bytes of each are written) and complete ranges no connection owns.
int64_t WrittenPrefix(const std::vector<SegmentRecord>& owned, const std::vector<SegmentRecord>& done);

}  // namespace qel
