/*
 * Opens a zip from a memory buffer and hands out single entries as strings, within fixed limits.
 * Open moves the bytes into the object, lets libzip read from there and checks the entry count;
 * Contains and Read then look entries up by name. One mutex covers the libzip handle and the
 * running total of inflated bytes, so reads from several threads take turns.
 */
#include "ui/toolkit/CSkinArchive.h"

#include <zip.h>

#include "app/log/CSimpleLog.h"
#include "platform/base/Mutex.h"

namespace qel::ui {

CSkinArchive::CSkinArchive(std::string bytes, Limits limits) : bytes_(std::move(bytes)), limits_(limits) {}

// The handle is discarded here, before the member bytes_ it reads from is destroyed.
CSkinArchive::~CSkinArchive() {
  if (zip_) zip_discard(zip_);
}

std::unique_ptr<CSkinArchive> CSkinArchive::Open(std::string bytes, Limits limits) {
  if (bytes.empty()) {
    QLOG_WARN("skin: the archive is empty.");
    return nullptr;
  }
  std::unique_ptr<CSkinArchive> a(new CSkinArchive(std::move(bytes), limits));
  // Declared after the archive, so on an early return the mutex is released before the archive
  // that holds it is deleted.
  qel::MutexLock lock(a->mu_);  // nobody else has the archive yet
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It is not copied either, so the pointer must be
  // taken after the bytes have moved into the object.
  zip_source_t* src = zip_source_buffer_create(a->bytes_.data(), a->bytes_.size(), 0, &error);
  if (src) {
    a->zip_ = zip_open_from_source(src, ZIP_RDONLY, &error);
    // A successful open takes over the source; only after a failure is it still ours to free.
    if (!a->zip_) zip_source_free(src);
  }
  if (!a->zip_) {
    QLOG_WARN("skin: the archive is not a readable zip (%s).", zip_error_strerror(&error));
    zip_error_fini(&error);
    return nullptr;
  }
  zip_error_fini(&error);
  zip_int64_t n = zip_get_num_entries(a->zip_, 0);
  if (n < 0 || static_cast<uint64_t>(n) > limits.maxEntries) {
    QLOG_WARN("skin: the archive holds %lld entries, more than %llu; refused.", static_cast<long long>(n),
              static_cast<unsigned long long>(limits.maxEntries));
    return nullptr;
  }
  a->entries_ = static_cast<uint64_t>(n);
  return a;
}

bool CSkinArchive::Contains(std::string_view name) const {
  qel::MutexLock lock(mu_);
  return zip_name_locate(zip_, std::string(name).c_str(), 0) >= 0;
}

bool CSkinArchive::Read(std::string_view nameView, std::string* out) const {
  std::string name(nameView);
  qel::MutexLock lock(mu_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip_, name.c_str(), 0, &st) != 0) return false;  // the caller says what was missing
  // The entry's own limit is tested first, which keeps the sum small. With the default limits six
  // entries of 8 MiB fit and a seventh is refused.
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > limits_.maxEntryBytes ||
      inflated_ + st.size > limits_.maxTotalBytes) {
    QLOG_WARN("skin: [%s] would inflate to %llu bytes, over the limit; refused.", name.c_str(),
              static_cast<unsigned long long>(st.size));
    return false;
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    QLOG_WARN("skin: [%s] is encrypted; refused.", name.c_str());
    return false;
  }
  zip_file_t* f = zip_fopen_index(zip_, st.index, 0);
  if (!f) {
    QLOG_WARN("skin: [%s] cannot be opened (%s).", name.c_str(), zip_strerror(zip_));
    return false;
  }
  std::string data(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = st.size ? zip_fread(f, data.data(), st.size) : 0;
  // One byte more than declared must not exist; libzip also checks the CRC.
  char extra;
  zip_int64_t more = zip_fread(f, &extra, 1);
  // Closed before the results are judged, so a damaged entry does not leave its file handle open.
  int closed = zip_fclose(f);
  if (got != static_cast<zip_int64_t>(st.size) || more != 0 || closed != 0) {
    QLOG_WARN("skin: [%s] is damaged; not used.", name.c_str());
    return false;
  }
  // Each successful read counts, also a repeated one of the same entry. After a failure *out is
  // left untouched.
  inflated_ += st.size;
  *out = std::move(data);
  return true;
}

}  // namespace qel::ui
