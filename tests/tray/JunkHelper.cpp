// A tray helper gone bad, for the tray tests: started by CTrayIcon in place
// of qel (same arguments), it answers the first icon as accepted and then
// floods QEL with activations and ends with a frame QEL does not know.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ui/tray/TrayProtocol.h"

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[2]) >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, argv[2]);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  // Reads until the icon is asked for (hello, then add).
  std::string in;
  char buf[65536];
  for (int frames = 0; frames < 2;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 1;
    in.append(buf, static_cast<size_t>(n));
    qel::ui::TrayFrame frame;
    while (qel::ui::TakeTrayFrame(in, qel::ui::kTrayMaxCommandPayload, &frame) == qel::ui::TrayTake::kFrame) ++frames;
  }
  std::string out = qel::ui::EncodeTrayEvent({qel::ui::TrayEvent::kAdded, qel::ui::kTrayAdded});
  for (int i = 0; i < 10000; ++i) {
    out += qel::ui::EncodeTrayEvent({qel::ui::TrayEvent::kActivate, qel::ui::kTrayActivateItem});
  }
  out += qel::ui::EncodeTrayFrame(0x99, "rm -rf /");
  for (size_t done = 0; done < out.size();) {
    ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  pause();  // until QEL ends it
  return 0;
}
