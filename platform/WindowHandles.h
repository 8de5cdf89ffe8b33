// Window handles between processes: the stand-ins for FindWindow, IsWindow,
// GetClassName, bringing another process's window forward and WM_COPYDATA.
//
// A handle is a positive 31-bit number. Each registered top-level window
// has two entries in the folder RuntimeFolder() + "windows/" (0700):
//   "<handle>.win"   a record {"class":..,"title":..,"pid":..,"serial":..},
//                    locked (flock) by its owner for as long as it lives;
//   "<handle>.sock"  a Unix-domain stream socket served by the owner.
// A record whose lock is free belongs to a process that has gone: it is no
// window, and the next registration removes it. The socket accepts only
// peers of the same user or root (SO_PEERCRED).
//
// Messages travel one per connection: the sender writes a request, the
// owner's handler runs on the owner's listening thread, one message at a
// time, and its result goes back to the sender (SendMessage semantics with a
// bound). The owner waits for the requests of all its connections at once,
// each at most timings.windowPeerMs, so peers that connect and stay silent
// delay no other sender; a sender waits at most twice
// timings.windowMessageMs for its answer.
// Copy-data payloads larger than kMaxCopyDataBytes are refused on both ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/UniqueFd.h"

namespace qel {

using WindowHandle = int;  // 0 is no window

inline constexpr size_t kMaxCopyDataBytes = 64 * 1024;
inline constexpr size_t kMaxWindowTextBytes = 1024;  // class names and titles

// What the owner of a window receives.
struct WindowMessage {
  enum class Kind { kCopyData, kActivate };
  Kind kind = Kind::kCopyData;
  uint32_t dwData = 0;   // copy data: the sender's number
  std::string data;      // copy data: the bytes sent
  pid_t senderPid = 0;
  uid_t senderUid = 0;
};

// The text of a copy-data message as the window reads it: the bytes up to
// the first NUL. Empty when there are none or they are not UTF-8.
std::string CopyDataText(const WindowMessage& message);

// One registered top-level window. Register() makes the handle and starts
// the listening thread; the handler is called on that thread, one message
// at a time, until Unregister() (or the destructor) has returned. Not
// copyable; Register, SetTitle and Unregister belong to one thread.
class WindowRegistration {
 public:
  // The result goes back to the sender (the LRESULT of SendMessage).
  using Handler = std::function<int64_t(const WindowMessage&)>;

  WindowRegistration() = default;
  ~WindowRegistration() { Unregister(); }
  WindowRegistration(const WindowRegistration&) = delete;
  WindowRegistration& operator=(const WindowRegistration&) = delete;

  // False (one log line) when the folder, the socket or the record cannot
  // be made, or the class or title is longer than kMaxWindowTextBytes. A
  // registration held before is dropped first.
  bool Register(const std::string& className, const std::string& title, Handler handler);
  // Replaces the title of the record (SetWindowText).
  bool SetTitle(const std::string& title);
  // Stops the listening thread (a message being handled is finished first)
  // and removes the record and the socket. Idempotent.
  void Unregister();

  WindowHandle Handle() const { return handle_; }

 private:
  void Serve();
  bool WriteRecord(const std::string& title);

  WindowHandle handle_ = 0;
  std::string className_;
  Handler handler_;
  UniqueFd listenFd_;
  UniqueFd recordFd_;  // holds the record's lock
  UniqueFd wakeFd_;    // eventfd: wakes the listening thread to stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The folder of the records and sockets, with a trailing "/".
std::string WindowFolder();

// The live window of that class and title (both compared exactly); the
// most recently registered one when several match. 0 when none.
WindowHandle FindWindow(const std::string& className, const std::string& title);
bool IsWindow(WindowHandle handle);
// Class name and title of a live window; empty when it is none.
std::string GetClassName(WindowHandle handle);
std::string GetWindowText(WindowHandle handle);

// Sends a copy-data message and returns the handler's result; nothing when
// the handle is no window, the payload is too large, or no answer came in
// time (one log line).
std::optional<int64_t> SendCopyData(WindowHandle handle, uint32_t dwData, std::string_view data);
// Asks the owner to restore, show and bring its window to the front; true
// when the owner answered.
bool ActivateWindow(WindowHandle handle);

}  // namespace qel
