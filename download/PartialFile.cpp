/*
 * Keeps an unfinished download on disk so that it can be resumed: the file's own bytes come first,
 * then a table of segment records, then the record count. Creation reserves the whole length at
 * once, and saving or loading the table demands exactly that length, so remote size and segment
 * count must stay the same between the two. One validity check guards both directions. The
 * server's ETag and Last-Modified go to a small text file beside it, which creation deletes, so
 * they have to be written after the partial file is created.
 */
#include "download/PartialFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/log/CSimpleLog.h"

namespace {

// Lowest byte first whatever the machine's byte order: 0x0102 in 4 bytes becomes 02 01 00 00.
void PutLe(char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t GetLe(const char* p, int bytes) {
  uint64_t v = 0;
  // Without the unsigned char step a byte of 0x80 or more could be sign-extended and set all the
  // higher bits.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Carries on after short writes and signals. The offset is passed explicitly, so the descriptor's
// own position is neither used nor moved. On false, part of the data may already be written.
bool WriteAllAt(int fd, const char* data, size_t size, int64_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

std::string PartialFilePath(const std::string& targetPath) { return targetPath + ".~P2S"; }

// The length depends on the segment count too, so a file made for 4 segments is refused when it is
// read back for 5.
int64_t PartialFileSize(int64_t remoteSize, int segments) {
  return remoteSize + kSegmentRecordBytes * segments + 4;
}

std::string EncodeSegmentTable(const std::vector<SegmentRecord>& records) {
  std::string out(records.size() * kSegmentRecordBytes + 4, '\0');
  char* p = out.data();
  for (const SegmentRecord& r : records) {
    PutLe(p, static_cast<uint64_t>(r.start), 8);
    PutLe(p + 8, static_cast<uint64_t>(r.length), 8);
    PutLe(p + 16, static_cast<uint64_t>(r.downloaded), 8);
    p += kSegmentRecordBytes;
  }
  PutLe(p, records.size(), 4);
  return out;
}

// The records must tile the file: lengths that add up to remoteSize without overlapping leave no
// gap. For size 100, {0, 60} and {50, 40} add up to 100 but overlap, since 60 > 50, and are
// refused.
bool IsValidSegmentTable(const std::vector<SegmentRecord>& records, int64_t remoteSize) {
  if (records.empty() || records.size() > static_cast<size_t>(kMaxSegments) || remoteSize < 0) return false;
  int64_t sum = 0;
  for (const SegmentRecord& r : records) {
    if (r.start < 0 || r.length < 0 || r.downloaded < 0 || r.downloaded > r.length) return false;
    // Compared by subtraction because start + length could overflow with values read from a
    // damaged table.
    if (r.start > remoteSize || r.length > remoteSize - r.start) return false;
    sum += r.length;  // at most 63 * remoteSize: no overflow for any real size
    if (sum > remoteSize) return false;
  }
  if (sum != remoteSize) return false;
  std::vector<SegmentRecord> sorted;
  for (const SegmentRecord& r : records) {
    // Empty records are legal unused slots whose start means nothing; kept in, {50, 0} would seem
    // to overlap {0, 100}.
    if (r.length > 0) sorted.push_back(r);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const SegmentRecord& a, const SegmentRecord& b) { return a.start < b.start; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].start + sorted[i - 1].length > sorted[i].start) return false;
  }
  return true;
}

// Leaves *out untouched unless the whole table is valid. Fields with the top bit set turn negative
// in the cast and are refused by IsValidSegmentTable.
bool DecodeSegmentTable(std::string_view tail, int segments, int64_t remoteSize, std::vector<SegmentRecord>* out) {
  if (segments < 1 || segments > kMaxSegments) return false;
  if (tail.size() != static_cast<size_t>(segments * kSegmentRecordBytes + 4)) return false;
  const uint64_t count = GetLe(tail.data() + tail.size() - 4, 4);
  if (count != static_cast<uint64_t>(segments)) return false;
  std::vector<SegmentRecord> records(static_cast<size_t>(segments));
  for (int i = 0; i < segments; ++i) {
    const char* p = tail.data() + i * kSegmentRecordBytes;
    records[static_cast<size_t>(i)] = {static_cast<int64_t>(GetLe(p, 8)), static_cast<int64_t>(GetLe(p + 8, 8)),
                                       static_cast<int64_t>(GetLe(p + 16, 8))};
  }
  if (!IsValidSegmentTable(records, remoteSize)) return false;
  *out = std::move(records);
  return true;
}

// Folds ranges already written (done) into the table without changing the number of records. With
// owned {40, 60, 10} and {0, 0, 0} and done {0, 40, 40}, the run 0 to 40 joins the first record,
// giving {0, 100, 50}, and the second stays empty.
std::vector<SegmentRecord> CoverSegmentTable(const std::vector<SegmentRecord>& owned,
                                             std::vector<SegmentRecord> done) {
  if (done.empty()) return owned;
  std::vector<SegmentRecord> out = owned;
  // A complete record needs no connection any more: its bytes join the
  // done ranges and its slot may carry a range of its own.
  std::vector<size_t> free;
  std::vector<size_t> active;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].length > 0 && out[i].downloaded < out[i].length) {
      active.push_back(i);
      continue;
    }
    if (out[i].length > 0) done.push_back({out[i].start, out[i].length, out[i].length});
    free.push_back(i);
  }
  // Runs are joined only with the last one found, so the ranges must come in ascending order.
  std::sort(done.begin(), done.end(), [](const SegmentRecord& a, const SegmentRecord& b) { return a.start < b.start; });
  // Contiguous done ranges as runs.
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (const SegmentRecord& r : done) {
    if (r.length <= 0) continue;
    if (!runs.empty() && runs.back().second == r.start) {
      runs.back().second += r.length;
    } else {
      runs.emplace_back(r.start, r.start + r.length);
    }
  }
  size_t nextFree = 0;
  for (const auto& [from, to] : runs) {
    const int64_t n = to - from;
    // The written prefix of the record that follows it ...
    SegmentRecord* after = nullptr;
    SegmentRecord* before = nullptr;
    for (size_t i : active) {
      if (out[i].start == to) after = &out[i];
      if (out[i].start + out[i].length == from) before = &out[i];
    }
    // Growing the following record downwards keeps its written bytes one unbroken prefix, which is
    // all that downloaded can express. For the last case, {0, 50, 20} before a run 50 to 80
    // becomes {0, 80, 20}, and those 30 bytes count as still to be fetched.
    if (after) {
      after->start = from;
      after->length += n;
      after->downloaded += n;
    } else if (nextFree < free.size()) {
      // ... else a record of its own (a run at the end of the file) ...
      out[free[nextFree++]] = {from, n, n};
    } else if (before) {
      // ... else part of the record before it, counted as not written.
      before->length += n;
    }
  }
  // Completed records whose bytes moved into a run must be blanked, or their range would be
  // counted twice. The slots themselves stay, as the file's length depends on their number.
  for (; nextFree < free.size(); ++nextFree) out[free[nextFree]] = {0, 0, 0};
  return out;
}

