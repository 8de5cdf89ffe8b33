/*
 * Shows a tray icon by way of a helper process run as the desktop user, to which it sends framed
 * commands over a Unix socket. The first Add starts the helper, sends hello and waits for the
 * answer; later events arrive through a source on the queue's context and pass from ReadEvents to
 * Handle. The owner's callbacks run only as tasks posted to the queue, not from inside the reading
 * code. conn_ tells whether a helper is connected and present_ whether the icon is shown; Drop
 * resets both, and the next Add starts afresh. The icon's pixels travel only with the add command,
 * so SetIconPng has to come before Add.
 */
#include "ui/tray/CTrayIcon.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/log/CSimpleLog.h"
#include "platform/Settings.h"
#include "platform/base/Paths.h"
#include "platform/base/UserFolder.h"
#include "platform/base/Utf8.h"
#include "ui/toolkit/CUiQueue.h"
#include "ui/tray/CTrayHelper.h"

namespace qel::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and 0 means the deadline has really passed; rounding down
// would make callers give up early. The cap keeps the value within an int for poll.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// Wording for the log only. Add handles kTrayAdded itself and does not ask for it here.
const char* AddResultText(uint32_t r) {
  switch (r) {
    case kTrayNoBus: return "the session bus cannot be reached";
    case kTrayNoWatcher: return "no tray watcher on the session bus";
    case kTrayRefused: return "the tray watcher refused the icon";
    case kTrayNoHost: return "no tray host";
    case kTrayNoName: return "no bus name for the icon";
    default: return "?";
  }
}

// Whether `user` may execute the file of `st` by its mode bits.
bool UserMayExecute(const struct stat& st, const ActingUser& user) {
  // The first matching class decides, as in the kernel: an owner without the execute bit is
  // refused even if others have it. A root:root file of mode 0750 and a user outside that group
  // end at the last line with false, which leads to a sealed copy.
  if (st.st_uid == user.uid) return (st.st_mode & S_IXUSR) != 0;
  bool inGroup = st.st_gid == user.gid;
  if (!inGroup && !user.name.empty()) {
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // On a short buffer getgrouplist stores the needed number in count, hence one retry: with 80
    // groups the first call fails, the list grows from 64 to 80, and the second call fills it. If
    // that fails too, the user counts as being in no further group.
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    inGroup = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  }
  if (inGroup) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// A sealed in-memory copy of the program, for a user who may not execute
// the file itself: nobody can change it, and it is never on disk.
int SealedCopy(int fd) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
  int copy = memfd_create("qel-tray", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) return -1;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // Reads at its own offset, so the position of the caller's descriptor does not move.
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(copy);
      return -1;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(copy, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(copy);
        return -1;
      }
      done += w;
    }
    at += n;
  }
  // Sealing has to follow the last write, since F_SEAL_WRITE makes later writes fail. F_SEAL_SEAL
  // then fixes the set of seals.
  if (fchmod(copy, 0755) != 0 ||
      fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(copy);
    return -1;
  }
  return copy;
}

// The helper's program descriptor: the file itself when the user may
// execute it, else a sealed copy. -1 on failure.
int HelperProgram(const std::string& path, const ActingUser& user) {
  // The file is opened once and the descriptor handed on, so the file whose mode was checked is
  // the one passed to StartProgram, even if the path is replaced meanwhile. The caller closes the
  // result.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  if (!user.onBehalf || UserMayExecute(st, user)) return fd;
  int copy = SealedCopy(fd);
  close(fd);
  return copy;
}

// A listening socket `name` in the fresh folder `dir` (root's, 0711: the
// user can reach the socket by its name but list nothing), which only
// `user` may connect to. -1 on failure.
int ListenIn(const UserFolder& dir, const char* name, const ActingUser& user) {
  std::string path = dir.PathOf(name);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // bind creates the socket file, so mode and owner can only be set after it. Connecting needs
  // write permission on that file, which 0600 leaves to its owner, and root gives the ownership to
  // the user last.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 2) == 0 &&
            fchmodat(dir.Fd(), name, 0600, 0) == 0 &&
            fchownat(dir.Fd(), name, user.uid, user.gid, AT_SYMLINK_NOFOLLOW) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CTrayIcon::CTrayIcon(std::shared_ptr<CUiQueue> queue, Callbacks callbacks, Options options)
    : queue_(std::move(queue)), alive_(std::make_shared<CTrayIcon*>(this)), callbacks_(std::move(callbacks)),
      options_(std::move(options)) {}

// Clearing the shared pointer first turns callbacks still in the queue into no-ops. The source
// goes before its descriptor is closed, so the loop does not watch a closed one. Closing the
// socket is also the stop request: the helper reads end of stream and quits, and is killed only if
// it outlasts trayStopMs.
CTrayIcon::~CTrayIcon() {
  *alive_ = nullptr;
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
    watch_ = nullptr;
  }
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
  if (helper_.Valid() && !helper_.WaitFor(std::chrono::milliseconds(Settings::Get().timings.trayStopMs))) {
    QLOG_WARN("tray: helper did not end, killed.");
    helper_.Kill();
    helper_.Wait();
  }
}

