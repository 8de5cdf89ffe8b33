#include "download/MD5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "app/log/CSimpleLog.h"

MD5::MD5() : ctx_(EVP_MD_CTX_new()) { Start(); }

MD5::~MD5() { EVP_MD_CTX_free(ctx_); }

void MD5::Start() { valid_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }

void MD5::Update(const void* data, size_t length) {
  if (valid_ && length > 0 && EVP_DigestUpdate(ctx_, data, length) != 1) valid_ = false;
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
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFileMd5Block]);
  MD5 md5;
  if (!buffer || !md5.IsValid()) {
    QLOG_WARN("file md5, no buffer! path=[%s]", path.c_str());
    close(fd);
    return std::string();
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t offset = 0;
  bool stopped = false;
  while (offset < size) {
    if (shouldStop && shouldStop()) {
      stopped = true;
      break;
    }
    size_t want = static_cast<size_t>(std::min<off_t>(size - offset, static_cast<off_t>(kFileMd5Block)));
    ssize_t n = pread(fd, buffer.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    md5.Update(buffer.get(), static_cast<size_t>(n));
    offset += n;
  }
  close(fd);
  if (stopped) return std::string();
  if (offset != size) {
    QLOG_WARN("file md5, short read! path=[%s], size=[%lld], read=[%lld]", path.c_str(),
              static_cast<long long>(size), static_cast<long long>(offset));
    return std::string();
  }
  return DigestToHex(md5.Final());
}
