#include "platform/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <locale.h>
#include <cstring>
#include <wctype.h>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Utf8.h"

namespace qel {
namespace {

// Marks a file as a QEL registry ('QELR') and gives its layout version.
constexpr int kApplicationId = 0x51454C52;
constexpr int kSchemaVersion = 1;
// Longest key name (one path segment), in code points, as on Windows.
constexpr size_t kMaxKeyNameLength = 255;

constexpr const char* kSchema =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"      // 0 for a hive
    "  name TEXT NOT NULL,"           // as created
    "  fold TEXT NOT NULL,"           // upper-cased, for lookups
    "  UNIQUE(parent, fold));"
    "CREATE TABLE vals("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // first-write order
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, fold));";

// ---- names -------------------------------------------------------------

// Decodes the code point at text[i]; returns its length, 0 when malformed.
size_t DecodeAt(std::string_view text, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need = 0;
  char32_t v = 0;
  if (c >= 0xC2 && c <= 0xDF) { need = 1; v = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; v = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; v = c & 0x07; }
  else return 0;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size() || (b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((need == 2 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ||
      (need == 3 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  *cp = v;
  return need + 1;
}

locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// The comparison form of a name: every code point upper-cased (as Windows
// compares registry names); malformed bytes are kept as they are.
std::string Fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t n = DecodeAt(name, i, &cp);
    if (n == 0) {
      out += name[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
    } else {
      char32_t up = loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
      AppendUtf8(out, up);
    }
    i += n;
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segs;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segs;
}

// The stored segments of a key path: the hive's own name first, then the
// path with the 32-bit view applied.
std::vector<std::string> StoredSegments(RegHive hive, std::string_view path, RegView view) {
  std::vector<std::string> segs = SplitPath(path);
  if (hive == RegHive::LocalMachine && view != RegView::View64 && !segs.empty() &&
      Fold(segs[0]) == "SOFTWARE" && (segs.size() < 2 || Fold(segs[1]) != "WOW6432NODE")) {
    segs.insert(segs.begin() + 1, "WOW6432Node");
  }
  segs.insert(segs.begin(), RegHiveName(hive));
  return segs;
}

// ---- SQLite helpers ------------------------------------------------------

bool IsAccessError(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_AUTH;
}

// The one log line of a failed operation.
void LogFailure(sqlite3* db, const std::string& file, const char* what, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (IsAccessError(rc)) {
    QLOG_WARN("registry: %s [%s] not permitted: %s.", what, file.c_str(), msg);
  } else {
    QLOG_ERROR("registry: %s [%s] failed: %s.", what, file.c_str(), msg);
  }
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& BindText(int i, std::string_view v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, std::string_view v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob(st_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (also of prepare or bind).
  int Step() {
    if (rc_ == SQLITE_OK || rc_ == SQLITE_ROW) rc_ = sqlite3_step(st_);
    return rc_;
  }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

bool Ok(int rc) { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE; }

// A transaction that rolls back unless committed. Inside a transaction
// that is already open on the connection (a RegBatch) it is a savepoint of
// that one: its changes are undone on failure and kept for the batch's
// commit on success.
class Txn {
 public:
  Txn(sqlite3* db, bool write) : db_(db), nested_(sqlite3_get_autocommit(db) == 0) {
    const char* begin = nested_ ? "SAVEPOINT qel_op" : write ? "BEGIN IMMEDIATE" : "BEGIN";
    rc_ = sqlite3_exec(db, begin, nullptr, nullptr, nullptr);
    open_ = rc_ == SQLITE_OK;
  }
  ~Txn() {
    if (!open_) return;
    if (nested_) {
      sqlite3_exec(db_, "ROLLBACK TO qel_op; RELEASE qel_op", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int rc() const { return rc_; }
  int Commit() {
    rc_ = sqlite3_exec(db_, nested_ ? "RELEASE qel_op" : "COMMIT", nullptr, nullptr, nullptr);
    if (rc_ == SQLITE_OK) open_ = false;
    return rc_;
  }

 private:
  sqlite3* db_;
  bool nested_;
  int rc_;
  bool open_ = false;
};

enum class FileState { Ready, Fresh, Foreign, Error };

// Reads the header fields that tell our files from others, in one statement
// so that they come from one snapshot (another process may be initialising
// the file right now).
FileState ReadFileState(sqlite3* db, int* rc) {
  Stmt st(db,
          "SELECT (SELECT application_id FROM pragma_application_id),"
          " (SELECT user_version FROM pragma_user_version),"
          " (SELECT count(*) FROM sqlite_master)");
  if ((*rc = st.Step()) != SQLITE_ROW) return FileState::Error;
  const int64_t appId = st.Int(0), version = st.Int(1), tables = st.Int(2);
  *rc = SQLITE_OK;
  if (appId == kApplicationId && version == kSchemaVersion) return FileState::Ready;
  if (appId == 0 && version == 0 && tables == 0) return FileState::Fresh;
  return FileState::Foreign;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::shared_ptr<sqlite3> Share(sqlite3* db) {
  return std::shared_ptr<sqlite3>(db, [](sqlite3* d) { sqlite3_close_v2(d); });
}

// The registry batch of this thread: its depth and, per hive file, the
// connection whose write transaction is open.
struct ThreadBatch {
  int depth = 0;
  std::map<std::string, std::shared_ptr<sqlite3>> open;
};
thread_local ThreadBatch t_batch;

// An open connection to a hive file, closed when its last user lets go
// (inside a batch the batch is one of them).
struct Connection {
  std::shared_ptr<sqlite3> shared;
  sqlite3* db = nullptr;
  std::string file;
};

std::string InitSql() {
  return std::string(kSchema) + "PRAGMA application_id=" + std::to_string(kApplicationId) +
         ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
}

// Makes a new hive file in its folder: a complete, initialised database
// written under a temporary name and then renamed to its name unless that
// exists, so a hive file never exists half made (an empty one is therefore
// always a damaged one). Another process that is first wins; its file is as
// good. True when the
// file exists afterwards.
bool CreateHiveFile(const UserFolder& folder, RegHive hive, const std::string& name, const std::string& file) {
  std::string temp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    temp = name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(i);
    // The user's hive is private to the user, the machine's readable by all.
    fd = folder.OpenFile(temp, O_RDWR | O_CREAT | O_EXCL, hive == RegHive::CurrentUser ? 0600 : 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    QLOG_WARN("registry: cannot create [%s]: %s.", file.c_str(), strerror(errno));
    return false;
  }
  sqlite3* db = nullptr;
  // Nobody else sees the file before the rename, so it is written without a
  // journal and synced once, whole, before it gets its name.
  int rc = sqlite3_open_v2(folder.PathOf(temp).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, ("PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;BEGIN IMMEDIATE;" + InitSql() + "COMMIT;").c_str(),
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    LogFailure(db, file, "initialising", rc);
    sqlite3_close_v2(db);
    close(fd);
    folder.Unlink(temp);
    return false;
  }
  sqlite3_close_v2(db);
  const bool synced = fdatasync(fd) == 0;
  close(fd);
  if (!synced) {
    QLOG_WARN("registry: cannot create [%s]: %s.", file.c_str(), strerror(errno));
    folder.Unlink(temp);
    return false;
  }
  // Renamed into place only when the name is still free (never two links).
  if (renameat2(folder.Fd(), temp.c_str(), folder.Fd(), name.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int error = errno;
  folder.Unlink(temp);
  if (error != EEXIST) {
    QLOG_WARN("registry: cannot create [%s]: %s.", file.c_str(), strerror(error));
    return false;
  }
  return true;
}

// Opens the file of a hive. A missing file answers false quietly unless
// create is set; every other failure is logged once.
bool ConnectFile(RegHive hive, bool create, Connection* conn);

// Inside a batch the thread's connection to the hive file, with its write
// transaction open (begun on first use); else a new connection.
bool Connect(RegHive hive, bool create, Connection* conn) {
  if (t_batch.depth > 0) {
    auto it = t_batch.open.find(RegHiveFile(hive));
    if (it != t_batch.open.end()) {
      conn->shared = it->second;
      conn->db = it->second.get();
      conn->file = it->first;
      return true;
    }
  }
  if (!ConnectFile(hive, create, conn)) return false;
  if (t_batch.depth > 0) {
    const int rc = sqlite3_exec(conn->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      LogFailure(conn->db, conn->file, "starting a batch in", rc);  // this connection works unbatched
    } else {
      t_batch.open[conn->file] = conn->shared;
    }
  }
  return true;
}

bool ConnectFile(RegHive hive, bool create, Connection* conn) {
  conn->file = RegHiveFile(hive);
  const std::string& file = conn->file;
  // The folder (the user hive's lies in the user's config folder) is made
  // and opened component by component, never through a link, and the file
  // is checked (a plain file with one link, the user's or root's) and made
  // relative to it; what root makes there for the user belongs to the user.
  const UserFolder folder = UserFolder::Open(Parent(file), create, hive == RegHive::CurrentUser ? 0700 : 0755);
  if (!folder.Valid()) {
    if (!create && errno == ENOENT) return false;
    QLOG_WARN("registry: cannot open the folder of [%s]: %s.", file.c_str(), strerror(errno));
    return false;
  }
  const std::string name = file.substr(file.find_last_of('/') + 1);
  if (create && !folder.Exists(name) && !CreateHiveFile(folder, hive, name, file)) return false;
  int fd = folder.OpenFile(name, O_RDONLY);
  if (fd < 0) {
    if (!create && errno == ENOENT) return false;
    QLOG_ERROR("registry: cannot open [%s]: %s.", file.c_str(),
               errno == EPERM ? "not a plain file with one link of the user's or root's" : strerror(errno));
    return false;
  }
  close(fd);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &conn->db, flags, nullptr);
  conn->shared = Share(conn->db);  // closes it on every path below
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_CANTOPEN && !create && !Exists(file)) return false;  // removed meanwhile
    LogFailure(conn->db, file, "opening", rc);
    return false;
  }
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_timeout(conn->db, Settings::Get().timings.registryBusyMs);

  const FileState state = ReadFileState(conn->db, &rc);
  if (state == FileState::Fresh) {
    // New files are whole when they appear: an empty one was cut short.
    QLOG_ERROR("registry: [%s] is empty, not a registry file; left untouched.", file.c_str());
    return false;
  }
  if (state == FileState::Error) {
    LogFailure(conn->db, file, "reading", rc);
    return false;
  }
  if (state == FileState::Foreign) {
    QLOG_ERROR("registry: [%s] is not a registry file of this program; left untouched.", file.c_str());
    return false;
  }
  return true;
}

// Finds (or, with create, makes) the key of the stored segments. Runs inside
// the caller's transaction. Answers the key id, 0 when missing, -1 on error.
int64_t Resolve(sqlite3* db, const std::vector<std::string>& segs, bool create, int* rc) {
  int64_t id = 0;
  for (const std::string& seg : segs) {
    std::string fold = Fold(seg);
    Stmt find(db, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    *rc = find.Bind(1, id).BindText(2, fold).Step();
    if (*rc == SQLITE_ROW) {
      id = find.Int(0);
      continue;
    }
    if (*rc != SQLITE_DONE) return -1;
    if (!create) {
      *rc = SQLITE_OK;
      return 0;
    }
    Stmt add(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    *rc = add.Bind(1, id).BindText(2, seg).BindText(3, fold).Step();
    if (*rc != SQLITE_DONE) return -1;
    id = sqlite3_last_insert_rowid(db);
  }
  *rc = SQLITE_OK;
  return id;
}

bool ValidSegments(const std::vector<std::string>& segs) {
  for (const std::string& s : segs) {
    if (Utf8Length(s) > kMaxKeyNameLength) return false;
  }
  return true;
}

}  // namespace

// ---- free functions ------------------------------------------------------

const char* RegHiveName(RegHive hive) {
  switch (hive) {
    case RegHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegHive::CurrentUser: return "HKEY_CURRENT_USER";
    case RegHive::ClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

std::string RegViewPath(RegHive hive, std::string_view path, RegView view) {
  std::vector<std::string> segs = StoredSegments(hive, path, view);
  std::string out;
  for (size_t i = 1; i < segs.size(); ++i) {
    if (i > 1) out += '\\';
    out += segs[i];
  }
  return out;
}

std::string RegHiveFile(RegHive hive) {
  if (hive == RegHive::CurrentUser) return ConfigHomeFolder() + "/qel/registry.db";
  return SysPath("var/lib/qel/registry.db");
}

std::string RegStoreProblem(RegHive hive) {
  const std::string file = RegHiveFile(hive);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return errno == ENOENT ? std::string() : std::string("cannot be read: ") + strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a registry database (not a regular file)";
  if (st.st_size == 0) return "is empty (0 bytes): not a registry database";
  if (access(file.c_str(), R_OK) != 0) return std::string("cannot be read: ") + strerror(errno);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::string problem;
  if (rc != SQLITE_OK) {
    problem = std::string("cannot be read: ") + sqlite3_errstr(rc);
  } else {
    sqlite3_extended_result_codes(db, 1);
    const FileState state = ReadFileState(db, &rc);
    if (state == FileState::Error && (rc & 0xff) == SQLITE_CORRUPT) {
      problem = "is damaged: database disk image is malformed";
    } else if (state == FileState::Error && (rc & 0xff) == SQLITE_NOTADB) {
      problem = "is not a registry database (file is not a database)";
    } else if (state == FileState::Error) {
      problem = std::string("cannot be read: ") + sqlite3_errmsg(db);
    } else if (state == FileState::Fresh) {
      problem = "is empty: not a registry database";
    } else if (state == FileState::Foreign) {
      problem = "is not a registry database (another program's SQLite file)";
    } else {
      Stmt check(db, "PRAGMA quick_check");
      rc = check.Step();
      if (rc != SQLITE_ROW || check.Text(0) != "ok") problem = "is damaged: database disk image is malformed";
    }
  }
  sqlite3_close_v2(db);
  return problem;
}

std::optional<uint32_t> RegValue::AsDword() const {
  if (data.size() != 4) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  if (type == RegType::Dword) return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  if (type == RegType::DwordBigEndian) return b(3) | (b(2) << 8) | (b(1) << 16) | (b(0) << 24);
  return std::nullopt;
}

bool DeleteKey(RegHive hive, std::string_view path, RegView view) {
  std::vector<std::string> segs = StoredSegments(hive, path, view);
  if (segs.size() < 2 || !ValidSegments(segs)) return false;
  Connection conn;
  if (!Connect(hive, false, &conn)) return false;
  Txn txn(conn.db, true);
  int rc = txn.rc();
  if (rc != SQLITE_OK) {
    LogFailure(conn.db, conn.file, "deleting a key in", rc);
    return false;
  }
  int64_t id = Resolve(conn.db, segs, false, &rc);
  if (id <= 0) {
    if (id < 0) LogFailure(conn.db, conn.file, "deleting a key in", rc);
    return false;
  }
  static const char* kTree =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) ";
  Stmt vals(conn.db, (std::string(kTree) + "DELETE FROM vals WHERE key IN tree").c_str());
  rc = vals.Bind(1, id).Step();
  if (rc == SQLITE_DONE) {
    Stmt keys(conn.db, (std::string(kTree) + "DELETE FROM keys WHERE id IN tree").c_str());
    rc = keys.Bind(1, id).Step();
  }
  if (rc == SQLITE_DONE) rc = txn.Commit();
  if (rc != SQLITE_OK) {
    LogFailure(conn.db, conn.file, "deleting a key in", rc);
    return false;
  }
  return true;
}

// ---- RegKey --------------------------------------------------------------

RegKey::~RegKey() { Close(); }

RegKey::RegKey(RegKey&& other) noexcept
    : conn_(std::move(other.conn_)), db_(std::exchange(other.db_, nullptr)), id_(other.id_),
      file_(std::move(other.file_)) {}

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::move(other.conn_);
    db_ = std::exchange(other.db_, nullptr);
    id_ = other.id_;
    file_ = std::move(other.file_);
  }
  return *this;
}

void RegKey::Close() {
  conn_.reset();
  db_ = nullptr;
}

RegKey RegKey::OpenKey(RegHive hive, std::string_view path, RegView view, bool create) {
  std::vector<std::string> segs = StoredSegments(hive, path, view);
  if (!ValidSegments(segs)) return RegKey();
  Connection conn;
  if (!Connect(hive, create, &conn)) return RegKey();
  const char* what = create ? "creating a key in" : "opening a key in";
  int rc = SQLITE_OK;
  int64_t id = 0;
  {
    Txn read(conn.db, false);
    rc = read.rc();
    if (rc == SQLITE_OK) id = Resolve(conn.db, segs, false, &rc);
  }
  if (rc != SQLITE_OK) {
    LogFailure(conn.db, conn.file, what, rc);
    return RegKey();
  }
  if (id == 0 && create) {
    Txn write(conn.db, true);
    rc = write.rc();
    if (rc == SQLITE_OK) id = Resolve(conn.db, segs, true, &rc);
    if (rc == SQLITE_OK) rc = write.Commit();
    if (rc != SQLITE_OK) {
      LogFailure(conn.db, conn.file, what, rc);
      return RegKey();
    }
  }
  if (id <= 0) return RegKey();
  return RegKey(std::move(conn.shared), id, std::move(conn.file));
}

RegKey RegKey::Create(RegHive hive, std::string_view path, RegView view) {
  return OpenKey(hive, path, view, true);
}

RegKey RegKey::Open(RegHive hive, std::string_view path, RegView view) {
  return OpenKey(hive, path, view, false);
}

std::optional<RegValue> RegKey::GetValue(std::string_view name) const {
  if (!db_) return std::nullopt;
  Stmt st(db_, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
  int rc = st.Bind(1, id_).BindText(2, Fold(name)).Step();
  if (rc == SQLITE_ROW) return RegValue{static_cast<RegType>(static_cast<uint32_t>(st.Int(0))), st.Text(1)};
  if (rc != SQLITE_DONE) LogFailure(db_, file_, "reading a value from", rc);
  return std::nullopt;
}

std::optional<RegType> RegKey::GetType(std::string_view name) const {
  std::optional<RegValue> v = GetValue(name);
  if (!v) return std::nullopt;
  return v->type;
}

std::optional<std::string> RegKey::GetString(std::string_view name, size_t maxCodePoints) const {
  std::optional<RegValue> v = GetValue(name);
  if (!v || v->type != RegType::Sz) return std::nullopt;
  std::string text = std::move(v->data);
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (maxCodePoints != kNoLimit && Utf8Length(text) > maxCodePoints) return std::nullopt;
  return text;
}

std::optional<uint32_t> RegKey::GetDword(std::string_view name) const {
  std::optional<RegValue> v = GetValue(name);
  if (!v || v->type != RegType::Dword) return std::nullopt;
  return v->AsDword();
}

bool RegKey::SetValue(std::string_view name, RegType type, std::string_view data) {
  if (!db_) return false;
  Txn txn(db_, true);
  int rc = txn.rc();
  bool keyExists = false;
  if (rc == SQLITE_OK) {
    Stmt key(db_, "SELECT 1 FROM keys WHERE id=?1");
    rc = key.Bind(1, id_).Step();
    keyExists = rc == SQLITE_ROW;
  }
  if (keyExists) {
    Stmt put(db_,
             "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
             "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    rc = put.Bind(1, id_).BindText(2, name).BindText(3, Fold(name)).Bind(4, static_cast<int64_t>(type))
             .BindBlob(5, data).Step();
    if (rc == SQLITE_DONE) rc = txn.Commit();
  }
  if (!Ok(rc)) LogFailure(db_, file_, "writing a value to", rc);
  return keyExists && rc == SQLITE_OK;
}

bool RegKey::SetString(std::string_view name, std::string_view value) {
  return SetValue(name, RegType::Sz, value);
}

bool RegKey::SetDword(std::string_view name, uint32_t value) {
  char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                   static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
  return SetValue(name, RegType::Dword, std::string_view(bytes, 4));
}

bool RegKey::DeleteValue(std::string_view name) {
  if (!db_) return false;
  Stmt st(db_, "DELETE FROM vals WHERE key=?1 AND fold=?2");
  int rc = st.Bind(1, id_).BindText(2, Fold(name)).Step();
  if (rc != SQLITE_DONE) {
    LogFailure(db_, file_, "deleting a value in", rc);
    return false;
  }
  return sqlite3_changes(db_) > 0;
}

std::optional<std::string> RegKey::EnumSubKey(size_t index) const {
  if (!db_) return std::nullopt;
  Stmt st(db_, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  int rc = st.Bind(1, id_).Bind(2, static_cast<int64_t>(index)).Step();
  if (rc == SQLITE_ROW) return st.Text(0);
  if (rc != SQLITE_DONE) LogFailure(db_, file_, "listing the subkeys in", rc);
  return std::nullopt;
}

std::optional<size_t> RegKey::SubKeyCount() const {
  if (!db_) return std::nullopt;
  Stmt st(db_, "SELECT (SELECT count(*) FROM keys WHERE parent=?1), EXISTS(SELECT 1 FROM keys WHERE id=?1)");
  int rc = st.Bind(1, id_).Step();
  if (rc != SQLITE_ROW) {
    LogFailure(db_, file_, "counting the subkeys in", rc);
    return std::nullopt;
  }
  if (st.Int(1) == 0) return std::nullopt;  // the key was deleted
  return static_cast<size_t>(st.Int(0));
}

std::optional<RegNamedValue> RegKey::EnumValue(size_t index) const {
  if (!db_) return std::nullopt;
  Stmt st(db_, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
  int rc = st.Bind(1, id_).Bind(2, static_cast<int64_t>(index)).Step();
  if (rc == SQLITE_ROW) {
    return RegNamedValue{st.Text(0), RegValue{static_cast<RegType>(static_cast<uint32_t>(st.Int(1))), st.Text(2)}};
  }
  if (rc != SQLITE_DONE) LogFailure(db_, file_, "listing the values in", rc);
  return std::nullopt;
}

}  // namespace qel

namespace qel {

RegBatch::RegBatch() { ++t_batch.depth; }

RegBatch::~RegBatch() {
  if (--t_batch.depth > 0) return;
  for (auto& [file, db] : t_batch.open) {
    const int rc = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      LogFailure(db.get(), file, "committing a batch to", rc);
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  t_batch.open.clear();
}

}  // namespace qel
