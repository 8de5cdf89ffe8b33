// Window handles between processes: registration and look-up, copy-data
// and activation messages, stale records of dead owners, senders that
// misbehave, the copy-data command, and a second qel bringing the first
// one's window forward.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/InstanceLock.h"
#include "platform/Settings.h"
#include "platform/WindowHandles.h"
#include "tests/support/Sandbox.h"
#include "tests/support/RequireRoot.h"

using namespace std::chrono_literals;
using qel::test::BuildPath;
using qel::test::RunShell;
using qel::test::Sandbox;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A registered window in this process that keeps what it receives.
class Window {
 public:
  bool Register(const std::string& cls, const std::string& title, int64_t answer = 1) {
    return reg.Register(cls, title, [this, answer](const qel::WindowMessage& m) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(m);
      return answer;
    });
  }
  std::vector<qel::WindowMessage> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  qel::WindowRegistration reg;

 private:
  std::mutex mu_;
  std::vector<qel::WindowMessage> messages_;
};

// window_owner in a child process, talked to through a pipe.
class Owner {
 public:
  Owner(const std::string& cls, const std::string& title, const std::string& messages) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const std::string exe = BuildPath("tests/install/window_owner");
      execl(exe.c_str(), exe.c_str(), cls.c_str(), title.c_str(), messages.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char buf[32] = {};
    size_t got = 0;
    while (got < sizeof buf - 1) {
      ssize_t n = read(out[0], buf + got, 1);
      if (n <= 0 || buf[got] == '\n') break;
      ++got;
    }
    close(out[0]);
    handle_ = std::atoi(buf);
  }
  ~Owner() { End(false); }
  qel::WindowHandle handle() const { return handle_; }
  // Ends the owner: cleanly (standard input closes) or by SIGKILL.
  void End(bool kill) {
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    close(stdin_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  qel::WindowHandle handle_ = 0;
};

// A raw connection to a window's socket, for senders that misbehave.
int ConnectRaw(qel::WindowHandle h) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = qel::WindowFolder() + std::to_string(h) + ".sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

class WindowHandlesTest : public testing::Test {
 protected:
  void SetUp() override { qel::Settings::Mutable().timings.windowMessageMs = 2000; }
  Sandbox box_;
};

}  // namespace

TEST_F(WindowHandlesTest, RegisteredWindowIsFoundByClassAndTitle) {
  Window a, b;
  ASSERT_TRUE(a.Register("QEL", "Vistela"));
  ASSERT_TRUE(b.Register("Other", "Vistela"));
  const qel::WindowHandle h = a.reg.Handle();
  EXPECT_GT(h, 0);
  EXPECT_NE(h, b.reg.Handle());
  EXPECT_EQ(qel::FindWindow("QEL", "Vistela"), h);
  EXPECT_EQ(qel::FindWindow("Other", "Vistela"), b.reg.Handle());
  EXPECT_EQ(qel::FindWindow("QEL", "vistela"), 0);  // exact comparison
  EXPECT_EQ(qel::FindWindow("QEL", ""), 0);
  EXPECT_TRUE(qel::IsWindow(h));
  EXPECT_EQ(qel::GetClassName(h), "QEL");
  EXPECT_EQ(qel::GetClassName(b.reg.Handle()), "Other");
  EXPECT_EQ(qel::GetWindowText(h), "Vistela");

  ASSERT_TRUE(a.reg.SetTitle("Vistela 2"));
  EXPECT_EQ(qel::FindWindow("QEL", "Vistela"), 0);
  EXPECT_EQ(qel::FindWindow("QEL", "Vistela 2"), h);
  EXPECT_TRUE(qel::IsWindow(h));

  a.reg.Unregister();
  EXPECT_FALSE(qel::IsWindow(h));
  EXPECT_EQ(qel::GetClassName(h), "");
  EXPECT_EQ(qel::FindWindow("QEL", "Vistela 2"), 0);
  for (qel::WindowHandle bad : {0, -1, 12345}) {
    EXPECT_FALSE(qel::IsWindow(bad)) << bad;
    EXPECT_FALSE(qel::SendCopyData(bad, 0, "x").has_value()) << bad;
    EXPECT_FALSE(qel::ActivateWindow(bad)) << bad;
  }
}

TEST_F(WindowHandlesTest, CopyDataAndActivationReachTheOwner) {
  Window w;
  ASSERT_TRUE(w.Register("QEL", "Vistela", 99));
  const std::string binary("ab\0cd\xff", 6);
  EXPECT_EQ(qel::SendCopyData(w.reg.Handle(), 3, "hello"), std::optional<int64_t>(99));
  EXPECT_EQ(qel::SendCopyData(w.reg.Handle(), 0, binary), std::optional<int64_t>(99));
  EXPECT_EQ(qel::SendCopyData(w.reg.Handle(), 0, ""), std::optional<int64_t>(99));
  EXPECT_TRUE(qel::ActivateWindow(w.reg.Handle()));
  const auto got = w.Messages();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].dwData, 3u);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_EQ(got[0].senderPid, getpid());
  EXPECT_EQ(got[1].data, binary);  // bytes arrive unchanged
  EXPECT_EQ(got[3].kind, qel::WindowMessage::Kind::kActivate);

  // The text a window reads: up to the first NUL, and only UTF-8.
  struct Case { std::string data, text; };
  for (const Case& c : {Case{"hello", "hello"}, Case{binary, "ab"}, Case{std::string("\xff\xfe", 2), ""},
                        Case{"", ""}, Case{"\xe4\xb8\xad", "\xe4\xb8\xad"}}) {
    qel::WindowMessage m;
    m.data = c.data;
    EXPECT_EQ(qel::CopyDataText(m), c.text);
  }
}