pid_t CTrayIcon::HelperPid() const { return conn_ >= 0 && helper_.Valid() ? helper_.Pid() : -1; }

// Turns the image into tightly packed ARGB bytes. The members are written only at the very end, so
// a failure leaves the previous icon in place.
bool CTrayIcon::SetIconPng(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so it needs its own reference to outlive the unref below.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  if (!pixbuf) return false;
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int side = static_cast<int>(kTrayMaxIconSide);
  if (w > side || h > side) {
    // One scale for both sides keeps the proportions. If the limit were 64, 256x128 would scale by
    // 0.25 to 64x32, while 1000x1 would get a height of 0 without the max.
    double scale = std::min(static_cast<double>(side) / w, static_cast<double>(side) / h);
    int sw = std::max(1, static_cast<int>(w * scale)), sh = std::max(1, static_cast<int>(h * scale));
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, sw, sh, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    pixbuf = scaled;
    if (!pixbuf) return false;
    w = sw;
    h = sh;
  }
  // Both branches yield a reference of their own, so pixbuf can be released right away in either
  // case.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  if (!rgba || gdk_pixbuf_get_n_channels(rgba) != 4 || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    if (rgba) g_object_unref(rgba);
    return false;
  }
  const guchar* src = gdk_pixbuf_read_pixels(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  std::string out(static_cast<size_t>(w) * h * 4, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Source rows are stride bytes apart, which may be more than w * 4 because of padding; the
      // output has none. For w = 2, pixel (1, 1) goes to offset (1 * 2 + 1) * 4 = 12.
      const guchar* p = src + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
      char* q = &out[(static_cast<size_t>(y) * w + x) * 4];
      q[0] = static_cast<char>(p[3]);  // A R G B, network byte order
      q[1] = static_cast<char>(p[0]);
      q[2] = static_cast<char>(p[1]);
      q[3] = static_cast<char>(p[2]);
    }
  }
  g_object_unref(rgba);
  iconWidth_ = static_cast<uint32_t>(w);
  iconHeight_ = static_cast<uint32_t>(h);
  iconPixels_ = std::move(out);
  return true;
}