// "a.zip.~P2S" gives "a.zip.~P2V"; a path without the suffix gets ".~P2V" appended.
std::string ValidatorsFilePath(const std::string& partialPath) {
  const std::string suffix = ".~P2S";
  if (partialPath.size() >= suffix.size() &&
      partialPath.compare(partialPath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return partialPath.substr(0, partialPath.size() - 1) + "V";
  }
  return partialPath + ".~P2V";
}

// Values with a line break are refused because the file is read back line by line, and a break
// would start a line of its own.
bool WriteValidators(const std::string& partialPath, const std::string& etag, const std::string& lastModified) {
  if (partialPath.empty() || etag.find_first_of("\r\n") != std::string::npos ||
      lastModified.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  const std::string path = ValidatorsFilePath(partialPath);
  // Removing the old file first lets O_EXCL insist on a new one, so nothing is written through an
  // existing file or link.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    QLOG_WARN("write download validators, open file=[%s] failed! error=[%d].", path.c_str(), errno);
    return false;
  }
  const std::string text = "ETag: " + etag + "\nLast-Modified: " + lastModified + "\n";
  const bool ok = WriteAllAt(fd, text.data(), text.size(), 0);
  // close comes first in the condition so that it runs even after a failed write; it may also
  // report a write error itself. A half-written file is not kept.
  if (close(fd) != 0 || !ok) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

// Both lines must be present, though their values may be empty. The outputs may already be changed
// when this returns false, so use them only on true.
bool ReadValidators(const std::string& partialPath, std::string* etag, std::string* lastModified) {
  const std::string path = ValidatorsFilePath(partialPath);
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test then refuses.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The extra byte reveals a file over the limit: it reads as kMaxValidatorsFile + 1 bytes and is
  // refused instead of being cut short unnoticed.
  char buf[kMaxValidatorsFile + 1];
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, buf, sizeof buf, 0) : -1;
  close(fd);
  if (n < 0 || n > static_cast<ssize_t>(kMaxValidatorsFile)) return false;
  const std::string_view text(buf, static_cast<size_t>(n));
  bool haveEtag = false, haveDate = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    // Each line is written with its newline, so a last line without one means the file was cut
    // off.
    if (eol == std::string_view::npos) return false;
    const std::string_view line = text.substr(pos, eol - pos);
    if (line.substr(0, 6) == "ETag: ") {
      *etag = std::string(line.substr(6));
      haveEtag = true;
    } else if (line.substr(0, 15) == "Last-Modified: ") {
      *lastModified = std::string(line.substr(15));
      haveDate = true;
    }
    pos = eol + 1;
  }
  return haveEtag && haveDate;
}

