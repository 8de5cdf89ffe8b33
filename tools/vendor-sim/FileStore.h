// The files the simulated services serve, by URL path. Thread-safe.
//
// Scenario section "files": an object from URL path to a description:
//   {"size": N, "seed": S}   N bytes of generated content (seed default 1)
//   {"path": "/abs/file"}    a real file, served as it is
//   {"text": "..."}          the given text
// Generated content is a pure function of (seed, size): byte i is byte i%8
// (little-endian) of Mix(seed + (i/8 + 1) * 0x9E3779B97F4A7C15), Mix being
// the splitmix64 finaliser. It is written once into the cache folder as
// "gen-v1-<seed>-<size>.bin" (atomically, so parallel simulators may share
// the folder) and then sent from there with sendfile().
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vsim {

class FileEntry {
 public:
  FileEntry(std::string url_path, std::string local_path, int fd, uint64_t size);
  ~FileEntry();
  FileEntry(const FileEntry&) = delete;
  FileEntry& operator=(const FileEntry&) = delete;

  const std::string& url_path() const { return url_path_; }
  const std::string& local_path() const { return local_path_; }
  int fd() const { return fd_; }  // read-only, close-on-exec, owned
  uint64_t size() const { return size_; }
  // Upper-case hex MD5 of the content, computed on first use; empty on a read error.
  std::string Md5() const;

 private:
  std::string url_path_, local_path_;
  int fd_;
  uint64_t size_;
  mutable std::mutex md5_mutex_;
  mutable std::string md5_;  // guarded by md5_mutex_
};

class FileStore {
 public:
  explicit FileStore(std::string cache_dir) : cache_dir_(std::move(cache_dir)) {}

  // Adds or replaces the files of a "files" section; nothing changes on an error.
  bool Load(const cJSON* files, std::string* error);
  // The file served at this (decoded) URL path, or null.
  std::shared_ptr<const FileEntry> Find(const std::string& url_path) const;
  // {"<url path>": {"size": N, "file": "<local path>"[, "md5": "..."]}, ...}
  cJSON* Describe(bool with_md5) const;

 private:
  std::shared_ptr<const FileEntry> Open(const std::string& url_path, const cJSON* spec, std::string* error) const;

  std::string cache_dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const FileEntry>> files_;  // guarded by mutex_
};

// Writes `size` bytes of generated content for `seed` to the file `fd`.
bool WriteGenerated(int fd, uint64_t seed, uint64_t size);

}  // namespace vsim
