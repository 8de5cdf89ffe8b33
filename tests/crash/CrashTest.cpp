// The crash handler in real processes: each case starts tests/crash's
// crash_child (copied into the sandbox, so its dump lands there), lets it
// fault on purpose and checks what is left: how the process ended, the
// minidump beside the executable as Debian's lldb reads it, and the
// tracking record the simulator's platform service received.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "report/MinidumpFormat.h"
#include "tests/support/Sandbox.h"
#include "tests/support/VendorSim.h"
#include "tests/telemetry/TelemetryFixture.h"

extern char** environ;

namespace qel::test {
namespace {

constexpr int kAlarmMs = 4000;

struct ChildRun {
  int status = -1;        // as waitpid reports it
  std::string output;     // standard output
  pid_t pid = -1;
  long long elapsedMs = 0;
};

// The address and size of an ELF file's .text section.
bool TextSection(const std::string& path, uint64_t* addr, uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr)))) {
    return false;
  }
  std::string names(sh[eh.e_shstrndx].sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(sh[eh.e_shstrndx].sh_offset));
  in.read(names.data(), static_cast<std::streamsize>(names.size()));
  for (const Elf64_Shdr& s : sh) {
    if (std::strcmp(names.c_str() + s.sh_name, ".text") == 0) {
      *addr = s.sh_addr;
      *size = s.sh_size;
      return true;
    }
  }
  return false;
}

// One stream of a minidump file, "" when absent.
std::string DumpStream(const std::string& dump, uint32_t type) {
  if (dump.size() < sizeof(mdmp::Header)) return "";
  mdmp::Header h;
  std::memcpy(&h, dump.data(), sizeof h);
  for (uint32_t i = 0; i < h.numberOfStreams; ++i) {
    mdmp::Directory d;
    const size_t at = h.streamDirectoryRva + i * sizeof d;
    if (at + sizeof d > dump.size()) return "";
    std::memcpy(&d, dump.data() + at, sizeof d);
    if (d.streamType == type && d.location.rva + d.location.dataSize <= dump.size()) {
      return dump.substr(d.location.rva, d.location.dataSize);
    }
  }
  return "";
}

