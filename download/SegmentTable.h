// The segments of one download: the ranges an attempt's connections start
// with (the table of a resumed partial file, or an even split), the
// takeover rule that gives a connection which completed its segment part of
// another's remainder, and the complete ranges no connection owns any more,
// which the saved table must still cover (download/PartialFile.h).
//
// Bookkeeping only: CDownloadManager reads its connections into Slots,
// applies the plans to them and decides when the table is saved. One thread
// (the download's main thread) uses an object; the static functions are pure.
#pragma once

#include <cstdint>
#include <vector>

#include "download/PartialFile.h"

class SegmentTable {
 public:
  // A connection's segment as the takeover rule sees it.
  struct Slot {
    int64_t start = 0;
    int64_t length = 0;     // -1: to the end of a body of unknown length
    int64_t remaining = 0;  // bytes of the segment not yet received
    bool running = false;   // its worker is receiving
    bool finished = false;  // its segment is complete
  };
  // Where a connection that completed its segment takes over part of a
  // donor's: the last half of what the donor still misses when its worker
  // runs (nothing under kMinSplitRemainder bytes), all of it when it does not.
  struct SharePlan {
    bool split = false;
    int64_t start = 0;   // first byte taken over
    int64_t length = 0;  // bytes taken over
  };
  struct Takeover {
    int donor = -1;  // -1: no takeover
    SharePlan share;
  };
  // A running donor keeps a remainder this small to itself.
  static constexpr int64_t kMinSplitRemainder = 102400;

  // The even split: S / N bytes each, segment 0 also the remainder.
  static std::vector<SegmentRecord> Split(int64_t size, int count);
  static SharePlan PlanShare(int64_t donorStart, int64_t donorLength, int64_t donorRemaining, bool donorRunning);
  // The donor for slot `taker`: the first other slot whose worker stopped
  // before its segment was complete (it is not coming back for its bytes),
  // else the one with the largest remainder; -1 when none has bytes left.
  // *remaining receives the donor's remainder.
  static int ChooseDonor(const std::vector<Slot>& slots, int taker, int64_t* remaining);
  // What slot `taker`, whose segment is complete, takes over: nothing for a
  // single connection or an open-ended segment (a body of unknown length).
  static Takeover PlanTakeover(const std::vector<Slot>& slots, int taker);

  // The table read from a resumed partial file (one record per connection).
  void Load(std::vector<SegmentRecord> records);
  // Forgets the table: the next attempt starts afresh.
  void Clear();
  // The ranges the attempt's `count` connections start with: the loaded
  // table when it is for `count` connections and has a segment left, else an
  // even split of `size` (one open range when the size is unknown, -1).
  const std::vector<SegmentRecord>& Plan(int64_t size, int count);
  // Every connection started on its range: the partial file's table may be
  // saved from now on (a loaded table may be saved at once).
  void MarkStarted(int count) { count_ = count; }
  bool Saveable() const { return count_ != 0; }

  // A new attempt: no connection has retired a range yet.
  void BeginAttempt() { done_.clear(); }
  // A connection gives up its completed segment for another range.
  void Retire(const SegmentRecord& completed);
  // The ranges retired in this attempt.
  const std::vector<SegmentRecord>& Retired() const { return done_; }
  // The table to save: the connections' segments (`owned`, by index) with
  // the retired ranges folded in (CoverSegmentTable).
  std::vector<SegmentRecord> Cover(const std::vector<SegmentRecord>& owned) const;

 private:
  // The loaded table is for `count` connections and has a segment left.
  bool IsUsable(int count) const;

  std::vector<SegmentRecord> table_;
  int count_ = 0;  // connections the table was loaded or started for; 0: none
  std::vector<SegmentRecord> done_;
};
