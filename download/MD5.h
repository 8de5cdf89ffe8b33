// MD5 digests (RFC 1321) of buffers and files; the download engine checks a
// finished package against its digest list with FileMd5.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct evp_md_ctx_st;

class MD5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  MD5();
  virtual ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  void Update(const void* data, size_t length);
  // The digest of everything updated since construction or the last Final;
  // the object then starts a new message.
  Digest Final();
  // False when the digest could not be set up (the object then yields no
  // digest: Final returns zeros).
  bool IsValid() const { return valid_; }
  // This object continues from where `other` is (the same bytes hashed so
  // far); false, and invalid, when the state cannot be copied.
  bool CopyFrom(const MD5& other);

 private:
  void Start();
  evp_md_ctx_st* ctx_ = nullptr;
  bool valid_ = false;
};

// The 32 upper-case hexadecimal digits of a digest, in byte order.
std::string DigestToHex(const MD5::Digest& digest);

// Between two blocks of FileMd5: returning true abandons the digest.
using Md5StopCheck = std::function<bool()>;

// The upper-case hexadecimal MD5 of a regular file's whole content, read
// through one 64 MiB buffer (kFileMd5Block) whose two halves take turns: a
// helper thread reads the next half while the other is hashed; "" when the file cannot be opened or is not a
// regular file, when fewer bytes than its size at opening can be read (it
// shrank), or when shouldStop returns true. shouldStop is asked on the
// calling thread before every block, so a long hash stops within one block.
std::string FileMd5(const std::string& path, const Md5StopCheck& shouldStop = {});

// The read buffer of FileMd5, read and hashed in halves.
constexpr size_t kFileMd5Block = 64u << 20;