std::string FindLldb() {
  for (const char* p : {"/usr/bin/lldb-14", "/usr/bin/lldb"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = box_.Path("opt/qel/qel-crash");
    ASSERT_EQ(RunShell("mkdir -p '" + box_.Path("opt/qel") + "' && cp '" + BuildPath("tests/crash/crash_child") +
                       "' '" + exe_ + "'"),
              0);
    dump_ = exe_ + ".dmp";
  }

  void TearDown() override { unsetenv("QEL_HOSTS"); }

  void StartSim(const std::string& scenario = R"({"platform": {}})") {
    sim_ = std::make_unique<VendorSim>(scenario);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    setenv("QEL_HOSTS", sim_->HostsFile().c_str(), 1);
  }

  // Settings of the child: short waits, the simulator's platform service.
  void WriteSettings(int alarmMs, int socketMs = 2000) {
    const std::string socket = std::to_string(socketMs);
    std::string json = "{\"timings\": {\"crash_alarm_ms\": " + std::to_string(alarmMs) +
                       ", \"crash_thread_stop_ms\": 1000, \"crash_lock_try_ms\": 200, \"socket_connect_ms\": " +
                       socket + ", \"socket_send_ms\": " + socket + ", \"socket_receive_ms\": " + socket + "}";
    if (sim_) {
      json += ", \"platform_host\": \"http://platform.qel.test:" + std::to_string(sim_->Port("platform")) + "/\"";
      json += ", \"ca_bundle\": \"" + sim_->CaFile() + "\"";
      if (const int port = sim_->TlsPort("analytics")) {
        json += ", \"analytics_urls\": [\"https://sa.qel.test:" + std::to_string(port) + "/sa?project=qel\"]";
      }
    }
    json += "}";
    const std::string path = box_.Path("settings.json");
    Sandbox::WriteFile(path, json);
    setenv("QEL_SETTINGS", path.c_str(), 1);
  }

  ChildRun Run(const std::vector<std::string>& args) {
    ChildRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    }
    // The sanitizer must leave the faults, abort and the signal stack to
    // the handler under test.
    env.emplace_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
        "use_sigaltstack=0:allow_user_segv_handler=1:detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {exe_};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    run.pid = fork();
    if (run.pid == 0) {
      dup2(out[1], 1);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(run.pid, &run.status, 0);
    run.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return run;
  }

  uint64_t Bias(const ChildRun& run) const {
    std::smatch m;
    if (!std::regex_search(run.output, m, std::regex("bias=(0x[0-9a-f]+)"))) return 0;
    return std::stoull(m[1].str(), nullptr, 16);
  }

  // lldb's view of the dump: "thread list" and "bt all".
  std::string Lldb() const {
    const std::string lldb = FindLldb();
    if (lldb.empty()) return "lldb missing (tools/deps.sh installs lldb-14)";
    std::string output;
    RunShell("'" + lldb + "' --no-lldbinit --core '" + dump_ + "' '" + exe_ +
                 "' -b -o 'thread list' -o 'bt all' 2>&1",
             &output);
    return output;
  }

  // The tracking record the platform service received, as its members.
  JsonPtr PostedRecord() const {
    for (const VendorSim::Request& r : sim_->Requests(1, "platform", 5000)) {
      if (r.path == "/rest/v2/downloader/track") return ParseJson(r.body);
    }
    return JsonPtr(nullptr, cJSON_Delete);
  }

  Sandbox box_;
  std::unique_ptr<VendorSim> sim_;
  std::string exe_, dump_;
};

// Each kind of fault: the process ends with its signal, and the posted
// record carries the crash values.
TEST_F(CrashTest, EachFaultEndsWithItsSignalAndPostsItsCrashValues) {
  struct Case {
    const char* kind;
    int signal;
    uint32_t code;
    const char* module;  // "" for QEL's executable, else the library's file name
  };
  const Case cases[] = {
      {"null-write", SIGSEGV, 3221225477u, ""},
      {"library", SIGSEGV, 3221225477u, "libc.so.6"},
      {"abort", SIGABRT, 0x40000015u, "libc.so.6"},
      {"divide", SIGFPE, 0xC0000094u, ""},
      {"illegal", SIGILL, 0xC000001Du, ""},
      {"bus", SIGBUS, 3221225477u, ""},
      {"thread", SIGSEGV, 3221225477u, ""},
  };
  StartSim();
  WriteSettings(kAlarmMs);
  uint64_t textAddr = 0, textSize = 0;
  ASSERT_TRUE(TextSection(exe_, &textAddr, &textSize));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(sim_->Reset());
    const ChildRun run = Run({c.kind, "--track"});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status << " " << run.output;
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    EXPECT_TRUE(Sandbox::Exists(dump_));

    JsonPtr doc = PostedRecord();
    ASSERT_TRUE(doc) << "no tracking record posted";
    EXPECT_EQ(Member(doc.get(), "crash"), "1");
    EXPECT_EQ(Member(doc.get(), "closetype"), "5");
    EXPECT_EQ(Member(doc.get(), "downstate"), "1016");  // the download was running
    EXPECT_EQ(Member(doc.get(), "crashcode"), std::to_string(c.code));
    EXPECT_EQ(Member(doc.get(), "crashsection"), ".text");
    const std::string attr = Member(doc.get(), "crashattr");
    ASSERT_TRUE(std::regex_match(attr, std::regex("0x[0-9A-F]{8}"))) << attr;
    const uint32_t address = static_cast<uint32_t>(std::stoul(attr.substr(2), nullptr, 16));
    const uint32_t offset = static_cast<uint32_t>(std::stoul(Member(doc.get(), "crashoffset")));
    const std::string file = Member(doc.get(), "crashfilename");
    if (*c.module == '\0') {
      EXPECT_EQ(file, exe_);
      // Measured from the start of .text, not from the module's base.
      EXPECT_EQ(offset, static_cast<uint32_t>(address - Bias(run) - textAddr));
      EXPECT_LT(offset, textSize);
    } else {
      EXPECT_EQ(file.substr(file.rfind('/') + 1), c.module) << file;
      EXPECT_EQ(file[0], '/');
    }
  }
}

