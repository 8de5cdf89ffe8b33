/*
 * Turns the scenario's file descriptions into open read-only descriptors, looked up by URL path.
 * Load passes each description to Open, which opens a given file directly or first makes sure that
 * a cache file with the wanted content exists, then publishes the results together under mutex_.
 * Lookups hand out shared pointers, so a replaced entry keeps its descriptor open until its last
 * user lets go. Readers of that descriptor must use explicit offsets, since they share one file
 * position.
 */
#include "tools/vendor-sim/FileStore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace vsim {
namespace {

// Relies on unsigned arithmetic wrapping at 2^64. Any change here alters generated files, so the
// cache name built in Open must change with it.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// write() may take only part of the data, so this goes on from where it stopped. A return of 0
// counts as failure, which avoids an endless loop.
bool WriteFully(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the leading
// slash. An existing name is accepted, so parallel runs do not disturb each other.
bool MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Only used to name cache files by their content.
std::string HexMd5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Creates `path` through a temporary file and rename(), so a reader never
// sees a half-written file. `fill` writes the content into the descriptor.
template <typename Fill>
bool CreateAtomically(const std::string& path, Fill fill, std::string* error) {
  // The temporary file sits beside the target because rename() works only within one file system.
  // mkostemp() replaces the X characters in place, so tmp then holds the real name.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = fill(fd);
  // close() comes first in the expression so that it runs even after a failed fill; its result
  // counts because a write error may only show up there.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Eight bytes come from each word, lowest byte first. For size 10, word 1 gives bytes 0 to 7 and
// word 2 gives bytes 8 and 9. The counter runs on across buffers, so the buffer size does not
// affect the content as long as it is a multiple of 8.
bool WriteGenerated(int fd, uint64_t seed, uint64_t size) {
  std::vector<char> buf(1 << 20);
  uint64_t word = 0;
  uint64_t done = 0;
  while (done < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    // done is a multiple of the buffer size, hence of 8.
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = Mix(seed + (++word) * 0x9E3779B97F4A7C15ull);
      for (size_t k = 0; k < 8 && i + k < n; ++k) buf[i + k] = static_cast<char>(v >> (8 * k));
    }
    if (!WriteFully(fd, buf.data(), n)) return false;
    done += n;
  }
  return true;
}

FileEntry::FileEntry(std::string url_path, std::string local_path, int fd, uint64_t size)
    : url_path_(std::move(url_path)), local_path_(std::move(local_path)), fd_(fd), size_(size) {}

FileEntry::~FileEntry() { close(fd_); }

// The lock is held for the whole computation, so a second caller waits for the result instead of
// reading the file again. Failures are not remembered: md5_ stays empty and the next call tries
// again.
std::string FileEntry::Md5() const {
  std::lock_guard<std::mutex> lock(md5_mutex_);
  if (!md5_.empty()) return md5_;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return "";
  }
  std::vector<char> buf(1 << 20);
  uint64_t pos = 0;
  bool ok = true;
  while (pos < size_) {
    ssize_t r = pread(fd_, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - pos)),
                      static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    // An end before size_ means the file has shrunk since it was opened, and counts as an error
    // just like a failed read.
    if (r <= 0) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(r));
    pos += static_cast<uint64_t>(r);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = EVP_DigestFinal_ex(ctx, md, &len) == 1 && ok;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned i = 0; i < len; ++i) {
    md5_.push_back(hex[md[i] >> 4]);
    md5_.push_back(hex[md[i] & 15]);
  }
  return md5_;
}