TEST_F(WindowHandlesTest, BadSendersNeverReachTheHandler) {
  qel::Settings::Mutable().timings.windowMessageMs = 300;
  Window w;
  ASSERT_TRUE(w.Register("QEL", "Vistela"));
  const qel::WindowHandle h = w.reg.Handle();

  // Too large for the sender to send at all.
  EXPECT_FALSE(qel::SendCopyData(h, 0, std::string(qel::kMaxCopyDataBytes + 1, 'x')).has_value());
  EXPECT_TRUE(qel::SendCopyData(h, 0, std::string(qel::kMaxCopyDataBytes, 'x')).has_value());

  // Raw requests: a bad magic, a length beyond the limit, an activation
  // with a payload, a request cut short, a client that stays silent.
  auto header = [](const char* magic, uint8_t kind, uint32_t length) {
    std::string s(magic, 4);
    s.push_back(static_cast<char>(kind));
    s.append(4, '\0');
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return s;
  };
  for (const std::string& request : {header("XXXX", 1, 0), header("QELW", 1, 0x7FFFFFFF), header("QELW", 2, 3) + "abc",
                                     header("QELW", 1, 10) + "abc", std::string()}) {
    const int fd = ConnectRaw(h);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char reply[12];
    // The owner drops the connection without an answer (the silent and the
    // short ones after the bound).
    EXPECT_LE(recv(fd, reply, sizeof reply, 0), 0);
    close(fd);
  }
  EXPECT_EQ(w.Messages().size(), 1u);

  // A silent client holds the owner at most for the bound; the message
  // behind it still arrives.
  const int silent = ConnectRaw(h);
  EXPECT_TRUE(qel::SendCopyData(h, 5, "after").has_value());
  close(silent);
  ASSERT_EQ(w.Messages().size(), 2u);
  EXPECT_EQ(w.Messages()[1].data, "after");
}

// Peers that connect and never send hold nobody up: with forty of them
// connected (and allowed to wait far longer than a sender's bound), copy
// data from two other senders still arrives within its bound.
TEST_F(WindowHandlesTest, SilentPeersDoNotBlockOtherSenders) {
  qel::Settings::Mutable().timings.windowMessageMs = 1000;
  qel::Settings::Mutable().timings.windowPeerMs = 60000;
  Window w;
  ASSERT_TRUE(w.Register("QEL", "Vistela"));
  const qel::WindowHandle h = w.reg.Handle();
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(ConnectRaw(h));
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      if (qel::SendCopyData(h, static_cast<uint32_t>(t), "through")) ++answered;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(w.Messages().size(), 2u);
  for (int fd : silent) close(fd);
  // The owner still answers once they are gone.
  EXPECT_TRUE(qel::SendCopyData(h, 9, "after").has_value());
}

TEST_F(WindowHandlesTest, MessagesFromManyThreadsAllArrive) {
  Window w;
  ASSERT_TRUE(w.Register("QEL", "Vistela"));
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (qel::SendCopyData(w.reg.Handle(), static_cast<uint32_t>(t), "m" + std::to_string(i))) ++answered;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(answered.load(), 80);
  EXPECT_EQ(w.Messages().size(), 80u);
}

