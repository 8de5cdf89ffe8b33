// The registry: a store of our own with the semantics of the Windows
// registry that QEL and its installers rely on, kept in SQLite files.
//
// Hives and files:
//   HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT  SYSROOT/var/lib/qel/registry.db
//   HKEY_CURRENT_USER                      ConfigHomeFolder()/qel/registry.db
// Keys form a tree under each hive; key paths are "\"-separated texts
// relative to the hive ("Software\\Vendor\\Product"; empty segments, such as
// a trailing "\", are ignored; the empty path is the hive itself). Key and
// value names compare case-insensitively (Unicode upper-casing) and keep the
// case they were created with. The value named "" is the key's default value.
//
// Views: on HKEY_LOCAL_MACHINE the 32-bit view of "Software\..." lives under
// "Software\WOW6432Node\..." as on 64-bit Windows; a path that already names
// WOW6432Node is taken as it is. The default view is the 32-bit one (QEL is,
// by design, a 32-bit program on a 64-bit Windows). The other hives have a
// single view.
//
// Several processes share the files: every write is one IMMEDIATE
// transaction (or part of the thread's RegBatch) and a busy database is
// waited for (Timings::registryBusyMs), so concurrent writers lose nothing. A file that is damaged, not SQLite, not
// ours, or unreadable is never replaced: the operation fails with one log
// line and the neutral answer. A missing file is simply an empty hive (plain
// opens fail quietly; create-or-open makes the file).
//
// Thread-safety: a RegKey is used by one thread at a time; different RegKey
// objects may be used from different threads and processes at once. Each
// open key holds its own SQLite connection (close-on-exec), except inside a
// RegBatch; do not carry an open RegKey across fork().
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;

namespace qel {

enum class RegHive { LocalMachine, CurrentUser, ClassesRoot };

// Which view of HKEY_LOCAL_MACHINE\Software a key is opened in.
enum class RegView {
  Default,  // the 32-bit view
  View32,   // KEY_WOW64_32KEY: Software\WOW6432Node
  View64,   // KEY_WOW64_64KEY: Software itself
};

// Value types, with the Windows numbers (they are stored as such).
enum class RegType : uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiSz = 7,
  Qword = 11,
};

// A value as stored: its type and its bytes. REG_SZ data is UTF-8 without
// terminator; REG_DWORD is 4 bytes little-endian, REG_DWORD_BIG_ENDIAN 4
// bytes big-endian, REG_QWORD 8 bytes little-endian.
struct RegValue {
  RegType type = RegType::None;
  std::string data;

  // The number of a REG_DWORD or REG_DWORD_BIG_ENDIAN value of 4 bytes.
  std::optional<uint32_t> AsDword() const;
};

struct RegNamedValue {
  std::string name;
  RegValue value;
};

// Long name of a hive ("HKEY_LOCAL_MACHINE").
const char* RegHiveName(RegHive hive);
// The storage path ("Software\\WOW6432Node\\X") of a key path in a view.
std::string RegViewPath(RegHive hive, std::string_view path, RegView view);

// Groups the registry work of the thread that makes it: while it lives,
// the keys this thread opens share one connection per hive file, and every
// write joins that file's one IMMEDIATE transaction, begun on first use and
// committed when the batch ends (a failed commit is logged, and what the
// batch wrote is then not stored). Other processes see the writes at the
// commit and wait for the file meanwhile: keep a batch short, and never hold
// one across a wait for the user or the network. Batches nest; the
// outermost one commits.
class RegBatch {
 public:
  RegBatch();
  ~RegBatch();
  RegBatch(const RegBatch&) = delete;
  RegBatch& operator=(const RegBatch&) = delete;
};

class RegKey {
 public:
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  RegKey() = default;
  ~RegKey();
  RegKey(RegKey&& other) noexcept;
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // Create-or-open (RegCreateKeyEx): opens the key, creating it and its
  // missing parents. Check IsOpen() on the result.
  static RegKey Create(RegHive hive, std::string_view path, RegView view = RegView::Default);
  // Plain open (RegOpenKeyEx): fails (quietly) when the key does not exist.
  static RegKey Open(RegHive hive, std::string_view path, RegView view = RegView::Default);

  bool IsOpen() const { return db_ != nullptr; }
  explicit operator bool() const { return IsOpen(); }
  void Close();

  // --- values; every getter answers nullopt when the value is absent, when
  // the key was deleted meanwhile, or when the store cannot be read ---
  std::optional<RegValue> GetValue(std::string_view name) const;
  std::optional<RegType> GetType(std::string_view name) const;
  // A REG_SZ value, up to its first NUL. A value of more than maxCodePoints
  // code points counts as absent (the caller's buffer would not hold it).
  std::optional<std::string> GetString(std::string_view name, size_t maxCodePoints = kNoLimit) const;
  // A REG_DWORD value (exactly that type; see RegValue::AsDword for more).
  std::optional<uint32_t> GetDword(std::string_view name) const;

  // Writes replace the value's type and data; a new value takes the name's
  // case as given, an existing one keeps its case. False when the write
  // failed (no access, key deleted, store unreadable).
  bool SetValue(std::string_view name, RegType type, std::string_view data);
  bool SetString(std::string_view name, std::string_view value);
  bool SetDword(std::string_view name, uint32_t value);
  // False when the value did not exist or could not be deleted.
  bool DeleteValue(std::string_view name);

  // --- enumeration: subkeys in a stable order (by their upper-cased
  // names), values in the order they were first written ---
  std::optional<std::string> EnumSubKey(size_t index) const;
  std::optional<size_t> SubKeyCount() const;
  std::optional<RegNamedValue> EnumValue(size_t index) const;

 private:
  RegKey(std::shared_ptr<sqlite3> conn, int64_t id, std::string file)
      : conn_(std::move(conn)), db_(conn_.get()), id_(id), file_(std::move(file)) {}
  static RegKey OpenKey(RegHive hive, std::string_view path, RegView view, bool create);

  std::shared_ptr<sqlite3> conn_;  // shared with the thread's batch, if any
  sqlite3* db_ = nullptr;
  int64_t id_ = 0;      // row id of the key in its file
  std::string file_;    // the database file, for log lines
};

// Deletes a key with all its subkeys and values (reg.exe delete, RegDeleteTree
// plus the key). The hive itself cannot be deleted. False when the key does
// not exist or could not be deleted.
bool DeleteKey(RegHive hive, std::string_view path, RegView view = RegView::Default);

// The database file of a hive.
std::string RegHiveFile(RegHive hive);

// Why the file of a hive cannot serve, for a tool to tell its user after an
// operation failed: "" when it is missing (an empty hive) or sound and
// readable by this process; otherwise a text to follow the file's name:
// "is not a registry database (...)", "is damaged: database disk image is
// malformed", "is empty (0 bytes): not a registry database", "cannot be
// read: Permission denied". Reads only; logs nothing.
std::string RegStoreProblem(RegHive hive);

}  // namespace qel