// lldb opens the dump of a crash with several threads: every thread is
// there and the crashing one's backtrace names QEL's functions.
TEST_F(CrashTest, LldbShowsEveryThreadAndTheCrashingBacktrace) {
  struct Case {
    const char* kind;
    const char* signal;
    const char* function;  // on the crashing thread's backtrace
  };
  const Case cases[] = {
      {"null-write", "SIGSEGV", "CrashNullWrite"},
      {"thread", "SIGSEGV", "CrashNullWrite"},
      {"library", "SIGSEGV", "CrashInsideLibrary"},
      {"abort", "SIGABRT", "CrashAbort"},
      {"stack-overflow", "SIGSEGV", "CrashStackOverflow"},
  };
  WriteSettings(kAlarmMs);
  constexpr int kIdle = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const ChildRun run = Run({c.kind, "--threads", std::to_string(kIdle)});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    const std::string dump = Sandbox::ReadFile(dump_);
    ASSERT_GE(dump.size(), sizeof(mdmp::Header));
    const std::string threads = DumpStream(dump, mdmp::kThreadListStream);
    ASSERT_GE(threads.size(), 4u);
    uint32_t count = 0;
    std::memcpy(&count, threads.data(), 4);
    EXPECT_GE(count, 2u + kIdle);  // main, the log's backup thread, the idle ones

    const std::string out = Lldb();
    const std::string threadList = out.substr(0, out.find("bt all"));
    const std::regex threadLine("thread #[0-9]+: tid");
    const size_t shown = static_cast<size_t>(
        std::distance(std::sregex_iterator(threadList.begin(), threadList.end(), threadLine), std::sregex_iterator()));
    EXPECT_EQ(shown, count) << out;
    EXPECT_NE(out.find(std::string("stop reason = signal ") + c.signal), std::string::npos) << out;
    // The crashing thread comes first, stopped in QEL's function.
    const size_t bt = out.find("bt all");
    ASSERT_NE(bt, std::string::npos) << out;
    const std::string first = out.substr(bt, out.find("thread #2", bt) - bt);
    EXPECT_NE(first.find(c.function), std::string::npos) << out;
    // Every idle thread's stack unwinds to its body.
    size_t idle = 0;
    for (size_t at = out.find("IdleWorker", bt); at != std::string::npos; at = out.find("IdleWorker", at + 1)) ++idle;
    EXPECT_GE(idle, static_cast<size_t>(kIdle)) << out;
  }
}

