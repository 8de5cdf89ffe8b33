/*
 * Collects what the subsystems report during a run in one shared object and hands out copies of it
 * for the tracking document. A writer takes the one lock that guards its member and changes it
 * there; a getter copies the member under the same lock, so its caller holds a snapshot that later
 * writes do not touch. Notes, condensed events and the screen size are built as texts before the
 * lock is taken, which keeps the locked part short. Entries of bound products come into being on
 * the first write, so they need no registration beforehand.
 */
#include "telemetry/TrackRecord.h"

#include <algorithm>
#include <ctime>

#include "platform/Settings.h"
#include "platform/base/BoundedLock.h"
#include "platform/base/Utf8.h"
#include "platform/base/Mutex.h"

// The object is held by a pointer that is never deleted, so threads and static destructors still
// running at exit can go on using it.
TrackRecord& TrackRecord::Get() {
  static TrackRecord* record = new TrackRecord();  // lives until the process ends
  return *record;
}

// Runs at the first Get(), which makes that moment the start time. startTime_ is const, so
// StartTime() can read it without a lock. SendTrackRecord appends its path directly to the base
// URL, so the host text has to end with "/".
TrackRecord::TrackRecord()
    : startTime_(static_cast<int64_t>(std::time(nullptr))),
      baseUrl_(qel::Settings::Get().deployment.platformHost) {}

void TrackRecord::SetValue(const std::string& key, const std::string& value) {
  qel::BoundedLock lock(recordMu_);
  if (!lock) return;
  values_[key] = value;
}

std::string TrackRecord::GetValue(const std::string& key) const {
  qel::BoundedLock lock(recordMu_);
  if (!lock) return {};
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> TrackRecord::Values() const {
  qel::BoundedLock lock(recordMu_);
  if (!lock) return {};
  return values_;
}

// With quoted false the value goes in as it stands: ("n", "5", false) gives {"n":5}, and with true
// {"n":"5"}. Duplicates are found by comparing the finished texts, so the same name with another
// value is a new note.
void TrackRecord::AddNote(const std::string& name, const std::string& value, bool quoted) {
  std::string note = "{\"" + name + "\":" + (quoted ? "\"" + value + "\"" : value) + "}";
  qel::BoundedLock lock(notesMu_);
  if (!lock) return;
  if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(std::move(note));
}

std::vector<std::string> TrackRecord::Notes() const {
  qel::BoundedLock lock(notesMu_);
  if (!lock) return {};
  return notes_;
}

// An installer sends a small JSON text such as
//   {"pid":"A","event":"E","time":"T","data":"X"}
// and the record keeps {"A":"E,T,X"}: the first member's value as the name,
// then the event, time and data values joined by commas as its value.
bool TrackRecord::CondenseInstallerEvent(std::string_view text, std::string* entry) {
  // The limit counts characters, while the positions found below are byte offsets.
  if (qel::Utf8Length(text) > kMaxInstallerEventChars) return false;
  const size_t e = text.find(",\"event\"");
  const size_t t = text.find("\",\"time\":\"");
  const size_t d = text.find("\",\"data\":\"");
  if (e == std::string_view::npos || t == std::string_view::npos || d == std::string_view::npos) return false;
  // The pieces must follow each other without overlapping.
  const size_t first = qel::Utf8Prefix(text, 7).size();
  // The three searches are independent, so the markers may turn up in any order; without this test
  // the unsigned lengths below could wrap around. In the sample, first is 7, just after {"pid":
  // and the marker lengths are 8, 10 and 10. On failure *entry is left untouched.
  if (first > e || e + 8 > t || t + 10 > d || d + 10 > text.size()) return false;
  *entry = "{";
  // For the sample this copies "A" with its quotes, and the next piece is :"E with only the
  // opening quote. The time and data markers take their own quotes away with them, and the tail
  // X"} brings the closing quote and brace.
  entry->append(text.substr(first, e - first));
  entry->append(text.substr(e + 8, t - (e + 8)));
  entry->append(",");
  entry->append(text.substr(t + 10, d - (t + 10)));
  entry->append(",");
  entry->append(text.substr(d + 10));
  return true;
}

// A full list refuses the newest event and keeps the oldest ones. Unlike notes, equal events are
// stored again.
bool TrackRecord::AddInstallerEvent(const std::string& text) {
  std::string entry;
  if (!CondenseInstallerEvent(text, &entry)) return false;
  qel::BoundedLock lock(notesMu_);
  if (!lock) return false;
  if (installerEvents_.size() >= kMaxInstallerEvents) return false;
  installerEvents_.push_back(std::move(entry));
  return true;
}

std::vector<std::string> TrackRecord::InstallerEvents() const {
  qel::BoundedLock lock(notesMu_);
  if (!lock) return {};
  return installerEvents_;
}

// A product that already has an entry keeps its statistics; only the force flag changes.
void TrackRecord::RegisterBoundProduct(int productId, bool force) {
  qel::BoundedLock lock(bindMu_);
  if (!lock) return;
  bound_[productId].force = force ? 1 : 0;
}

// Creates the entry when the product is unknown, with force 0. In per-product mode SendTrackRecord
// posts a document for each entry, so a single write here is enough to add one.
void TrackRecord::SetBoundProductValue(int productId, BoundField field, int64_t value) {
  qel::BoundedLock lock(bindMu_);
  if (!lock) return;
  BoundProductEntry& e = bound_[productId];
  // Times keep the low 32 bits, so 4294967297 is stored as 1. Results are cast to a signed type
  // instead, so -1 stays -1, and the two text members take the full 64-bit number.
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(value));
  switch (field) {
    case BoundField::kDownStart: e.downStart = low; break;
    case BoundField::kDownEnd: e.downEnd = low; break;
    case BoundField::kDownResult: e.downResult = static_cast<int32_t>(value); break;
    case BoundField::kInstallStart: e.installStart = low; break;
    case BoundField::kInstallEnd: e.installEnd = low; break;
    case BoundField::kInstallResult: e.installResult = static_cast<int32_t>(value); break;
    case BoundField::kPackageVersion: e.packageVersion = std::to_string(value); break;
    case BoundField::kAcceptedDigests: e.acceptedDigests = std::to_string(value); break;
  }
}