// Returns true with the helper connected, watched and greeted. A failure before the connection
// stands removes the process and resets helper_, so a later Add can try again.
bool CTrayIcon::StartHelper() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    if (!noBusLogged_) QLOG_INFO("tray: no session bus, no tray icon.");
    noBusLogged_ = true;
    return false;
  }
  const Timings& t = Settings::Get().timings;
  ActingUser user = GetActingUser();
  // With nobody to act for, the helper has this process's ids, and the peer check below compares
  // against them.
  if (!user.onBehalf) {
    user.uid = geteuid();
    user.gid = getegid();
  }
  // A fresh folder in the machine's temporary folder, checked all the way
  // up to be root's alone.
  std::string dirPath = SysPath("tmp") + "/qel-tray-XXXXXX";
  // mkdtemp replaces the X's in dirPath itself, so the later uses see the real name. The folder
  // starts as 0700 and is opened to 0711 below.
  if (!mkdtemp(dirPath.data())) {
    QLOG_ERROR("tray: no private folder for the helper's socket, errno=[%d].", errno);
    return false;
  }
  UserFolder dir = UserFolder::OpenOwn(dirPath, false);
  int listener = -1;
  if (dir.Valid() && fchmod(dir.Fd(), 0711) == 0) listener = ListenIn(dir, "s", user);
  int program = listener >= 0 ? HelperProgram(options_.program, user) : -1;
  int rc = -1;
  if (program >= 0) {
    SpawnOptions spawn;
    spawn.directory = "/";
    spawn.asActingUser = true;
    spawn.programFd = program;
    // These become argv[1] to argv[3] in CTrayHelper::Main, which compares the last one with its
    // parent's pid.
    rc = StartProgram(options_.program, {kTrayHelperFlag, dir.PathOf("s"), std::to_string(getpid())}, spawn,
                      &helper_);
    close(program);
  }
  if (rc == 0) {
    // Only the helper itself may connect: the acting user's ids and its pid.
    const auto deadline = Clock::now() + std::chrono::milliseconds(t.trayStartMs);
    while (conn_ < 0 && helper_.IsRunning()) {
      int left = MsLeft(deadline);
      if (left == 0) break;
      struct pollfd p {listener, POLLIN, 0};
      // Waiting at most 50 ms at a time lets the loop notice soon that the helper has exited,
      // instead of sitting out the whole start time.
      if (poll(&p, 1, std::min(left, 50)) <= 0) continue;
      // The listener does not block, so a client that vanished between poll and accept cannot hang
      // this call.
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == user.uid &&
          cred.pid == helper_.Pid()) {
        conn_ = fd;
      } else {
        QLOG_WARN("tray: a stranger connected to the helper's socket, refused.");
        close(fd);
      }
    }
  }
  // Listener and folder serve only to make the connection, which outlives them. The socket file
  // has to go first, since rmdir removes only an empty folder.
  if (listener >= 0) close(listener);
  if (dir.Valid()) dir.Unlink("s");
  rmdir(dirPath.c_str());
  if (conn_ < 0) {
    if (rc == 0) {
      QLOG_ERROR("tray: the helper did not connect.");
    } else {
      QLOG_ERROR("tray: the helper could not be started.");
    }
    if (helper_.Valid() && helper_.IsRunning()) {
      helper_.Kill();
      helper_.Wait();
    }
    helper_ = Process();
    return false;
  }
  QLOG_INFO("tray: helper pid=[%d] started.", static_cast<int>(helper_.Pid()));
  // Attached to the queue's context, so OnReadable runs wherever that context is iterated.
  watch_ = g_unix_fd_source_new(conn_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(watch_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&CTrayIcon::OnReadable)),
                        this, nullptr);
  g_source_attach(watch_, queue_->Context());
  TrayCommandData hello;
  hello.kind = TrayCommand::kHello;
  // At least 1, because the helper would replace 0 with its own default of 1000.
  hello.number = static_cast<uint32_t>(std::max(1, t.trayBusCallMs));
  // Hello has to be the first command: the helper creates its item on it, and would answer an
  // earlier add with kTrayNoBus.
  return Send(hello);
}

// Sends the whole frame or drops the helper, since a frame cut short would leave the stream
// unreadable. After false conn_ is -1, and if the icon was shown, the lost callback has been
// posted.
bool CTrayIcon::Send(const TrayCommandData& command) {
  if (conn_ < 0) return false;
  const std::string frame = EncodeTrayCommand(command);
  // One deadline covers the whole frame, so slow partial writes do not extend it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(Settings::Get().timings.trayAnswerMs);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = send(conn_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int left = MsLeft(deadline);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0) {
      struct pollfd p {conn_, POLLOUT, 0};
      poll(&p, 1, left);
      continue;
    }
    Drop(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? "the helper takes no more" : "the helper is gone");
    return false;
  }
  return true;
}