void RemovePartialFile(const std::string& partialPath) {
  if (partialPath.empty()) return;
  unlink(partialPath.c_str());
  unlink(ValidatorsFilePath(partialPath).c_str());
}

// Replaces whatever stands at path with a file of size bytes and closes it again. *error receives
// the errno value, or 0 on success and for an empty path.
PartialFileCreation CreatePartialFile(const std::string& path, int64_t size, int* error) {
  if (error) *error = 0;
  if (path.empty()) return kPartialEmptyPath;
  // The validators of an earlier partial file belong to it.
  unlink(ValidatorsFilePath(path).c_str());
  struct stat st {};
  // lstat looks at a link itself, so even a dangling link is found and removed, not its target.
  if (lstat(path.c_str(), &st) == 0 && unlink(path.c_str()) != 0) {
    QLOG_WARN("before create, delete file=[%s], error=[%d].", path.c_str(), errno);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : 0;
  QLOG_INFO("create file=[%s], hFile=[%d], error=[%d].", path.c_str(), fd, err);
  // The old file could not be removed, so it is reused. Cutting it to 0 drops its bytes, including
  // any old segment table.
  if (fd < 0 && err == EEXIST) {
    fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    err = fd < 0 ? errno : 0;
    QLOG_INFO("open file=[%s] for write, hFile=[%d], error=[%d].", path.c_str(), fd, err);
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    if (error) *error = err;
    if (err == EEXIST || err == ELOOP) unlink(path.c_str());
    return kPartialNotCreated;
  }
  PartialFileCreation result = kPartialCreated;
  if (size < 0) {
    result = kPartialNoSpace;
    err = EINVAL;
  } else if (size > 0) {
    // Reserving the space now makes a full disk show up before any transfer. The call returns its
    // error instead of setting errno, and rejects a length of 0, hence the size > 0 branch. The
    // reserved bytes read as zeros, so the record count is 0 until a table is saved.
    int r = posix_fallocate(fd, 0, size);
    if (r == ENOSPC || r == EFBIG || r == EDQUOT) {
      result = kPartialNoSpace;
      err = r;
    } else if (r != 0) {
      result = kPartialNotCreated;
      err = r;
    }
  }
  // A close error counts only when nothing failed earlier, so the first cause is the one reported.
  if (close(fd) != 0 && result == kPartialCreated) {
    result = kPartialNotCreated;
    err = errno;
  }
  if (result != kPartialCreated) unlink(path.c_str());
  if (error) *error = err;
  return result;
}

// The descriptor stays open and belongs to the caller. The exact length is required so that the
// table lands in its reserved place and never extends a file of another size.
bool WriteSegmentTable(int fd, int64_t remoteSize, const std::vector<SegmentRecord>& records) {
  if (fd < 0 || !IsValidSegmentTable(records, remoteSize)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size != PartialFileSize(remoteSize, static_cast<int>(records.size()))) {
    return false;
  }
  const std::string table = EncodeSegmentTable(records);
  return WriteAllAt(fd, table.data(), table.size(), remoteSize);
}

// Fills *out only when it returns true; segments must be the count the file was created with.
bool ReadSegmentTable(const std::string& path, int64_t remoteSize, int segments, std::vector<SegmentRecord>* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    QLOG_ERROR("read download info, open file failed!");
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QLOG_ERROR("read download info, get file size failed!");
  } else if (segments < 1 || segments > kMaxSegments || remoteSize < 0 ||
             st.st_size != PartialFileSize(remoteSize, segments)) {
    QLOG_WARN("read download info, size=[%lld] does not fit the segment table.", static_cast<long long>(st.st_size));
  } else {
    std::string tail(static_cast<size_t>(segments * kSegmentRecordBytes + 4), '\0');
    ssize_t n = pread(fd, tail.data(), tail.size(), remoteSize);
    // Copying before the length check is harmless, as tail starts zero-filled and a short or
    // failed read leaves defined bytes.
    char countBytes[4];
    std::memcpy(countBytes, tail.data() + tail.size() - 4, 4);
    if (n != static_cast<ssize_t>(tail.size())) {
      QLOG_ERROR("read download info, read info failed! read_size=[%d]", static_cast<int>(n));
    } else if (GetLe(countBytes, 4) == 0 || GetLe(countBytes, 4) > static_cast<uint64_t>(kMaxSegments)) {
      // never saved, or not a table of ours
    } else if (!DecodeSegmentTable(tail, segments, remoteSize, out)) {
      QLOG_WARN("read download info, segment table invalid, count=[%u].",
                static_cast<unsigned>(GetLe(countBytes, 4)));
    } else {
      ok = true;
    }
  }
  close(fd);
  return ok;
}
