#include "download/SegmentTable.h"

#include <utility>

std::vector<SegmentRecord> SegmentTable::Split(int64_t size, int count) {
  std::vector<SegmentRecord> out;
  if (count < 1) return out;
  const int64_t each = size / count;
  int64_t start = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t length = i == 0 ? each + size % count : each;
    out.push_back({start, length, 0});
    start += length;
  }
  return out;
}

SegmentTable::SharePlan SegmentTable::PlanShare(int64_t donorStart, int64_t donorLength, int64_t donorRemaining,
                                                bool donorRunning) {
  SharePlan plan;
  if (donorRemaining <= 0 || donorLength <= 0) return plan;
  // Halving a small running remainder costs a request for less than the
  // donor receives in the meantime.
  if (donorRunning && donorRemaining < kMinSplitRemainder) return plan;
  // A running donor keeps the front half, which it is receiving; the taker
  // starts at the back so neither writes where the other will.
  const int64_t share = donorRunning ? donorRemaining / 2 : donorRemaining;
  if (share <= 0) return plan;
  plan.split = true;
  plan.start = donorStart + donorLength - share;
  plan.length = share;
  return plan;
}

int SegmentTable::ChooseDonor(const std::vector<Slot>& slots, int taker, int64_t* remaining) {
  int best = -1;
  int64_t most = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (static_cast<int>(i) == taker) continue;
    const Slot& s = slots[i];
    // A stopped, unfinished segment has nobody receiving it: it goes first
    // and whole.
    if (!s.running && !s.finished && s.remaining > 0) {
      *remaining = s.remaining;
      return static_cast<int>(i);
    }
    if (s.remaining > most) {
      most = s.remaining;
      best = static_cast<int>(i);
    }
  }
  *remaining = most;
  return best;
}

SegmentTable::Takeover SegmentTable::PlanTakeover(const std::vector<Slot>& slots, int taker) {
  Takeover t;
  if (slots.size() <= 1 || taker < 0 || taker >= static_cast<int>(slots.size())) return t;
  // An open-ended segment has no end to share from.
  if (slots[static_cast<size_t>(taker)].length == -1) return t;
  int64_t remaining = 0;
  const int donor = ChooseDonor(slots, taker, &remaining);
  if (donor < 0 || donor == taker) return t;
  const Slot& d = slots[static_cast<size_t>(donor)];
  t.share = PlanShare(d.start, d.length, remaining, d.running);
  if (t.share.split) t.donor = donor;
  return t;
}

void SegmentTable::Load(std::vector<SegmentRecord> records) {
  count_ = static_cast<int>(records.size());
  table_ = std::move(records);
}

void SegmentTable::Clear() {
  table_.clear();
  count_ = 0;
}

bool SegmentTable::IsUsable(int count) const {
  if (table_.empty() || count_ < 1 || count_ > kMaxSegments || static_cast<int>(table_.size()) != count) return false;
  for (const SegmentRecord& r : table_) {
    if (r.length > 0) return true;
  }
  return false;
}

const std::vector<SegmentRecord>& SegmentTable::Plan(int64_t size, int count) {
  if (!IsUsable(count)) {
    Clear();
    // A stated size of 0 is an empty file, complete as soon as it is made.
    table_ = size >= 0 ? Split(size, count) : std::vector<SegmentRecord>{{0, -1, 0}};
  }
  return table_;
}

void SegmentTable::Retire(const SegmentRecord& completed) {
  if (completed.length > 0) done_.push_back(completed);
}

std::vector<SegmentRecord> SegmentTable::Cover(const std::vector<SegmentRecord>& owned) const {
  return CoverSegmentTable(owned, done_);
}
