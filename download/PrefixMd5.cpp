/*
 * The owner moves target_ under mu_; the thread in Run follows it block by block, waits on cv_ and
 * publishes its progress in hashed_. Reading and hashing run with the mutex released, so the owner
 * is not held up by the disk. A lowered target also sets rewindTo_, which Run handles before it
 * hashes further. Finish sets the target to the final size, waits for hashed_ to reach it and
 * takes the digest. WrittenPrefix works out from segment records how far a file is written without
 * a gap.
 */
#include "download/PrefixMd5.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "app/log/CSimpleLog.h"
#include "platform/base/ThreadSignalStack.h"

namespace qel {

PrefixMd5::~PrefixMd5() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The thread reads through fd_, so it must have ended before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool PrefixMd5::Start(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    QLOG_WARN("download md5, open file=[%s] failed! err=[%d]", path.c_str(), errno);
    return false;
  }
  auto first = std::make_unique<MD5>();
  if (!first->IsValid()) return false;
  // This entry at offset 0 is made before the thread exists, so it needs no lock, and it gives
  // every rewind a state to fall back to.
  checkpoints_.push_back({0, std::move(first)});
  try {
    thread_ = std::thread(&PrefixMd5::Run, this);
  } catch (const std::system_error&) {
    QLOG_WARN("download md5, thread not started.");
    return false;
  }
  return true;
}

void PrefixMd5::Advance(int64_t prefix) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (prefix < target_) {
      RewindLocked(prefix);
      return;
    }
    if (prefix == target_) return;
    target_ = prefix;
  }
  cv_.notify_all();
}

void PrefixMd5::Rewind(int64_t offset) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    RewindLocked(offset);
  }
  cv_.notify_all();
}

void PrefixMd5::RewindLocked(int64_t offset) {
  if (offset < 0) offset = 0;
  // Only what may have been read (up to the target) is affected.
  if (offset >= target_) return;
  target_ = offset;
  // Several rewinds can come before the thread applies one. From a target of 100, Rewind(50),
  // Advance(80) and Rewind(60) leave 50 here, since the bytes from 50 on are still affected.
  rewindTo_ = rewindTo_ < 0 ? offset : std::min(rewindTo_, offset);
  cv_.notify_all();
}

int64_t PrefixMd5::Hashed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hashed_;
}

void PrefixMd5::Run() {
  SetUpThreadSignalStack();
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlock]);
  std::unique_lock<std::mutex> lock(mu_);
  if (!buffer) {
    // The thread ends here, so no later rewind can clear this flag and Finish returns an empty
    // string.
    failed_ = true;
    cv_.notify_all();
    return;
  }
  for (;;) {
    // After a failed read the thread sleeps even with bytes left below the target; only a stop or
    // a rewind wakes it.
    cv_.wait(lock, [this] { return stop_ || rewindTo_ >= 0 || (!failed_ && hashed_ < target_); });
    if (stop_) return;
    if (rewindTo_ >= 0) {
      // Back to the last state that covers no rewritten byte.
      if (rewindTo_ < hashed_) {
        while (checkpoints_.size() > 1 && checkpoints_.back().offset > rewindTo_) checkpoints_.pop_back();
        // With checkpoints at 0, 32 and 64 MiB, a rewind from 70 to 40 MiB drops the last one and
        // resumes at 32 MiB. The one at 0 is never dropped, so back() exists.
        md5_.CopyFrom(*checkpoints_.back().state);
        hashed_ = checkpoints_.back().offset;
      }
      rewindTo_ = -1;
      failed_ = !md5_.IsValid();
      cv_.notify_all();
      continue;
    }
    const int64_t at = hashed_;
    // The block is cut at the target because bytes beyond it may not be written yet: at 3 MiB with
    // a target of 3.5 MiB, n is 512 KiB.
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBlock), target_ - at));
    lock.unlock();
    // Hashed outside the lock: only this thread touches md5_ while
    // hashed_ < target_. A rewind asked meanwhile discards this block.
    size_t got = 0;
    while (got < n) {
      const ssize_t r = pread(fd_, buffer.get() + got, n - got, at + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got == n) md5_.Update(buffer.get(), n);
    lock.lock();
    if (rewindTo_ >= 0) continue;
    if (got != n) {
      QLOG_WARN("download md5, read at [%lld] failed! err=[%d]", static_cast<long long>(at), errno);
      failed_ = true;
      cv_.notify_all();
      continue;
    }
    hashed_ = at + static_cast<int64_t>(n);
    if (hashed_ - checkpoints_.back().offset >= checkpointBytes_) {
      auto state = std::make_unique<MD5>();
      // A failed copy only means that a later rewind goes back further; the next block tries
      // again.
      if (state->CopyFrom(md5_)) checkpoints_.push_back({hashed_, std::move(state)});
    }
    if (hashed_ >= target_) cv_.notify_all();
  }
}

std::string PrefixMd5::Finish(int64_t size, const std::function<bool()>& shouldStop) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable()) return std::string();
  if (size < target_) {
    RewindLocked(size);
  } else {
    target_ = size;
    cv_.notify_all();
  }
  for (;;) {
    if (failed_) return std::string();
    if (hashed_ == size && rewindTo_ < 0) break;
    if (shouldStop && shouldStop()) return std::string();
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // The thread is idle (nothing left below the target): the state is ours.
  return DigestToHex(md5_.Final());
}

// Records {0, 100, 40} and {100, 100, 100} (start, length, downloaded) give the runs [0, 40) and
// [100, 200), so the prefix is 40. A done range [40, 100) closes the gap and makes it 200.
int64_t WrittenPrefix(const std::vector<SegmentRecord>& owned, const std::vector<SegmentRecord>& done) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (const SegmentRecord& r : owned) {
    if (r.downloaded > 0) runs.emplace_back(r.start, r.start + r.downloaded);
  }
  for (const SegmentRecord& r : done) {
    if (r.length > 0) runs.emplace_back(r.start, r.start + r.length);
  }
  std::sort(runs.begin(), runs.end());
  int64_t prefix = 0;
  for (const auto& [from, to] : runs) {
    if (from > prefix) break;
    prefix = std::max(prefix, to);
  }
  return prefix;
}

}  // namespace qel
