// The skin archive: a zip held in memory (libzip reading from the buffer),
// from which "skin.xml" and the images are read. Entries are refused by
// their declared size before anything is inflated, and what is inflated
// never exceeds that size, so a zip bomb costs nothing. Each problem gets
// one log line. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/Mutex.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace qel::ui {

class CSkinArchive {
 public:
  struct Limits {
    uint64_t maxEntryBytes = 8u << 20;   // one inflated entry
    uint64_t maxTotalBytes = 48u << 20;  // everything inflated over the archive's life
    uint64_t maxEntries = 1024;
  };

  // nullptr (and one log line) when the bytes are empty or not a zip.
  static std::unique_ptr<CSkinArchive> Open(std::string bytes, Limits limits);
  static std::unique_ptr<CSkinArchive> Open(std::string bytes) { return Open(std::move(bytes), Limits{}); }
  ~CSkinArchive();
  CSkinArchive(const CSkinArchive&) = delete;
  CSkinArchive& operator=(const CSkinArchive&) = delete;

  bool Contains(std::string_view name) const;
  // The inflated entry. False when it is missing (not logged: the caller
  // knows what it was for), or too large, damaged or encrypted (one log line).
  bool Read(std::string_view name, std::string* out) const;
  uint64_t EntryCount() const { return entries_; }

 private:
  CSkinArchive(std::string bytes, Limits limits);

  const std::string bytes_;  // the buffer libzip reads from
  const Limits limits_;
  mutable qel::Mutex mu_;
  zip_t* zip_ GUARDED_BY(mu_) = nullptr;
  uint64_t entries_ = 0;
  mutable uint64_t inflated_ GUARDED_BY(mu_) = 0;
};

}  // namespace qel::ui
