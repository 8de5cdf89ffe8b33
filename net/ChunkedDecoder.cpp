/*
 * Walks a chunked body through a state machine, one byte per step except for chunk data, which
 * moves as a block to the front of the caller's buffer. The phase, the bytes left of the chunk and
 * the line and trailer counters live in the object, so a body may be split between calls at any
 * byte. A finished or failed body consumes nothing more until Reset.
 */
#include "net/ChunkedDecoder.h"

#include <cstring>

namespace qel::http {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::Decode(char* data, size_t n, size_t* out) {
  size_t w = 0;  // write position: never ahead of the read position i
  size_t i = 0;
  while (i < n && phase_ != Phase::kDone && phase_ != Phase::kError) {
    const char c = data[i];
    switch (phase_) {
      case Phase::kData: {
        const size_t take = static_cast<size_t>(size_ < n - i ? size_ : n - i);
        // The two ranges can overlap, so memcpy would not do; the gap being closed is the framing
        // skipped so far.
        if (w != i) std::memmove(data + w, data + i, take);
        w += take;
        i += take;
        size_ -= take;
        if (size_ == 0) phase_ = Phase::kDataCr;
        // Bypasses the ++i below, since i already stands past the block.
        continue;
      }
      case Phase::kSize: {
        const int h = Hex(c);
        if (h >= 0) {
          // Tested before the multiplication, so size_ * 16 cannot wrap around.
          if (size_ > (kMaxChunk >> 4)) {
            phase_ = Phase::kError;
            break;
          }
          size_ = size_ * 16 + static_cast<uint64_t>(h);
          digits_ = true;
        } else if (digits_ && (c == ';' || c == ' ' || c == '\t')) {
          phase_ = Phase::kExtension;
        } else if (digits_ && c == '\r') {
          phase_ = Phase::kSizeLf;
        } else {
          phase_ = Phase::kError;
        }
        if (++lineBytes_ > kMaxLine) phase_ = Phase::kError;
        break;
      }
      case Phase::kExtension:
        if (c == '\r') {
          phase_ = Phase::kSizeLf;
        } else if (c == '\n' || ++lineBytes_ > kMaxLine) {
          phase_ = Phase::kError;
        }
        break;
      case Phase::kSizeLf:
        if (c != '\n') {
          phase_ = Phase::kError;
          break;
        }
        lineBytes_ = 0;
        digits_ = false;
        phase_ = size_ == 0 ? Phase::kTrailerStart : Phase::kData;
        break;
      case Phase::kDataCr:
        phase_ = c == '\r' ? Phase::kDataLf : Phase::kError;
        break;
      case Phase::kDataLf:
        // size_ was counted down to 0 with the data, so the next size line starts from zero.
        phase_ = c == '\n' ? Phase::kSize : Phase::kError;
        break;
      case Phase::kTrailerStart:
        phase_ = c == '\r' ? Phase::kEndLf : Phase::kTrailerLine;
        if (c == '\n') phase_ = Phase::kError;
        break;
      case Phase::kTrailerLine:
        if (c == '\n') phase_ = Phase::kTrailerStart;
        break;
      case Phase::kEndLf:
        phase_ = c == '\n' ? Phase::kDone : Phase::kError;
        break;
      case Phase::kDone:
      case Phase::kError:
        break;
    }
    // Counts by the phase just entered: in "0\r\n\r\n" the first LF and the second CR make 2, and
    // the last LF is not counted.
    if ((phase_ == Phase::kTrailerStart || phase_ == Phase::kTrailerLine || phase_ == Phase::kEndLf) &&
        ++trailerBytes_ > kMaxTrailer) {
      phase_ = Phase::kError;
    }
    ++i;
  }
  if (phase_ == Phase::kError) {
    *out = 0;
    return Result::kError;
  }
  *out = w;
  return phase_ == Phase::kDone ? Result::kDone : Result::kMore;
}

}  // namespace qel::http