std::shared_ptr<const FileEntry> FileStore::Open(const std::string& url_path, const cJSON* spec,
                                                 std::string* error) const {
  if (!cJSON_IsObject(spec)) {
    *error = "file " + url_path + ": expected an object";
    return nullptr;
  }
  for (const cJSON* item = spec->child; item; item = item->next) {
    std::string key = item->string;
    if (key != "size" && key != "seed" && key != "path" && key != "text") {
      *error = "file " + url_path + ": unknown key \"" + key + "\"";
      return nullptr;
    }
  }
  const cJSON* size = cJSON_GetObjectItemCaseSensitive(spec, "size");
  const cJSON* seed = cJSON_GetObjectItemCaseSensitive(spec, "seed");
  const cJSON* path = cJSON_GetObjectItemCaseSensitive(spec, "path");
  const cJSON* text = cJSON_GetObjectItemCaseSensitive(spec, "text");
  // Each comparison adds 0 or 1, so the sum is the number of content sources given. The seed is
  // not a source and is not counted.
  if ((size != nullptr) + (path != nullptr) + (text != nullptr) != 1) {
    *error = "file " + url_path + ": give exactly one of \"size\", \"path\", \"text\"";
    return nullptr;
  }
  std::string local;
  if (path) {
    if (!cJSON_IsString(path)) {
      *error = "file " + url_path + ": \"path\" must be a string";
      return nullptr;
    }
    local = path->valuestring;
  } else {
    if (!MakeFolders(cache_dir_)) {
      *error = "cannot create the cache folder " + cache_dir_ + ": " + std::strerror(errno);
      return nullptr;
    }
    std::function<bool(int)> fill;
    int64_t expected = -1;
    if (text) {
      if (!cJSON_IsString(text)) {
        *error = "file " + url_path + ": \"text\" must be a string";
        return nullptr;
      }
      std::string content = text->valuestring;
      // Naming by content lets equal texts share one cache file and gives a changed text a new
      // one.
      local = cache_dir_ + "/text-" + HexMd5(content) + ".bin";
      expected = static_cast<int64_t>(content.size());
      fill = [content](int fd) { return WriteFully(fd, content.data(), content.size()); };
    } else {
      // A wrong type becomes -1 and so fails the same check as a negative number.
      double n = cJSON_IsNumber(size) ? size->valuedouble : -1;
      double s = seed ? (cJSON_IsNumber(seed) ? seed->valuedouble : -1) : 1;
      // JSON numbers arrive as doubles. Casting to an integer and back exposes fractions: 2.5
      // becomes 2 and differs. The limit 1e15 is below 2^53, so each accepted size is exact.
      if (n < 0 || n > 1e15 || n != static_cast<double>(static_cast<uint64_t>(n)) || s < 0 ||
          s != static_cast<double>(static_cast<uint64_t>(s))) {
        *error = "file " + url_path + ": \"size\" and \"seed\" must be whole numbers >= 0";
        return nullptr;
      }
      uint64_t bytes = static_cast<uint64_t>(n), sd = static_cast<uint64_t>(s);
      // Seed and size fully determine the content, so they are enough for a name. The v1 part
      // separates files made by a different generator.
      local = cache_dir_ + "/gen-v1-" + std::to_string(sd) + "-" + std::to_string(bytes) + ".bin";
      expected = static_cast<int64_t>(bytes);
      fill = [sd, bytes](int fd) { return WriteGenerated(fd, sd, bytes); };
    }
    struct stat st {};
    // A cached file is accepted by its size alone, without reading it. This depends on the name
    // fixing the content and on files appearing only through rename().
    bool present = stat(local.c_str(), &st) == 0 && st.st_size == expected;
    if (!present && !CreateAtomically(local, fill, error)) return nullptr;
  }
  int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The regular-file test is needed because a folder can also be opened read-only. Taking the size
  // from the open descriptor ties it to the very file that will be sent.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "file " + url_path + ": cannot open " + local + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return std::make_shared<FileEntry>(url_path, local, fd, static_cast<uint64_t>(st.st_size));
}

// Opens everything into a local map first, so one bad entry leaves files_ unchanged and lookups
// are not held up by file creation. Paths absent from the new section keep their entries.
bool FileStore::Load(const cJSON* files, std::string* error) {
  if (!cJSON_IsObject(files)) {
    *error = "\"files\" must be an object";
    return false;
  }
  std::map<std::string, std::shared_ptr<const FileEntry>> loaded;
  for (const cJSON* item = files->child; item; item = item->next) {
    // A missing leading slash is added, so "a.bin" and "/a.bin" are the same path, and the later
    // of the two wins.
    std::string url_path = item->string[0] == '/' ? std::string() : std::string("/");
    url_path.append(item->string);
    auto entry = Open(url_path, item, error);
    if (!entry) return false;
    loaded[url_path] = std::move(entry);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [k, v] : loaded) files_[k] = std::move(v);
  return true;
}

std::shared_ptr<const FileEntry> FileStore::Find(const std::string& url_path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(url_path);
  return it == files_.end() ? nullptr : it->second;
}

// Works on a copy of the map because Md5 may read whole files, and Find must not wait for that.
// The caller owns the returned object and frees it with cJSON_Delete.
cJSON* FileStore::Describe(bool with_md5) const {
  std::map<std::string, std::shared_ptr<const FileEntry>> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = files_;
  }
  cJSON* out = cJSON_CreateObject();
  for (const auto& [url_path, entry] : copy) {
    cJSON* o = cJSON_AddObjectToObject(out, url_path.c_str());
    cJSON_AddNumberToObject(o, "size", static_cast<double>(entry->size()));
    cJSON_AddStringToObject(o, "file", entry->local_path().c_str());
    if (with_md5) cJSON_AddStringToObject(o, "md5", entry->Md5().c_str());
  }
  return out;
}

}  // namespace vsim