TEST_F(WindowHandlesTest, AWindowOfAnotherProcessAndItsStaleRecord) {
  const std::string messages = box_.Path("messages");
  Owner owner("QEL", "Vistela", messages);
  const qel::WindowHandle h = owner.handle();
  ASSERT_GT(h, 0);
  EXPECT_EQ(qel::FindWindow("QEL", "Vistela"), h);
  EXPECT_EQ(qel::SendCopyData(h, 4, "to the owner"), std::optional<int64_t>(7));
  EXPECT_TRUE(qel::ActivateWindow(h));
  EXPECT_EQ(Sandbox::ReadFile(messages), "copydata 4 to the owner\nactivate\n");

  // Killed, the owner leaves its files; they are no window, and the next
  // registration clears them away.
  owner.End(true);
  const std::string record = qel::WindowFolder() + std::to_string(h) + ".win";
  EXPECT_TRUE(Sandbox::Exists(record));
  EXPECT_FALSE(qel::IsWindow(h));
  EXPECT_EQ(qel::FindWindow("QEL", "Vistela"), 0);
  EXPECT_FALSE(qel::SendCopyData(h, 0, "x").has_value());
  Window next;
  ASSERT_TRUE(next.Register("QEL", "Vistela"));
  EXPECT_FALSE(Sandbox::Exists(record));
  EXPECT_FALSE(Sandbox::Exists(qel::WindowFolder() + std::to_string(h) + ".sock"));
  EXPECT_EQ(qel::FindWindow("QEL", "Vistela"), next.reg.Handle());
}

TEST_F(WindowHandlesTest, OnlyTheSameUserOrRootMaySend) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  Window w;
  ASSERT_TRUE(w.Register("QEL", "Vistela"));
  // Open the folder up so that the other user reaches the socket at all.
  const std::string folder = qel::WindowFolder();
  for (const std::string& p : {box_.root(), box_.Path("run"), box_.Path("run/qel"), folder}) chmod(p.c_str(), 0755);
  const std::string h = std::to_string(w.reg.Handle());
  chmod((folder + h + ".win").c_str(), 0644);
  chmod((folder + h + ".sock").c_str(), 0777);
  const std::string tool = Quote(BuildPath("tools/qel-copydata/qel-copydata"));
  EXPECT_EQ(RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups " + tool + " " + h + " intruder 2>/dev/null"), 1);
  EXPECT_EQ(RunShell(tool + " " + h + " owner >/dev/null"), 0);
  ASSERT_EQ(w.Messages().size(), 1u);
  EXPECT_EQ(w.Messages()[0].data, "owner");
}

TEST_F(WindowHandlesTest, CopyDataCommand) {
  Window w;
  ASSERT_TRUE(w.Register("QEL", "Vistela", 12));
  const std::string tool = Quote(BuildPath("tools/qel-copydata/qel-copydata"));
  const std::string h = std::to_string(w.reg.Handle());
  struct Case { std::string args; int status; std::string out; };
  for (const Case& c : {Case{h + " 'a text'", 0, "12\n"}, Case{"--dword 9 " + h + " x", 0, "12\n"},
                        Case{"12345 x", 1, ""}, Case{"abc x", 2, ""}, Case{h, 2, ""}, Case{"0 x", 2, ""},
                        Case{"--dword -1 " + h + " x", 2, ""}}) {
    std::string out;
    EXPECT_EQ(RunShell(tool + " " + c.args + " 2>/dev/null", &out), c.status) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
  }
  EXPECT_EQ(RunShell("printf 'from stdin' | " + tool + " " + h + " - >/dev/null"), 0);
  const auto got = w.Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "a text");
  EXPECT_EQ(got[1].dwData, 9u);
  EXPECT_EQ(got[2].data, "from stdin");
}

// A second normal-mode qel finds the first one's lock taken, brings its
// window forward and exits 255; a fork child never does, and a window of
// another class is left alone.
TEST_F(WindowHandlesTest, SecondInstanceActivatesTheRunningWindow) {
  QEL_REQUIRE_ROOT("qel refuses to start without root");
  Window running, other;
  ASSERT_TRUE(other.Register("Other", "Vistela"));
  ASSERT_TRUE(running.Register("QEL", "Vistela"));
  qel::InstanceLock lock, forkLock;
  ASSERT_EQ(lock.Acquire("Vistela_qel"), qel::InstanceLock::Result::kAcquired);
  ASSERT_EQ(forkLock.Acquire("Vistela_qel_fork"), qel::InstanceLock::Result::kAcquired);
  const std::string qel = Quote(BuildPath("app/qel"));
  EXPECT_EQ(RunShell(qel + " >/dev/null 2>&1"), 255);
  ASSERT_EQ(running.Messages().size(), 1u);
  EXPECT_EQ(running.Messages()[0].kind, qel::WindowMessage::Kind::kActivate);
  EXPECT_EQ(RunShell(qel + " OnlyForkInstallDependent=1 >/dev/null 2>&1"), 255);
  EXPECT_EQ(running.Messages().size(), 1u);
  EXPECT_TRUE(other.Messages().empty());
}
