/*
 * Exercises the registry store: keys and typed values kept in SQLite files, one for the user hive
 * and one shared by the machine and classes hives. Tests reach the data through RegKey handles
 * from Create or Open and then check it by reopening, from another thread, from forked writers, or
 * on the file itself. The fixture supplies the sandbox, the two file paths and LogLines, which
 * many tests use to show that an ordinary refusal logs nothing while a damaged store logs one
 * error per operation. RegBatch scopes group writes, and DamagedHive repeats one set of checks
 * over several kinds of broken file.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "tests/identity/IdentityFixture.h"

using qel::RegHive;
using qel::RegKey;
using qel::RegType;
using qel::RegValue;
using qel::RegView;
using qel::test::IdentityTest;
using qel::test::Sandbox;

namespace {

using RegistryStore = IdentityTest;

TEST_F(RegistryStore, PlainOpenOfMissingKeyFailsAndCreatesNothing) {
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Nothing"));
  EXPECT_FALSE(RegKey::Open(RegHive::CurrentUser, "Software\\Nothing"));
  // A lookup must not leave an empty store behind; the Emptied case below treats a zero-length
  // file as damage.
  EXPECT_FALSE(Sandbox::Exists(MachineFile()));
  EXPECT_FALSE(Sandbox::Exists(UserFile()));

  // Create makes the store, so the next miss is answered from an existing file. Neither kind of
  // miss may log, since a missing key is an ordinary answer.
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Vendor"));
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Vendor\\Missing"));
  EXPECT_TRUE(RegKey::Open(RegHive::LocalMachine, "Software\\Vendor"));
  EXPECT_EQ(LogLines("registry"), 0);
}

TEST_F(RegistryStore, NamesCompareWithoutCaseAndKeepTheirCase) {
  RegKey key = RegKey::Create(RegHive::CurrentUser, "Software\\Vendor\\Product");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key.SetString("InstallPath", "/opt/x"));
  // The non-ASCII letters sit at both ends of the name, so folding only A to Z would pass the
  // InstallPath lookup and fail this one.
  ASSERT_TRUE(key.SetString("ÄpfelÜ", "umlaut"));

  RegKey same = RegKey::Open(RegHive::CurrentUser, "SOFTWARE\\vendor\\PRODUCT");
  ASSERT_TRUE(same);
  EXPECT_EQ(same.GetString("installpath"), "/opt/x");
  EXPECT_EQ(same.GetString("äPFELü"), "umlaut");

  // Writing under another case keeps the first spelling.
  ASSERT_TRUE(same.SetString("INSTALLPATH", "/opt/y"));
  // GetString matches any spelling and so cannot show which one is stored; EnumValue returns the
  // stored name. The overwrite must change the data and leave the name as first written.
  std::optional<qel::RegNamedValue> first = key.EnumValue(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "InstallPath");
  EXPECT_EQ(first->value.data, "/opt/y");

  // Creating a key under another case opens the existing one.
  ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, "software\\VENDOR\\product"));
  RegKey vendor = RegKey::Open(RegHive::CurrentUser, "Software\\Vendor");
  // A count of 1 shows that the differently cased Create added no sibling key beside Product.
  EXPECT_EQ(vendor.SubKeyCount(), 1u);
  EXPECT_EQ(vendor.EnumSubKey(0), "Product");
}

TEST_F(RegistryStore, ValuesKeepTheirTypes) {
  RegKey key = RegKey::Create(RegHive::LocalMachine, "Software\\Types");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key.SetString("", "the default"));
  ASSERT_TRUE(key.SetString("Text", "text"));
  ASSERT_TRUE(key.SetDword("Number", 0x01020304));
  // The explicit length is needed here and below: built from the bare literal, the string would
  // end at its first zero byte and be empty.
  ASSERT_TRUE(key.SetValue("Big", RegType::DwordBigEndian, std::string("\x00\x00\x00\x07", 4)));
  ASSERT_TRUE(key.SetValue("Blob", RegType::Binary, std::string("\x00\xff\x10", 3)));
  ASSERT_TRUE(key.SetValue("Cut", RegType::Sz, std::string("ab\0cd", 5)));

  EXPECT_EQ(key.GetString(""), "the default");
  EXPECT_EQ(key.GetDword("Number"), 0x01020304u);
  // Dwords are stored least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01
  // whatever the host's own order.
  EXPECT_EQ(key.GetValue("Number")->data, std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(key.GetType("Big"), RegType::DwordBigEndian);
  // AsDword follows the value's type: 00 00 00 07 read as big-endian is 7, while little-endian
  // reading would give 0x07000000.
  EXPECT_EQ(key.GetValue("Big")->AsDword(), 7u);
  EXPECT_EQ(key.GetValue("Blob")->data, std::string("\x00\xff\x10", 3));
  // All five bytes were handed over, but a string read ends at the first zero byte, which leaves
  // "ab".
  EXPECT_EQ(key.GetString("Cut"), "ab");

  // Typed getters answer only for their own type.
  EXPECT_FALSE(key.GetDword("Text"));
  // GetDword refuses the big-endian type even though AsDword can decode it, so a caller that
  // accepts both must go through GetValue.
  EXPECT_FALSE(key.GetDword("Big"));
  EXPECT_FALSE(key.GetString("Number"));
  EXPECT_FALSE(key.GetType("Absent"));

  // A new type replaces the old one.
  ASSERT_TRUE(key.SetDword("Text", 5));
  EXPECT_EQ(key.GetDword("Text"), 5u);
  EXPECT_FALSE(key.GetString("Text"));

  // Deleting ignores case as lookups do. The second delete finds nothing and reports false, so the
  // result tells whether a value was really removed.
  EXPECT_TRUE(key.DeleteValue("TEXT"));
  EXPECT_FALSE(key.DeleteValue("Text"));
  EXPECT_FALSE(key.GetValue("Text"));
  EXPECT_EQ(key.GetString(""), "the default");
}

TEST_F(RegistryStore, LengthLimitCountsCodePoints) {
  RegKey key = RegKey::Create(RegHive::CurrentUser, "Software\\Limits");
  ASSERT_TRUE(key);
  std::string fits, over;
  // In UTF-8 each é takes two bytes, so a limit of 49 counted in bytes would wrongly reject this
  // string.
  for (int i = 0; i < 49; ++i) fits += "é";  // 98 bytes, 49 code points
  over = fits + "x";
  ASSERT_TRUE(key.SetString("Fits", fits));
  ASSERT_TRUE(key.SetString("Over", over));
  EXPECT_EQ(key.GetString("Fits", 49), fits);
  // Over has 50 code points, one above the limit. The getter then returns nothing instead of a
  // shortened string, and without a limit the same value reads back whole.
  EXPECT_FALSE(key.GetString("Over", 49));
  EXPECT_EQ(key.GetString("Over"), over);
}

TEST_F(RegistryStore, ThirtyTwoBitViewLivesUnderWow6432Node) {
  // Both writes name the same path and value; they must land in different keys, or the second
  // would overwrite the first. The default view is the 32-bit one.
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Vendor").SetString("v", "default view"));
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Vendor", RegView::View64).SetString("v", "64"));

  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\Vendor", RegView::View32).GetString("v"), "default view");
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\WOW6432Node\\Vendor", RegView::View64).GetString("v"),
            "default view");
  // A path that names the node already is not redirected twice.
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\Wow6432Node\\Vendor").GetString("v"), "default view");
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\Vendor", RegView::View64).GetString("v"), "64");

  // Software itself in the 32-bit view is the node.
  RegKey software32 = RegKey::Open(RegHive::LocalMachine, "Software");
  // Seen from the default view, the node stands in for Software, so its one child Vendor is the
  // only subkey. The 64-bit view shows the real Software with two children: its own Vendor and the
  // node.
  EXPECT_EQ(software32.SubKeyCount(), 1u);
  EXPECT_EQ(software32.EnumSubKey(0), "Vendor");
  RegKey software64 = RegKey::Open(RegHive::LocalMachine, "Software", RegView::View64);
  EXPECT_EQ(software64.SubKeyCount(), 2u);

  // The other hives and the rest of HKLM have one view.
  ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, "Software\\Vendor").SetString("u", "user"));
  EXPECT_EQ(RegKey::Open(RegHive::CurrentUser, "Software\\Vendor", RegView::View64).GetString("u"), "user");
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "System\\Setup").SetString("s", "one"));
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "System\\Setup", RegView::View64).GetString("s"), "one");

  // Each row gives a hive, a path and a view, and in stored the exact path RegViewPath must
  // return.
  struct Case {
    RegHive hive;
    const char* path;
    RegView view;
    const char* stored;
  };
  // The node is inserted only when the hive is LocalMachine, the first component is Software in
  // any case, the view is not 64-bit and the node is not already named. Leading, doubled and
  // trailing backslashes vanish, while the caller's spelling stays: "software" becomes
  // "software\WOW6432Node", and "Hardware\Software" is left alone because Software comes second
  // there.
  for (const Case& c : {
           Case{RegHive::LocalMachine, "Software\\A\\B\\", RegView::Default, "Software\\WOW6432Node\\A\\B"},
           Case{RegHive::LocalMachine, "software", RegView::View32, "software\\WOW6432Node"},
           Case{RegHive::LocalMachine, "Software\\A", RegView::View64, "Software\\A"},
           Case{RegHive::LocalMachine, "\\\\Software\\\\A", RegView::Default, "Software\\WOW6432Node\\A"},
           Case{RegHive::LocalMachine, "SOFTWARE\\wow6432node\\A", RegView::View32, "SOFTWARE\\wow6432node\\A"},
           Case{RegHive::LocalMachine, "Hardware\\Software", RegView::View32, "Hardware\\Software"},
           Case{RegHive::CurrentUser, "Software\\A", RegView::View32, "Software\\A"},
           Case{RegHive::ClassesRoot, "Software\\A", RegView::Default, "Software\\A"},
       }) {
    EXPECT_EQ(qel::RegViewPath(c.hive, c.path, c.view), c.stored) << c.path;
  }
}

TEST_F(RegistryStore, HivesHaveTheirOwnFilesAndTrees) {
  ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, "Software\\Same").SetString("from", "user"));
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Same").SetString("from", "machine"));
  // LocalMachine and ClassesRoot share one file, so these two equal paths can be told apart only
  // by the hive recorded with them.
  ASSERT_TRUE(RegKey::Create(RegHive::ClassesRoot, "Software\\Same").SetString("from", "classes"));
  EXPECT_TRUE(Sandbox::Exists(UserFile()));
  EXPECT_TRUE(Sandbox::Exists(MachineFile()));
  // The user's hive is private, as HKEY_CURRENT_USER is on Windows.
  struct stat st {};
  ASSERT_EQ(stat(UserFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(box_.Path("home/.config/qel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(MachineFile().c_str(), &st), 0);
  // Unlike the user's file, the machine hive must be readable by other users, while only its owner
  // may write it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(qel::RegHiveFile(RegHive::CurrentUser), UserFile());
  EXPECT_EQ(qel::RegHiveFile(RegHive::ClassesRoot), MachineFile());
  EXPECT_EQ(RegKey::Open(RegHive::CurrentUser, "Software\\Same").GetString("from"), "user");
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\Same").GetString("from"), "machine");
  EXPECT_EQ(RegKey::Open(RegHive::ClassesRoot, "Software\\Same").GetString("from"), "classes");
}

TEST_F(RegistryStore, SubkeysEnumerateInStableOrder) {
  // The names are created out of order and in mixed case, so neither creation order nor plain byte
  // order gives the expected list; byte order would put Delta before beta.
  for (const char* name : {"beta", "Alpha", "gamma", "Delta"}) {
    ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, std::string("Software\\List\\") + name));
  }
  RegKey list = RegKey::Open(RegHive::LocalMachine, "Software\\List");
  ASSERT_TRUE(list);
  EXPECT_EQ(list.SubKeyCount(), 4u);
  std::vector<std::string> names;
  // The index runs until EnumSubKey returns an empty optional, which it must do at 4, the first
  // index past the four names.
  for (size_t i = 0; std::optional<std::string> name = list.EnumSubKey(i); ++i) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
  EXPECT_FALSE(list.EnumSubKey(4));
  // A key without children answers 0, unlike a deleted key, for which SubKeyCount returns an empty
  // optional in DeleteKeyRemovesTheTree.
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\List\\Alpha").SubKeyCount(), 0u);
}

TEST_F(RegistryStore, DeleteKeyRemovesTheTree) {
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Tree\\A\\Deep").SetString("v", "1"));
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Tree\\B"));
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Keep").SetString("v", "kept"));
  // This handle stays open across the delete to show that it is tied to the key itself and not to
  // the path it was opened with.
  RegKey held = RegKey::Open(RegHive::LocalMachine, "Software\\Tree\\A\\Deep");
  ASSERT_TRUE(held);

  // The path is given in another case and names only the top of the tree; the keys below must go
  // with it. A second delete reports false because nothing is left.
  EXPECT_TRUE(qel::DeleteKey(RegHive::LocalMachine, "software\\TREE"));
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Tree"));
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Tree\\A\\Deep"));
  EXPECT_FALSE(qel::DeleteKey(RegHive::LocalMachine, "Software\\Tree"));
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\Keep").GetString("v"), "kept");

  // A key held open across the delete is gone, even once re-created.
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Tree\\A\\Deep"));
  EXPECT_FALSE(held.GetValue("v"));
  EXPECT_FALSE(held.SetString("v", "2"));
  EXPECT_FALSE(held.SubKeyCount());
  // The re-created key must have neither the old value "1" nor the "2" written through the stale
  // handle.
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Tree\\A\\Deep").GetValue("v"));

  // Neither a hive nor a key in the other view.
  EXPECT_FALSE(qel::DeleteKey(RegHive::LocalMachine, ""));
  // Keep was made in the default view and so lives under WOW6432Node; the 64-bit path names a key
  // that does not exist, and the delete must not fall back to the other view.
  EXPECT_FALSE(qel::DeleteKey(RegHive::LocalMachine, "Software\\Keep", RegView::View64));
  EXPECT_EQ(LogLines("registry"), 0);
}

TEST_F(RegistryStore, DatabaseFilesAreCloseOnExec) {
  // Both handles stay alive until the end of the test, so that the database files are still open
  // while the descriptors are listed.
  RegKey machine = RegKey::Create(RegHive::LocalMachine, "Software\\Fd");
  RegKey user = RegKey::Create(RegHive::CurrentUser, "Software\\Fd");
  ASSERT_TRUE(machine && user);
  ASSERT_TRUE(machine.SetString("v", "x"));
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // The listing also holds unrelated descriptors, among them the one used to read the directory
    // itself, so links that cannot be read or do not point at a store are passed over.
    if (ec || target.find("/qel/registry.db") == std::string::npos) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << target;
    ++found;
  }
  // At least one descriptor per hive file must have been seen; without this check the loop could
  // find nothing and the test would still pass.
  EXPECT_GE(found, 2);
}

// Two processes writing into the same (at first missing) file at once.
TEST_F(RegistryStore, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 2;
  constexpr int kWrites = 60;
  // fork() only from a single-threaded process: stop the log's thread.
  qel::CSimpleLog::Close();
  // The pipe is a starting gate: nothing is ever written to it, and the children wait for its end
  // of file.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // End of file comes only once every copy of the write end is closed, so a child that kept
      // its inherited copy would wait for itself forever.
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(99);  // wait for the start
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        std::string tag = "w" + std::to_string(w) + "_" + std::to_string(i);
        RegKey shared = RegKey::Create(RegHive::LocalMachine, "Software\\Race");
        failures += !shared.SetString(tag, tag);
        failures += !RegKey::Create(RegHive::LocalMachine, "Software\\Race\\" + tag).SetDword("i", static_cast<uint32_t>(i));
        // Deleting and rewriting the value mixes removals into the race yet leaves the value
        // present for the final count. If the delete fails, the rewrite is skipped and one failure
        // is counted.
        failures += !shared.DeleteValue(tag) || !shared.SetString(tag, tag);
      }
      // _exit leaves without running destructors or exit handlers, so a child cannot tear down the
      // sandbox it shares with the parent and the other writer.
      _exit(failures > 0 ? 1 : 0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // starts all writers at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  qel::CSimpleLog::Open("identity_test.log");
  RegKey race = RegKey::Open(RegHive::LocalMachine, "Software\\Race");
  ASSERT_TRUE(race);
  // Each tag is unique to its writer and round, so 2 * 60 = 120 subkeys must exist; fewer would
  // mean that one process overwrote the other's work.
  EXPECT_EQ(race.SubKeyCount(), static_cast<size_t>(kWriters * kWrites));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kWrites; ++i) {
      std::string tag = "w" + std::to_string(w) + "_" + std::to_string(i);
      EXPECT_EQ(race.GetString(tag), tag);
      EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\Race\\" + tag).GetDword("i"), static_cast<uint32_t>(i));
    }
  }
  EXPECT_EQ(LogLines("registry"), 0);
}

// A batch: its writes to both hive files are seen by others only at its
// end, all together; a failed write inside it undoes only itself; a key
// opened in it keeps working afterwards; a new file is whole when it appears.
TEST_F(RegistryStore, BatchWritesAppearTogetherAtItsEnd) {
  // A batch's own thread sees its unfinished writes, so the look from outside needs a new thread
  // with its own key. The join comes before the return, so seen is complete when it is read.
  auto SeenElsewhere = [](RegHive hive, const char* path, const char* name) {
    std::optional<std::string> seen;
    std::thread([&] { seen = RegKey::Open(hive, path).GetString(name); }).join();
    return seen;
  };
  // Declared outside the block so that the key opened within the batch outlives it.
  RegKey kept;
  {
    const qel::RegBatch batch;
    RegKey machine = RegKey::Create(RegHive::LocalMachine, "Software\\Batch");
    ASSERT_TRUE(machine);
    ASSERT_TRUE(machine.SetString("a", "1"));
    ASSERT_TRUE(RegKey::Create(RegHive::CurrentUser, "Software\\Batch").SetString("u", "2"));
    {
      const qel::RegBatch inner;  // nested: the outer one commits
      ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Batch\\Sub").SetDword("d", 7));
    }
    // A write to a key deleted meanwhile fails alone.
    RegKey gone = RegKey::Create(RegHive::LocalMachine, "Software\\Gone");
    ASSERT_TRUE(qel::DeleteKey(RegHive::LocalMachine, "Software\\Gone"));
    EXPECT_FALSE(gone.SetString("x", "y"));
    EXPECT_EQ(machine.GetString("a"), "1");  // this thread sees its own writes

    // The nested batch has ended by now, so an empty answer also shows that its end did not commit
    // the outer batch's writes.
    EXPECT_EQ(SeenElsewhere(RegHive::LocalMachine, "Software\\Batch", "a"), std::nullopt);
    EXPECT_EQ(SeenElsewhere(RegHive::CurrentUser, "Software\\Batch", "u"), std::nullopt);
    kept = std::move(machine);
  }
  EXPECT_EQ(SeenElsewhere(RegHive::LocalMachine, "Software\\Batch", "a"), "1");
  EXPECT_EQ(SeenElsewhere(RegHive::CurrentUser, "Software\\Batch", "u"), "2");
  EXPECT_EQ(RegKey::Open(RegHive::LocalMachine, "Software\\Batch\\Sub").GetDword("d"), 7u);
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Gone"));
  // The key outlives its batch and writes on its own again.
  ASSERT_TRUE(kept.SetString("b", "3"));
  EXPECT_EQ(SeenElsewhere(RegHive::LocalMachine, "Software\\Batch", "b"), "3");
  EXPECT_EQ(qel::RegStoreProblem(RegHive::LocalMachine), "");
  EXPECT_EQ(qel::RegStoreProblem(RegHive::CurrentUser), "");
  // SQLite keeps its rollback journal beside the database under this suffix; in the default mode
  // it is removed on commit, so one left here would point to an unfinished transaction.
  EXPECT_FALSE(Sandbox::Exists(MachineFile() + "-journal"));
  EXPECT_EQ(LogLines("registry"), 0);
}

// Threads of one process, each with keys of its own, on one file.
TEST_F(RegistryStore, ThreadsWithTheirOwnKeysShareAFile) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop variable changes while the threads run; failures is shared by
    // reference and atomic because all of them may raise it.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kWrites; ++i) {
        std::string tag = "t" + std::to_string(t) + "_" + std::to_string(i);
        RegKey key = RegKey::Create(RegHive::CurrentUser, "Software\\Threads");
        if (!key.SetString(tag, tag) || key.GetString(tag) != tag) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  RegKey key = RegKey::Open(RegHive::CurrentUser, "Software\\Threads");
  size_t values = 0;
  while (key.EnumValue(values)) ++values;
  // 4 threads * 25 distinct tags make 100 values. Enumerating them catches a write that reported
  // success and was later lost.
  EXPECT_EQ(values, static_cast<size_t>(kThreads * kWrites));
}

// ---- damaged and foreign files ------------------------------------------

// Makes a real machine hive with enough keys to span many pages.
void FillMachineHive() {
  RegKey big = RegKey::Create(RegHive::LocalMachine, "Software\\Big");
  ASSERT_TRUE(big);
  // This value alone is longer than the 4096 bytes TruncatedBody keeps, so that cut is certain to
  // remove stored data.
  ASSERT_TRUE(big.SetString("padding", std::string(6000, 'p')));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Big\\k" + std::to_string(i)));
  ASSERT_TRUE(RegKey::Create(RegHive::LocalMachine, "Software\\Last").SetString("v", "x"));
}

// The name becomes part of the test's name. The function receives the machine hive's path, with
// the folder present and the file not yet made, and must leave the broken file there.
struct DamageCase {
  const char* name;
  void (*damage)(const std::string& file);
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

void Garbage(const std::string& file) { Sandbox::WriteFile(file, std::string(5000, 'G') + "not a database"); }
void TruncatedHeader(const std::string& file) {
  FillMachineHive();
  // An SQLite file begins with a 100-byte header, so 60 bytes keep its opening signature but not
  // the whole header.
  ASSERT_EQ(truncate(file.c_str(), 60), 0);
}
void TruncatedBody(const std::string& file) {
  FillMachineHive();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file still starts like a genuine database, but the pages that its first page leads to are
  // gone.
  ASSERT_EQ(truncate(file.c_str(), 4096), 0);  // the first page only
}
// A sound SQLite database with someone else's table: the store must refuse it and not add its own
// tables to it.
void ForeignSqlite(const std::string& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('mine');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}
void Directory(const std::string& file) { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }
// A store cut to nothing: new stores never appear empty, so this one is damaged.
void Emptied(const std::string& file) {
  FillMachineHive();
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
}

class DamagedHive : public IdentityTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedHive, FailsWithOneLogLineAndLeavesTheFile) {
  // Cases such as Garbage and Directory put something at the path before any hive has been
  // created, so the folder has to exist first.
  ASSERT_TRUE(qel::MakeFolders(box_.Path("var/lib/qel")));
  GetParam().damage(MachineFile());
  // A failed ASSERT inside a damage function leaves only that function; without this check the
  // test would go on with a file that was never damaged.
  if (HasFatalFailure()) return;
  std::string before = Sandbox::ReadFile(MachineFile());

  // Errors are counted from here, so anything logged while the file was being prepared does not
  // disturb the steps of exactly one line per operation.
  const int errorsBefore = LogLines("[ERROR]");
  EXPECT_FALSE(RegKey::Open(RegHive::LocalMachine, "Software\\Last"));
  EXPECT_EQ(LogLines("[ERROR]"), errorsBefore + 1);
  EXPECT_FALSE(RegKey::Create(RegHive::LocalMachine, "Software\\New"));
  EXPECT_EQ(LogLines("[ERROR]"), errorsBefore + 2);
  EXPECT_FALSE(qel::DeleteKey(RegHive::LocalMachine, "Software\\Last"));
  EXPECT_EQ(LogLines("[ERROR]"), errorsBefore + 3);
  EXPECT_EQ(LogLines("registry: "), errorsBefore + 3);

  // The refused Create and DeleteKey must not repair, replace or extend the file, so its content
  // has to match what was read before them.
  EXPECT_EQ(Sandbox::ReadFile(MachineFile()), before);
  // The user hive is a file of its own and still works.
  EXPECT_TRUE(RegKey::Create(RegHive::CurrentUser, "Software\\Fine").SetString("v", "1"));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedHive,
                         ::testing::Values(DamageCase{"Garbage", Garbage}, DamageCase{"TruncatedHeader", TruncatedHeader},
                                           DamageCase{"TruncatedBody", TruncatedBody},
                                           DamageCase{"ForeignSqlite", ForeignSqlite}, DamageCase{"Directory", Directory},
                                           DamageCase{"Emptied", Emptied}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A key opened before the file was damaged fails per operation, once each.
TEST_F(RegistryStore, DamageUnderAnOpenKeyFailsEachOperationOnce) {
  FillMachineHive();
  RegKey big = RegKey::Open(RegHive::LocalMachine, "Software\\Big");
  ASSERT_TRUE(big);
  // The file is overwritten behind the open key, so the key has to notice the damage when it is
  // next used and not only when it is opened.
  Sandbox::WriteFile(MachineFile(), std::string(8192, 'G'));
  EXPECT_FALSE(big.GetValue("padding"));
  EXPECT_EQ(LogLines("[ERROR]"), 1);
  EXPECT_FALSE(big.SetString("v", "x"));
  EXPECT_EQ(LogLines("[ERROR]"), 2);
  EXPECT_FALSE(big.EnumSubKey(0));
  EXPECT_EQ(LogLines("[ERROR]"), 3);
}

}  // namespace
