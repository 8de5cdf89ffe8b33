// The process-wide tracking record: named values, notes, installer events,
// per-product statistics, the CDN addresses and URLs used, and the crash
// information. Every subsystem writes into it; the document built from it is
// posted at the end of a run.
//
// Locks: the record lock (values, base URL, track id, flags, installer log
// path, crash info, screen size, system locale id), the bind lock (bound
// products), the list lock (CDN addresses and download URLs) and the notes
// lock (notes and installer events). No code path holds two of them at
// once: every operation takes exactly one, and the snapshot getters copy
// under it. They are taken through qel::BoundedLock: on the thread that
// crashed, each is only tried for a bounded time, and an operation whose
// lock stays busy does nothing (a getter returns an empty value).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Mutex.h"

struct BoundProductEntry {
  uint8_t force = 0;           // 1 when the item must install
  uint32_t downStart = 0;      // seconds since 1970 (low 32 bits)
  uint32_t downEnd = 0;
  int32_t downResult = 0;
  uint32_t installStart = 0;
  uint32_t installEnd = 0;
  int32_t installResult = 0;
  std::string packageVersion;  // file version of the downloaded installer; not sent
  std::string acceptedDigests; // accepted MD5 values joined with ","
};

enum class BoundField {
  kDownStart,
  kDownEnd,
  kDownResult,
  kInstallStart,
  kInstallEnd,
  kInstallResult,
  kPackageVersion,
  kAcceptedDigests,
};

struct CrashInfo {
  bool crashed = false;
  uint32_t code = 0;
  uint32_t address = 0;
  uint32_t offset = 0;
  std::string modulePath;
  std::string sectionName;
};

class TrackRecord {
 public:
  static constexpr size_t kMaxInstallerEvents = 100;
  static constexpr size_t kMaxInstallerEventChars = 256;

  // The one record of the process.
  static TrackRecord& Get();

  // values[key] := value. Numbers are stored as unsigned 32-bit decimal
  // texts; of a 64-bit number only the low 32 bits are written.
  void SetValue(const std::string& key, const std::string& value);
  void SetValue(const std::string& key, const char* value) { SetValue(key, std::string(value)); }
  template <std::integral T>
  void SetValue(const std::string& key, T number) {
    SetValue(key, std::to_string(static_cast<uint32_t>(static_cast<uint64_t>(number))));
  }
  // The stored value, or "" when absent (the key is not created).
  std::string GetValue(const std::string& key) const;
  std::map<std::string, std::string> Values() const;

  // Appends {"name":value} (value quoted when asked) unless already present.
  void AddNote(const std::string& name, const std::string& value, bool quoted);
  std::vector<std::string> Notes() const;

  // Condenses an installer's event text and appends it (see the .cpp);
  // texts too long, without the three markers, or past 100 entries are
  // dropped. Returns whether the text was kept.
  bool AddInstallerEvent(const std::string& text);
  std::vector<std::string> InstallerEvents() const;
  // Pure condensing step, for tests: false when the text is not an event.
  static bool CondenseInstallerEvent(std::string_view text, std::string* entry);

  void RegisterBoundProduct(int productId, bool force);
  void SetBoundProductValue(int productId, BoundField field, int64_t value);
  void SetBoundProductValue(int productId, BoundField field, const std::string& value);
  std::map<int, BoundProductEntry> BoundProducts() const;

  void CountCdnAddress(const std::string& address);
  void CountDownloadUrl(const std::string& url);
  std::map<std::string, uint32_t> CdnAddresses() const;
  std::map<std::string, uint32_t> DownloadUrls() const;

  void SetBaseUrl(const std::string& url);
  std::string BaseUrl() const;
  void SetConsent(bool on);
  bool Consent() const;
  void SetPerProductMode(bool on);
  bool PerProductMode() const;
  void SetTrackId(const std::string& id);
  std::string TrackId() const;
  void SetInstallerLogPath(const std::string& path);
  std::string InstallerLogPath() const;
  void SetCrashInfo(const CrashInfo& info);
  CrashInfo GetCrashInfo() const;
  int64_t StartTime() const { return startTime_; }
  // The primary screen's size in pixels ("srceensize"); the window sets it
  // once it exists. Until then "0*0" is sent.
  void SetScreenSize(int width, int height);
  std::string ScreenSize() const;
  // The system default locale id ("syslcid"); start-up sets it from
  // qel::GetSystemDefaultLCID(). 0 until then.
  void SetSystemLcid(int lcid);
  int SystemLcid() const;

  // Builds the tracking document(s) and posts them to base URL +
  // "rest/v2/downloader/track?client_sign=" + the client sign, with a copy
  // of each in the temporary folder ("QEL_" + product id + "_T" + local
  // time + ".json", created only if new). Does nothing unless the consent
  // flag is set and "client_sign" is not empty. In per-product mode one
  // document per bound product, in ascending id (writing "product_id",
  // "startupproduct" and "serverxmlmd5" first). The record lock is held
  // from the URL to the copy, so a value written meanwhile waits and is not
  // part of the document. Blocks for the post (CHttpRequest's waits).
  void SendTrackRecord();

  // For the crash tests: runs fn while holding the record lock. Defined only
  // in qel_telemetry_test_hooks, which no product target links.
  void RunWithRecordLockHeld(void (*fn)());

  TrackRecord();

 private:
  const int64_t startTime_;  // process start, seconds since 1970

  mutable qel::Mutex recordMu_;
  std::string baseUrl_ GUARDED_BY(recordMu_);
  std::map<std::string, std::string> values_ GUARDED_BY(recordMu_);
  std::string trackId_ GUARDED_BY(recordMu_);
  std::string installerLogPath_ GUARDED_BY(recordMu_);
  CrashInfo crash_ GUARDED_BY(recordMu_);
  bool consent_ GUARDED_BY(recordMu_) = false;
  bool perProduct_ GUARDED_BY(recordMu_) = false;
  std::string screenSize_ GUARDED_BY(recordMu_) = "0*0";
  int systemLcid_ GUARDED_BY(recordMu_) = 0;

  mutable qel::Mutex bindMu_;
  std::map<int, BoundProductEntry> bound_ GUARDED_BY(bindMu_);

  mutable qel::Mutex listMu_;
  std::map<std::string, uint32_t> cdnAddresses_ GUARDED_BY(listMu_);
  std::map<std::string, uint32_t> downloadUrls_ GUARDED_BY(listMu_);

  mutable qel::Mutex notesMu_;
  std::vector<std::string> notes_ GUARDED_BY(notesMu_);
  std::vector<std::string> installerEvents_ GUARDED_BY(notesMu_);
};
