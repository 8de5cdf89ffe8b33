// Registers a top-level window the way QEL's window does, prints its handle
// on standard output, appends one line per message it receives to the file
// given ("copydata <dwData> <text>" or "activate"), and unregisters when
// standard input closes. Killed instead, it leaves a stale record behind.
//   window_owner CLASS TITLE MESSAGE_FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/WindowHandles.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string messages = argv[3];
  qel::WindowRegistration window;
  const bool ok = window.Register(argv[1], argv[2], [&](const qel::WindowMessage& m) -> int64_t {
    std::string line = m.kind == qel::WindowMessage::Kind::kActivate
                           ? "activate\n"
                           : "copydata " + std::to_string(m.dwData) + " " + qel::CopyDataText(m) + "\n";
    int fd = open(messages.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, line.data(), line.size()) < 0) { /* the test sees the line missing */ }
      close(fd);
    }
    return 7;
  });
  if (!ok) return 1;
  std::printf("%d\n", window.Handle());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