// A fault while a lock the tracking or analytics step needs is held: the
// dump is still written and the process ends within the alarm's bound.
TEST_F(CrashTest, FaultWhileALockIsHeldStillDumpsAndEndsInTime) {
  StartSim();
  constexpr int kShortAlarmMs = 2000;
  WriteSettings(kShortAlarmMs);
  for (const char* kind : {"analytics-lock", "record-lock"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(sim_->Reset());
    unlink(dump_.c_str());
    const ChildRun run = Run({kind, "--track"});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    EXPECT_LT(run.elapsedMs, kShortAlarmMs + 3000);
    const std::string dump = Sandbox::ReadFile(dump_);
    EXPECT_GE(DumpStream(dump, mdmp::kThreadListStream).size(), 4u + sizeof(mdmp::Thread));
    if (std::string(kind) == "analytics-lock") {
      // Only the event is lost; the record goes out.
      JsonPtr doc = PostedRecord();
      ASSERT_TRUE(doc);
      EXPECT_EQ(Member(doc.get(), "crash"), "1");
    }
  }
}

// The crash event, queued before the upload, goes out while the upload
// waits for its answer; its properties are the record's crash values.
TEST_F(CrashTest, CrashEventCarriesTheCrashValues) {
  StartSim(R"({"platform": {"default": {"delay_ms": 2500}}, "analytics": {}})");
  WriteSettings(kAlarmMs);
  const ChildRun run = Run({"null-write", "--track", "--analytics"});
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status << " " << run.output;
  JsonPtr doc = PostedRecord();
  ASSERT_TRUE(doc);
  const cJSON* crash = nullptr;
  std::vector<JsonPtr> batches;
  for (const VendorSim::Request& r : sim_->Requests(1, "analytics.batch", 5000)) batches.push_back(ParseJson(r.body));
  for (const JsonPtr& b : batches) {
    for (const cJSON* e = b ? b->child : nullptr; e; e = e->next) {
      if (Member(e, "event") == "downloader_crash") crash = e;
    }
  }
  ASSERT_TRUE(crash) << "no downloader_crash event delivered";
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(crash, "properties");
  EXPECT_EQ(Member(p, "crashaddr"), Member(doc.get(), "crashattr"));
  EXPECT_EQ(Member(p, "crashoffset"), Member(doc.get(), "crashoffset"));
  EXPECT_EQ(Member(p, "crashfilename"), exe_);
  EXPECT_EQ(Member(p, "crashsection"), ".text");
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(p, "error_code");
  ASSERT_TRUE(cJSON_IsNumber(code));
  EXPECT_EQ(code->valuedouble, 3221225477.0);
}

// An upload that does not answer: the alarm ends the process anyway, with
// the fault's signal, and the dump written first is there.
TEST_F(CrashTest, AlarmEndsAHandlerThatWaitsForTheNetwork) {
  StartSim(R"({"platform": {"default": {"delay_ms": 30000}}})");
  constexpr int kShortAlarmMs = 1500;
  WriteSettings(kShortAlarmMs, 20000);
  const ChildRun run = Run({"null-write", "--track"});
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  EXPECT_GE(run.elapsedMs, kShortAlarmMs);
  EXPECT_LT(run.elapsedMs, kShortAlarmMs + 3000);
  EXPECT_GE(DumpStream(Sandbox::ReadFile(dump_), mdmp::kThreadListStream).size(), 4u + sizeof(mdmp::Thread));
}

// Two threads fault at once: one handler runs, one dump, one record.
TEST_F(CrashTest, TwoFaultsAtOnceAreHandledOnce) {
  StartSim();
  WriteSettings(kAlarmMs);
  const ChildRun run = Run({"two-threads", "--track"});
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  EXPECT_TRUE(Sandbox::Exists(dump_));
  const auto got = sim_->Requests(1, "platform", 5000);
  EXPECT_EQ(got.size(), 1u);
}

// A second crash replaces the first dump; a link planted where the dump
// goes is removed, and the file it points to stays as it was.
TEST_F(CrashTest, DumpReplacesTheOldOneAndNeverFollowsALink) {
  WriteSettings(kAlarmMs);
  auto dumpPid = [this] {
    const std::string misc = DumpStream(Sandbox::ReadFile(dump_), mdmp::kMiscInfoStream);
    if (misc.size() < sizeof(mdmp::MiscInfo)) return 0u;
    mdmp::MiscInfo info;
    std::memcpy(&info, misc.data(), sizeof info);
    return info.processId;
  };
  const ChildRun first = Run({"null-write"});
  EXPECT_EQ(dumpPid(), static_cast<uint32_t>(first.pid));
  const ChildRun second = Run({"null-write"});
  EXPECT_EQ(dumpPid(), static_cast<uint32_t>(second.pid));

  const std::string victim = box_.Path("victim");
  Sandbox::WriteFile(victim, "keep");
  unlink(dump_.c_str());
  ASSERT_EQ(symlink(victim.c_str(), dump_.c_str()), 0);
  const ChildRun third = Run({"null-write"});
  EXPECT_EQ(Sandbox::ReadFile(victim), "keep");
  struct stat st{};
  ASSERT_EQ(lstat(dump_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dumpPid(), static_cast<uint32_t>(third.pid));
}

// A folder that others may write into (not sticky), or that belongs to
// someone other than root and the user QEL acts for, is refused at
// start-up: no dump, and everything else still happens.
TEST_F(CrashTest, UnsafeFolderGetsNoDump) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {
      {"writable by others", 0777, 0},
      {"another user's", 0755, 54321},
  };
  StartSim();
  WriteSettings(kAlarmMs);
  const std::string folder = box_.Path("opt/qel");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sim_->Reset());
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
    const ChildRun run = Run({"null-write", "--track"});
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_FALSE(Sandbox::Exists(dump_));
    JsonPtr doc = PostedRecord();
    ASSERT_TRUE(doc);
    EXPECT_EQ(Member(doc.get(), "crash"), "1");
  }
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
}

}  // namespace
}  // namespace qel::test