void TrackRecord::SetBoundProductValue(int productId, BoundField field, const std::string& value) {
  qel::BoundedLock lock(bindMu_);
  if (!lock) return;
  // The entry is created before the field is looked at, so even a numeric field, which stores
  // nothing here, leaves an entry behind.
  BoundProductEntry& e = bound_[productId];
  switch (field) {
    case BoundField::kPackageVersion: e.packageVersion = value; break;
    case BoundField::kAcceptedDigests: e.acceptedDigests = value; break;
    default: break;  // numeric members take numbers
  }
}

std::map<int, BoundProductEntry> TrackRecord::BoundProducts() const {
  qel::BoundedLock lock(bindMu_);
  if (!lock) return {};
  return bound_;
}

void TrackRecord::CountCdnAddress(const std::string& address) {
  qel::BoundedLock lock(listMu_);
  if (!lock) return;
  // A new key starts at 0, so its first use counts as 1. SendTrackRecord joins only the keys.
  ++cdnAddresses_[address];
}

void TrackRecord::CountDownloadUrl(const std::string& url) {
  qel::BoundedLock lock(listMu_);
  if (!lock) return;
  ++downloadUrls_[url];
}

std::map<std::string, uint32_t> TrackRecord::CdnAddresses() const {
  qel::BoundedLock lock(listMu_);
  if (!lock) return {};
  return cdnAddresses_;
}

std::map<std::string, uint32_t> TrackRecord::DownloadUrls() const {
  qel::BoundedLock lock(listMu_);
  if (!lock) return {};
  return downloadUrls_;
}

// Each use defines a setter and a getter under the record lock. Removing const and the reference
// from Type makes the getter return a copy, since a reference would be read after the lock is
// released. If the lock stays busy, Consent() gives false, which makes SendTrackRecord return at
// once.
#define QEL_RECORD_ACCESSORS(Setter, Getter, Type, member) \
  void TrackRecord::Setter(Type value) {                   \
    qel::BoundedLock lock(recordMu_);                      \
    if (lock) member = value;                              \
  }                                                        \
  std::remove_cvref_t<Type> TrackRecord::Getter() const {  \
    qel::BoundedLock lock(recordMu_);                      \
    if (!lock) return {};                                  \
    return member;                                         \
  }

QEL_RECORD_ACCESSORS(SetBaseUrl, BaseUrl, const std::string&, baseUrl_)
QEL_RECORD_ACCESSORS(SetConsent, Consent, bool, consent_)
QEL_RECORD_ACCESSORS(SetPerProductMode, PerProductMode, bool, perProduct_)
QEL_RECORD_ACCESSORS(SetTrackId, TrackId, const std::string&, trackId_)
QEL_RECORD_ACCESSORS(SetInstallerLogPath, InstallerLogPath, const std::string&, installerLogPath_)
QEL_RECORD_ACCESSORS(SetCrashInfo, GetCrashInfo, const CrashInfo&, crash_)
QEL_RECORD_ACCESSORS(SetSystemLcid, SystemLcid, int, systemLcid_)
#undef QEL_RECORD_ACCESSORS

void TrackRecord::SetScreenSize(int width, int height) {
  std::string size = std::to_string(width) + "*" + std::to_string(height);
  qel::BoundedLock lock(recordMu_);
  if (!lock) return;
  screenSize_ = std::move(size);
}

// A busy lock gives "" here, not the initial "0*0".
std::string TrackRecord::ScreenSize() const {
  qel::BoundedLock lock(recordMu_);
  if (!lock) return {};
  return screenSize_;
}
