/*
 * Runs the helper as one GLib main loop that joins two links: QEL's socket, from which frames
 * become commands, and the session bus, where the item and the notifier act on them. Commands flow
 * from OnReadable through ReadCommands to Handle, and events flow back through SendEvent. The item
 * and notifier exist only after a hello command with a bus connected, so hello has to come before
 * add. Either link ending quits the loop.
 */
#include "ui/tray/CTrayHelper.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ui/tray/CDesktopNotifier.h"
#include "ui/tray/CStatusNotifierItem.h"

namespace qel::ui {
namespace {

// Returns a blocking descriptor the caller owns, or -1. A path as long as sun_path is refused too,
// because the closing NUL needs a byte.
int ConnectTo(const char* path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int CTrayHelper::Main(int argc, char** argv) {
  if (argc != 4) return 1;
  char* end = nullptr;
  long parent = std::strtol(argv[3], &end, 10);
  // Trailing characters ("12x") and pids up to 1 are refused; an empty argument parses as 0 and so
  // fails as well.
  if (!end || *end != '\0' || parent <= 1) return 1;
  // Ends with QEL even before the socket is up.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl, no signal would ever come, but getppid would then no longer
  // match.
  if (getppid() != static_cast<pid_t>(parent)) return 1;
  int fd = ConnectTo(argv[2]);
  if (fd < 0) return 1;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    // The inner scope destroys the helper, which closes fd, before the loop it points to is
    // released.
    CTrayHelper helper(fd, loop);
    helper.ConnectBus();
    g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                  reinterpret_cast<GUnixFDSourceFunc>(&CTrayHelper::OnReadable), &helper);
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  return 0;
}

CTrayHelper::CTrayHelper(int socket, GMainLoop* loop) : socket_(socket), loop_(loop) {}

// The item and notifier were given bus_, so they go before it. The flush writes out messages still
// queued, which would otherwise be lost when the process exits.
CTrayHelper::~CTrayHelper() {
  item_.reset();
  notifier_.reset();
  if (bus_) {
    g_signal_handlers_disconnect_by_data(bus_, this);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  close(socket_);
}

// Failure just leaves bus_ null and the helper keeps running, so that a later add can be answered
// with kTrayNoBus.
void CTrayHelper::ConnectBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return;
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  if (!bus_) return;
  // Keeps GDBus from ending the process itself, so OnBusClosed can still report the loss.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  g_signal_connect(bus_, "closed", G_CALLBACK(&CTrayHelper::OnBusClosed), this);
}

void CTrayHelper::OnBusClosed(GDBusConnection*, int, void*, void* data) {
  auto* self = static_cast<CTrayHelper*>(data);
  if (self->item_ && self->item_->Registered()) self->SendEvent(TrayEvent::kLost, kTrayLostBus);
  g_main_loop_quit(self->loop_);
}

int CTrayHelper::OnReadable(int, unsigned, void* data) {
  auto* self = static_cast<CTrayHelper*>(data);
  if (self->ReadCommands()) return G_SOURCE_CONTINUE;
  g_main_loop_quit(self->loop_);
  return G_SOURCE_REMOVE;
}

// Returns false when the loop should end. Part of a frame stays in inbox_ until a later read
// completes it.
bool CTrayHelper::ReadCommands() {
  char buf[65536];
  ssize_t n = recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;  // QEL closed the socket or ended
  inbox_.append(buf, static_cast<size_t>(n));
  for (;;) {
    TrayFrame frame;
    TrayTake take = TakeTrayFrame(inbox_, kTrayMaxCommandPayload, &frame);
    if (take == TrayTake::kNeedMore) return true;
    TrayCommandData command;
    if (take == TrayTake::kBad || !DecodeTrayCommand(frame, &command)) return false;
    Handle(command);
  }
}

void CTrayHelper::Handle(const TrayCommandData& c) {
  switch (c.kind) {
    case TrayCommand::kHello:
      // Accepts 1 to 599999; 0 or 600000 becomes 1000.
      callTimeoutMs_ = c.number > 0 && c.number < 600000 ? static_cast<int>(c.number) : 1000;
      if (bus_ && !item_) {
        CStatusNotifierItem::Callbacks callbacks;
        callbacks.added = [this](TrayAddResult r) { SendEvent(TrayEvent::kAdded, r); };
        callbacks.activate = [this](TrayActivation a) { SendEvent(TrayEvent::kActivate, a); };
        callbacks.menu = [this](uint32_t id) { SendEvent(TrayEvent::kMenu, id); };
        callbacks.lost = [this] { SendEvent(TrayEvent::kLost, kTrayLostWatcher); };
        item_ = std::make_unique<CStatusNotifierItem>(bus_, callTimeoutMs_, std::move(callbacks));
        notifier_ = std::make_unique<CDesktopNotifier>(
            bus_, callTimeoutMs_, [this] { SendEvent(TrayEvent::kActivate, kTrayActivateBalloon); });
      }
      break;
    case TrayCommand::kAdd:
      title_ = c.title;
      if (!item_) {
        // Answered at once, so QEL does not wait for its time-out. With an item, the answer comes
        // later through the added callback.
        SendEvent(TrayEvent::kAdded, kTrayNoBus);
      } else {
        item_->Register(c);
      }
      break;
    case TrayCommand::kTip:
      if (item_) item_->SetTip(c.tip);
      break;
    case TrayCommand::kBalloon:
      if (notifier_) notifier_->Show(title_, c.title, c.text, c.number);
      break;
    case TrayCommand::kRemove:
      if (item_) item_->Unregister();
      break;
  }
}

// The socket blocks, so send waits for room, and the loop finishes partial writes. MSG_NOSIGNAL
// turns a closed peer into an error instead of a fatal SIGPIPE.
void CTrayHelper::SendEvent(TrayEvent kind, uint32_t value) {
  std::string frame = EncodeTrayEvent({kind, value});
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = send(socket_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // QEL is gone; the read side ends the loop
    done += static_cast<size_t>(n);
  }
}

}  // namespace qel::ui
