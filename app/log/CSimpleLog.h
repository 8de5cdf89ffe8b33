// The process log. One logger per process, opened once at start-up; every
// line is appended under one lock by opening and closing the file, so a
// rotation between two lines is always safe. The log folder lies in the
// user's temporary folder: it is held open and every open, rename and
// removal is relative to it (platform/base/UserFolder.h). A backup thread
// renames the file once a night (the 23 o'clock window); at exit old files
// beyond five are removed and the current file gets its backup name.
//
// One process owns a log file: the one that holds its log lock (an flock on
// "<file name>.lock" in the runtime folder, taken at Open). Only the owner
// rotates and prunes. A process that finds the lock taken holds its lines
// in memory: a second start of a running instance never writes into, nor
// rotates, the running instance's log. Once such a process holds its
// single-instance lock (Admit), it is a run in its own right (another
// product sharing the file): its held lines and all later ones are
// appended, and at its exit it rotates only if the owner has gone by then.
// Lines of a process that never gets there are dropped at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Event.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Mutex.h"

namespace qel {

// Local time and sleeping, injectable so tests can cross 23:00 quickly.
struct LogTimeSource {
  // Current local time. Default: localtime_r(time(nullptr)).
  std::function<std::tm()> localNow;
  // Maps a nominal sleep of the backup thread to the real wait. Tests
  // advance their clock here and return a short wait. Default: identity.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> sleep;
};

class CSimpleLog {
 public:
  // Opens the process log file `fileName` in the private temporary folder's
  // "Tessaravine/QEL/" (or the temporary folder itself when that cannot be
  // made) and starts the backup thread. A second Open while open is ignored.
  static void Open(const std::string& fileName, LogTimeSource time = {});
  // Exit processing: stops the backup thread, removes old files beyond five
  // and renames the current file to its backup name. Runs at process exit;
  // tests call it to finish one log before opening the next.
  static void Close();
  // The single-instance lock is held: a log owned by another process is
  // appended to from now on, the held lines first. Nothing for the owner.
  static void Admit();
  // True when this process owns its log file (tests and diagnostics).
  static bool IsOwner();
  // Path of the current log file, empty while no log is open.
  static std::string Path();

  // Appends one line "[time stamp] text". Lines before Open are dropped.
  static void Write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // A function that also receives every line from now on (its level, 1
  // error to 3 information, and its text without the time stamp), whether
  // or not a file is open; an empty function removes it. It runs on the
  // writing thread under the write lock: it must be quick and must not
  // write to the log. For a command-line tool that shows the causes the
  // engine logs.
  using Listener = std::function<void(int level, const std::string& text)>;
  static void SetListener(Listener listener);

  // Backup name of a path for the given local date: path + ".YYYY-MM-DD",
  // then ".1", ".2", ... while the name exists.
  static std::string BackupName(const std::string& path, const std::tm& date);
  // Removes the oldest files of the log's family in its folder while more
  // than `keep` distinct modification times remain. The folder is opened
  // by the rules of UserFolder and the files removed relative to it.
  static void RemoveOldFiles(const std::string& path, size_t keep = 5);

 private:
  CSimpleLog(UserFolder folder, std::string name, LogTimeSource time);
  static void RemoveOldFiles(const UserFolder& folder, const std::string& path, size_t keep);
  void BackupLoop();
  void RotateLocked();
  std::tm LocalNow() const;

  // Takes the log lock without waiting; true when it is held (or when no
  // lock file can be had, so that the log works as if alone).
  bool TryOwnLocked() REQUIRES(writeMu_);
  void AppendLocked(const std::string& line) const REQUIRES(writeMu_);

  const std::string path_;
  const std::string name_;    // the file's name inside folder_
  const UserFolder folder_;   // held open; every file operation is relative to it
  const LogTimeSource time_;
  int lockFd_ GUARDED_BY(writeMu_) = -1;
  bool owner_ GUARDED_BY(writeMu_) = false;
  bool admitted_ GUARDED_BY(writeMu_) = false;
  std::vector<std::string> held_ GUARDED_BY(writeMu_);  // lines of a process not yet admitted
  Event stop_;              // wakes the backup thread at exit
  std::thread backup_;
  bool closing_ GUARDED_BY(writeMu_) = false;

  // The one write lock: every write, rotation, open and close holds it.
  static qel::Mutex writeMu_;
  static CSimpleLog* instance_ GUARDED_BY(writeMu_);
  static Listener listener_ GUARDED_BY(writeMu_);
};

int CurrentThreadId();

}  // namespace qel

// Level-tagged lines with the calling thread's id, as every message of QEL
// begins: QLOG_INFO("config folder=[%s].", folder.c_str()).
#define QLOG_INFO(fmt, ...) \
  ::qel::CSimpleLog::Write(3, "[INFO] %d - " fmt, ::qel::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_WARN(fmt, ...) \
  ::qel::CSimpleLog::Write(2, "[WARN] %d - " fmt, ::qel::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_ERROR(fmt, ...) \
  ::qel::CSimpleLog::Write(1, "[ERROR] %d - " fmt, ::qel::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)
