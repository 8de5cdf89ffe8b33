// Decoder of an HTTP/1.1 chunked body ("Transfer-Encoding: chunked") as a
// pure function over the bytes as they arrive: hexadecimal size lines
// (extensions after ";" skipped), the data of each chunk, the CR LF after
// it, the last chunk of size 0 and the trailer lines up to the blank line.
// The data bytes are moved to the front of the buffer they arrived in, so a
// receive buffer is decoded in place without a copy; any split of the input
// gives the same output. No I/O, no allocation; any bytes are accepted and
// never read past the given length (the fuzz target fuzz_http_response
// feeds it garbage).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::http {

class ChunkedDecoder {
 public:
  enum class Result { kMore, kDone, kError };

  // Longest size line (digits, extensions, blanks) and the most trailer
  // bytes accepted; a chunk size above kMaxChunk is an error.
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 16384;
  static constexpr uint64_t kMaxChunk = uint64_t{1} << 52;

  // Decodes the n bytes at data: afterwards data[0, *out) holds the body
  // bytes they carried. kDone once the last chunk and the trailer have been
  // read (bytes after that are ignored and not counted), kError for a
  // malformed body (then and afterwards *out is 0), else kMore.
  Result Decode(char* data, size_t n, size_t* out);

  bool Done() const { return phase_ == Phase::kDone; }
  bool Failed() const { return phase_ == Phase::kError; }
  // Back to the start of a body.
  void Reset() { *this = ChunkedDecoder(); }

 private:
  enum class Phase { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailerStart, kTrailerLine, kEndLf,
                     kDone, kError };
  Phase phase_ = Phase::kSize;
  uint64_t size_ = 0;  // the size being read, then the bytes left of the chunk
  bool digits_ = false;
  size_t lineBytes_ = 0;
  size_t trailerBytes_ = 0;
};

}  // namespace qel::http
