#include "download/MD5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "app/log/CSimpleLog.h"
#include "platform/base/ThreadSignalStack.h"
#include "platform/base/Mutex.h"

MD5::MD5() : ctx_(EVP_MD_CTX_new()) { Start(); }

MD5::~MD5() { EVP_MD_CTX_free(ctx_); }

void MD5::Start() { valid_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }

void MD5::Update(const void* data, size_t length) {
  if (valid_ && length > 0 && EVP_DigestUpdate(ctx_, data, length) != 1) valid_ = false;
}

bool MD5::CopyFrom(const MD5& other) {
  valid_ = other.valid_ && ctx_ && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1;
  return valid_;
}

MD5::Digest MD5::Final() {
  Digest digest {};
  unsigned int size = 0;
  if (valid_ && (EVP_DigestFinal_ex(ctx_, digest.data(), &size) != 1 || size != digest.size())) digest.fill(0);
  Start();
  return digest;
}

std::string DigestToHex(const MD5::Digest& digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (uint8_t b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

namespace {

// Reads a file block after block into two buffers on a helper thread, so
// that reading block n + 1 overlaps hashing block n: a 64 MiB read does not
// stay in the CPU caches, and hashing after each read would add the whole
// copy time to the digest time.
class BlockReader {
 public:
  BlockReader(int fd, off_t size, size_t blockSize) : fd_(fd), size_(size), blockSize_(blockSize) {
    for (auto& b : buffers_) b.reset(new (std::nothrow) char[blockSize]);
  }
  ~BlockReader() {
    {
      qel::MutexLock lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // False without buffers. When no thread can be started, the blocks are
  // read in turn on the caller's thread instead.
  bool Start() {
    if (!buffers_[0] || !buffers_[1]) return false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      QLOG_WARN("file md5, reader thread not started (%s), reading in turn.", e.what());
    }
    return true;
  }
  // Waits for block `index`: its bytes (count <= 0 at a failed read or the
  // end of the file). Release(index) hands the buffer back.
  const char* Wait(int index, ssize_t* count) {
    const int b = index % 2;
    if (!thread_.joinable()) {
      *count = ReadBlock(b, inTurnOffset_);
      if (*count > 0) inTurnOffset_ += *count;
      return buffers_[b].get();
    }
    qel::MutexLock lock(mu_);
    cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return filled_[b]; });
    *count = got_[b];
    return buffers_[b].get();
  }
  void Release(int index) {
    {
      qel::MutexLock lock(mu_);
      filled_[index % 2] = false;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    qel::SetUpThreadSignalStack();
    off_t offset = 0;
    for (int index = 0; offset < size_; ++index) {
      const int b = index % 2;
      {
        qel::MutexLock lock(mu_);
        cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return !filled_[b] || quit_; });
        if (quit_) return;
      }
      const ssize_t n = ReadBlock(b, offset);
      {
        qel::MutexLock lock(mu_);
        got_[b] = n;
        filled_[b] = true;
      }
      cv_.notify_all();
      if (n <= 0) return;
      offset += n;
    }
  }

  // Reads the block at offset into buffer b.
  ssize_t ReadBlock(int b, off_t offset) {
    if (offset >= size_) return 0;
    const size_t want = static_cast<size_t>(std::min<off_t>(size_ - offset, static_cast<off_t>(blockSize_)));
    ssize_t n;
    do {
      n = pread(fd_, buffers_[b].get(), want, offset);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  const int fd_;
  const off_t size_;
  off_t inTurnOffset_ = 0;  // without a reader thread: the next block's offset
  const size_t blockSize_;
  std::unique_ptr<char[]> buffers_[2];  // handed between the threads through filled_
  qel::Mutex mu_;
  std::condition_variable cv_;
  bool filled_[2] GUARDED_BY(mu_) = {false, false};
  ssize_t got_[2] GUARDED_BY(mu_) = {0, 0};
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

std::string FileMd5(const std::string& path, const Md5StopCheck& shouldStop) {
  if (path.empty()) return std::string();
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    QLOG_WARN("file md5, open failed! path=[%s], err=[%d]", path.c_str(), errno);
    return std::string();
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QLOG_WARN("file md5, not a regular file! path=[%s]", path.c_str());
    close(fd);
    return std::string();
  }
  const off_t size = st.st_size;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  MD5 md5;
  off_t offset = 0;
  bool stopped = false;
  bool started = false;
  {
    // The two halves of the buffer; a small file gets halves of its own size.
    BlockReader reader(fd, size, static_cast<size_t>(std::clamp<off_t>(size, 1, kFileMd5Block / 2)));
    started = md5.IsValid() && reader.Start();
    for (int index = 0; started && offset < size; ++index) {
      if (shouldStop && shouldStop()) {
        stopped = true;
        break;
      }
      ssize_t n = 0;
      const char* data = reader.Wait(index, &n);
      if (n <= 0) break;
      md5.Update(data, static_cast<size_t>(n));
      offset += n;
      reader.Release(index);
    }
  }  // joins the reader
  close(fd);
  if (!started) {
    QLOG_WARN("file md5, no buffer! path=[%s]", path.c_str());
    return std::string();
  }
  if (stopped) return std::string();
  if (offset != size) {
    QLOG_WARN("file md5, short read! path=[%s], size=[%lld], read=[%lld]", path.c_str(),
              static_cast<long long>(size), static_cast<long long>(offset));
    return std::string();
  }
  return DigestToHex(md5.Final());
}