// Blocks the caller for up to trayAnswerMs while waiting for the answer, plus the time to start a
// helper if none is connected. With the icon already shown it only updates the tip.
bool CTrayIcon::Add(const std::string& tip) {
  if (present_) {
    SetTip(tip);
    return true;
  }
  if (conn_ < 0 && !StartHelper()) return false;
  TrayCommandData add;
  add.kind = TrayCommand::kAdd;
  add.tip = Utf8Prefix(tip, kTrayTipMax);
  add.label = menuText_;
  add.title = title_;
  add.width = iconWidth_;
  add.height = iconHeight_;
  add.pixels = iconPixels_;
  if (!Send(add)) return false;
  // Setting this after Send misses nothing, because Send reads no events.
  awaitingAdd_ = true;
  addAnswered_ = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(Settings::Get().timings.trayAnswerMs);
  // Loops because a read may bring only part of a frame or some other event before the answer.
  while (!addAnswered_ && conn_ >= 0) {
    int left = MsLeft(deadline);
    if (left == 0) break;
    struct pollfd p {conn_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    if (!ReadEvents()) Drop("the helper ended");
  }
  awaitingAdd_ = false;
  if (conn_ < 0) return false;
  if (!addAnswered_) {
    // Dropping the helper keeps a late answer from being taken for that of the next Add.
    Drop("no answer from the tray");
    return false;
  }
  // The helper stays connected after a refusal, so the next Add asks again without starting a new
  // one.
  if (addResult_ != kTrayAdded) {
    QLOG_INFO("tray: no tray icon: %s.", AddResultText(addResult_));
    return false;
  }
  present_ = true;
  QLOG_INFO("tray: icon added.");
  return true;
}

void CTrayIcon::SetTip(const std::string& tip) {
  if (!present_) return;
  TrayCommandData c;
  c.kind = TrayCommand::kTip;
  c.tip = Utf8Prefix(tip, kTrayTipMax);
  Send(c);
}

void CTrayIcon::ShowBalloon(const std::string& title, const std::string& text, unsigned timeoutMs) {
  if (!present_) return;  // a balloon belongs to the icon
  TrayCommandData c;
  c.kind = TrayCommand::kBalloon;
  c.title = Utf8Prefix(title, kTrayBalloonTitleMax);
  c.text = Utf8Prefix(text, kTrayBalloonTextMax);
  c.number = timeoutMs;
  Send(c);
}

void CTrayIcon::Remove() {
  if (!present_) return;
  // Cleared before Send, so that a failing Send does not report a loss the owner asked for, and
  // clicks still on their way are ignored. The helper stays for the next Add.
  present_ = false;
  TrayCommandData c;
  c.kind = TrayCommand::kRemove;
  Send(c);
}

// Used both by Add while it waits and by OnReadable. False means the connection is finished and
// the caller has to call Drop; having nothing to read is not a failure.
bool CTrayIcon::ReadEvents() {
  char buf[4096];
  ssize_t n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  inbox_.append(buf, static_cast<size_t>(n));
  for (;;) {
    TrayFrame frame;
    TrayTake take = TakeTrayFrame(inbox_, kTrayMaxEventPayload, &frame);
    if (take == TrayTake::kNeedMore) return true;
    TrayEventData event;
    if (take == TrayTake::kBad || !DecodeTrayEvent(frame, kTrayMenuExitId, &event)) {
      QLOG_WARN("tray: the helper sent an unknown message.");
      return false;
    }
    Handle(event);
  }
}

void CTrayIcon::Handle(const TrayEventData& e) {
  switch (e.kind) {
    case TrayEvent::kAdded:
      // Outside Add nobody waits for an answer, so it is ignored.
      if (awaitingAdd_) {
        addResult_ = e.value;
        addAnswered_ = true;
      }
      break;
    case TrayEvent::kActivate:
      if (present_) Post([](Callbacks& c) { if (c.activate) c.activate(); }, &activatePending_);
      break;
    case TrayEvent::kMenu:
      if (present_) Post([](Callbacks& c) { if (c.menuCommand) c.menuCommand(kTrayMenuExitId); }, &menuPending_);
      break;
    case TrayEvent::kLost:
      if (present_) {
        // Only the icon is gone here; the connection stays until the helper closes it, and because
        // present_ is already false, the Drop that follows does not report the loss twice.
        present_ = false;
        QLOG_WARN("tray: the icon is gone (%s).", e.value == kTrayLostBus ? "session bus closed" : "tray watcher left");
        Post([](Callbacks& c) { if (c.lost) c.lost(); }, nullptr);
      }
      break;
  }
}

// With a pending flag, events of one kind are merged: three clicks before the queue runs give one
// activate call. Losses pass nullptr and are each posted.
void CTrayIcon::Post(std::function<void(Callbacks&)> call, bool* pending) {
  if (pending) {
    if (*pending) return;  // one of its kind waits already
    *pending = true;
  }
  std::weak_ptr<CTrayIcon*> alive = alive_;
  queue_->Post([alive, call = std::move(call), pending] {
    auto self = alive.lock();
    if (!self || !*self) return;
    // pending points into this object, so it is touched only after the check above. Clearing it
    // before the call lets a click made during the callback queue a new one.
    if (pending) *pending = false;
    call((*self)->callbacks_);
  });
}

// Ends the helper at once, without the grace time the destructor gives, and returns to the state
// before the first start. An icon that was shown is reported as lost.
void CTrayIcon::Drop(const char* why) {
  QLOG_WARN("tray: helper dropped: %s.", why);
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
    watch_ = nullptr;
  }
  if (conn_ >= 0) close(conn_);
  conn_ = -1;
  // Half a frame from the old helper would otherwise be joined to the first bytes of the next one.
  inbox_.clear();
  if (helper_.Valid()) {
    helper_.Kill();
    helper_.Wait();
  }
  helper_ = Process();
  if (present_) {
    present_ = false;
    Post([](Callbacks& c) { if (c.lost) c.lost(); }, nullptr);
  }
}

int CTrayIcon::OnReadable(int, unsigned, void* data) {
  auto* self = static_cast<CTrayIcon*>(data);
  if (self->ReadEvents()) return G_SOURCE_CONTINUE;
  self->Drop("the helper ended");
  // Drop has already destroyed this source, and the return value agrees with that.
  return G_SOURCE_REMOVE;
}

}  // namespace qel::ui
