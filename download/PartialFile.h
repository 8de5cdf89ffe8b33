// The partial file of a download: target path + ".~P2S", holding the file's
// bytes at their own offsets and, at its end, the segment table that lets an
// interrupted download resume.
//
// Layout for a file of S bytes and N segments (1 <= N <= 63), little-endian:
//   [0, S)                      data; ranges not yet downloaded hold zeros
//   S + 24*i      int64  start  first byte of segment i
//   S + 24*i + 8  int64  length bytes segment i must deliver
//   S + 24*i + 16 int64  downloaded  bytes of segment i already written
//   S + 24*N      uint32 count  N
// Total S + 24*N + 4 bytes. A download whose server serves no byte ranges, or
// whose size is unknown, has a partial file with data only.
//
// The functions here are stateless and thread-safe; CDownloadManager decides
// when each runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SegmentRecord {
  int64_t start = 0;
  int64_t length = 0;
  int64_t downloaded = 0;
  bool operator==(const SegmentRecord&) const = default;
};

constexpr int kMaxSegments = 63;
constexpr int64_t kSegmentRecordBytes = 24;

// target + ".~P2S".
std::string PartialFilePath(const std::string& targetPath);

// S + 24*n + 4: the size of a partial file with a segment table.
int64_t PartialFileSize(int64_t remoteSize, int segments);

// The table as stored: the records, then the count (24*n + 4 bytes).
std::string EncodeSegmentTable(const std::vector<SegmentRecord>& records);

// A table that may be resumed into a file of remoteSize bytes: 1 to 63
// records, each with start >= 0, 0 <= downloaded <= length and
// start + length <= remoteSize, no two overlapping, lengths summing to
// remoteSize (so every byte belongs to exactly one segment).
[[nodiscard]] bool IsValidSegmentTable(const std::vector<SegmentRecord>& records, int64_t remoteSize);

// Reads the table of a partial file's tail: the last 24*segments + 4 bytes.
// False unless the count equals segments and the records form a valid table
// for remoteSize.
[[nodiscard]] bool DecodeSegmentTable(std::string_view tail, int segments, int64_t remoteSize,
                                      std::vector<SegmentRecord>* out);

// The table to store for segments whose connections own `owned` (one record
// per connection, in connection order) while the ranges of `done` (complete,
// owned by no connection any more, e.g. the old segment of a connection that
// took over part of another) also belong to the file. Complete owned
// records count as done ranges too (their connections need them no more).
// Each run of done ranges is joined to the record that follows it as part
// of its downloaded prefix; a run that no record follows (at the end of the
// file) takes the slot of a complete or empty record as a complete record
// of its own, or, without such a slot, joins the record before it as not
// downloaded. Unused slots become empty records. The result never claims
// more bytes than `owned` and `done` do.
std::vector<SegmentRecord> CoverSegmentTable(const std::vector<SegmentRecord>& owned,
                                             std::vector<SegmentRecord> done);

// Beside the partial file, a small text file keeps the validators the
// server gave for the file when the partial file was made ("ETag: ...\n"
// and "Last-Modified: ...\n", either value possibly empty), so that a later
// resume can tell that the server's file changed. Named like the partial
// file with ".~P2V" instead of ".~P2S"; it goes with the partial file.
constexpr size_t kMaxValidatorsFile = 4096;
std::string ValidatorsFilePath(const std::string& partialPath);
// Replaces the validators file; false when it cannot be written (or a value
// holds a line break).
bool WriteValidators(const std::string& partialPath, const std::string& etag, const std::string& lastModified);
// False when there is no well-formed validators file.
[[nodiscard]] bool ReadValidators(const std::string& partialPath, std::string* etag, std::string* lastModified);
// Deletes the partial file and its validators file.
void RemovePartialFile(const std::string& partialPath);

// CreatePartialFile's result codes.
enum PartialFileCreation : int {
  kPartialCreated = 0,
  kPartialNotCreated = 1,  // not created or not positioned
  kPartialNoSpace = 2,     // not enough space (the disk is full), or a negative size
  kPartialEmptyPath = 3,
};

// Creates the partial file anew with `size` bytes of zeros (space reserved
// with posix_fallocate), removing the validators file of an earlier one.
// *error gets errno. A failure leaves no file behind.
[[nodiscard]] PartialFileCreation CreatePartialFile(const std::string& path, int64_t size, int* error);

// Writes the table at offset remoteSize of the open partial file, after
// checking that the file is exactly PartialFileSize(remoteSize, n) long and
// the table valid. One pwrite.
[[nodiscard]] bool WriteSegmentTable(int fd, int64_t remoteSize, const std::vector<SegmentRecord>& records);

// Reads the table of the partial file at path, made for `segments` segments
// of a file of remoteSize bytes. False (with the matching log line) when
// the file cannot be read, its size is not PartialFileSize(remoteSize,
// segments), or the table is not valid for it.
[[nodiscard]] bool ReadSegmentTable(const std::string& path, int64_t remoteSize, int segments,
                                    std::vector<SegmentRecord>* out);
